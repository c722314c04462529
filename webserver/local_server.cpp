#include "webserver/local_server.h"

#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "webserver/local_http_server.h"

namespace {

struct RunServerState {
    LocalHttpServer Server;
    bool Bound = false;
};

// The server of the run: bound by the main window's construction, activated once the data archive's
// opening has been tried, deactivated by FormClose. Touched only on the UI thread; its connection threads
// only run the handler it was activated with.
RunServerState &RunServer()
{
    static RunServerState server;
    return server;
}

} // namespace

void BindLocalHttpServer(const QString &ip, int port)
{
    AssertUiThread("BindLocalHttpServer");
    RunServerState &run = RunServer();
    run.Bound = ip == QLatin1String(LocalHttpServer::kAddress) && port >= 0 && port <= 65535;
    run.Server.SetPort(run.Bound ? port : 0);
}

bool ActivateLocalHttpServer(const ArchiveServeState &state)
{
    AssertUiThread("ActivateLocalHttpServer");
    RunServerState &run = RunServer();
    if (run.Server.Active())
        return true;
    if (!run.Bound) {
        AppendLog(QStringLiteral("ActivateLocalHttpServer Error: no binding on ") +
                  QLatin1String(LocalHttpServer::kAddress));
        return false;
    }
    run.Server.OnCommandGet = [state](const HttpRequestInfo &ARequestInfo, HttpResponseInfo &AResponseInfo) {
        IdHTTPServer1CommandGet(state, ARequestInfo, AResponseInfo);
    };
    if (!run.Server.Activate()) {
        AppendLog(QStringLiteral("ActivateLocalHttpServer Error: cannot listen on %1:%2")
                      .arg(QLatin1String(LocalHttpServer::kAddress))
                      .arg(run.Server.Port()));
        return false;
    }
    return true;
}

bool LocalHttpServerActive()
{
    AssertUiThread("LocalHttpServerActive");
    return RunServer().Server.Active();
}

void DeactivateLocalHttpServer()
{
    AssertUiThread("DeactivateLocalHttpServer");
    RunServer().Server.Deactivate();
}

int LocalHttpServerPort()
{
    AssertUiThread("LocalHttpServerPort");
    return RunServer().Server.Port();
}
