/*
 * Runs a real browser for a test, from its launch to the removal of its profile, and talks to it
 * synchronously over a DevTools connection. Start writes the wrapper script, launches it and takes
 * a first reply as proof that the pipe works. SendAndAwait reads from the connection itself and
 * drops what does not match, so no other reader may share the connection meanwhile.
 */
#include "tests/cdp/chrome_fixture.h"

#include "cdp/ws_transport.h"
#include "platform/json_reader.h"
#include "tests/support/chromium.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace std::chrono_literals;

LaunchedChrome::LaunchedChrome(int showBrowserWindow)
    : bin_(std::make_unique<testsupport::TempDir>("quorvel-chrome bin")),
      profile_(std::make_unique<testsupport::TempDir>("quorvel-profile"))
{
    launch_.ExePath = QString::fromStdString(*bin_ / "run chromium");
    launch_.UserDataDir = QString::fromStdString(profile_->path());
    launch_.ShowBrowserWindow = showBrowserWindow;
}

void LaunchedChrome::WriteWrapper()
{
    // The wrapper keeps the browser off the network; the switches under test come after it.
    std::string script = "#!/bin/sh\nexec '" + testsupport::HeadlessChromium::Executable() + "'";
    for (const std::string &s : testsupport::HeadlessChromium::CommonSwitches())
        script += " '" + s + "'";
    // The quoted $@ passes the launch arguments on as they came, so a profile path with a blank
    // stays one word.
    script += " \"$@\"\n";
    const std::string path = launch_.ExePath.toStdString();
    // The temporary stream is closed at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << script;
    ::chmod(path.c_str(), 0755);
}

bool LaunchedChrome::Start(std::string *error)
{
    WriteWrapper();

    int errorCode = 0;
    if (!LaunchChrome(launch_, &process_, &errorCode, connection_)) {
        *error = std::string("LaunchChrome failed: ") + std::strerror(errorCode);
        return false;
    }
    try {
        if (!SendAndAwait(connection_, R"({"id":1,"method":"Browser.getVersion"})", 1).isEmpty())
            return true;
    } catch (const WsError &) {}
    *error = "the browser did not answer on its pipe: " + WS_LastError(connection_).toStdString();
    return false;
}

LaunchedChrome::~LaunchedChrome()
{
    // The pipe is closed first, which by itself makes the browser end; SIGTERM and then SIGKILL
    // follow while it still runs. process_ is null when no launch succeeded.
    WS_Close(connection_);
    if (process_ && !process_->WaitForExit(0ms)) {
        ::kill(process_->pid(), SIGTERM);
        if (!process_->WaitForExit(testsupport::kPatience))
            ::kill(process_->pid(), SIGKILL);
    }
    const std::string profile = profile_->path();
    // Renderers and helpers may outlive the browser by a moment; one that stays is a leak.
    if (!testsupport::WaitUntil([&] { return testsupport::ProcessesMentioning(profile).empty(); })) {
        for (pid_t pid : testsupport::ProcessesMentioning(profile))
            ::kill(pid, SIGKILL);
        ADD_FAILURE() << "browser processes of " << profile << " outlived the browser";
    }
    // The folder goes after its processes, since a live one could write into it again; the path
    // was copied because reset destroys the TempDir.
    profile_.reset();
    if (std::filesystem::exists(profile))
        ADD_FAILURE() << "the profile " << profile << " was not removed";
}

QString SendAndAwait(TDevToolsConnection &conn, const QString &message, int id, std::chrono::milliseconds timeout)
{
    WS_Send(conn, message);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QString text;
        // The timeout covers the whole call: with 1000 ms and an event after 400 ms, the next
        // receive gets at most 600 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (WS_RecvWithin(conn, left, text) != WsRecvResult::Message)
            return {};
        JsonDocument doc;
        if (doc.Parse(text) && JsonGetInt(doc.RootObject(), "id") == id)
            return text;
    }
    return {};
}

QString AttachToNewPage(TDevToolsConnection &conn)
{
    // The ids 1001 and 1002 are fixed, so a caller must not use them for a command whose reply may
    // still be under way.
    const QString created =
        SendAndAwait(conn, R"({"id":1001,"method":"Target.createTarget","params":{"url":"about:blank"}})", 1001);
    JsonDocument doc;
    doc.Parse(created);
    const QString targetId = JsonGetString(JsonGetObject(doc.RootObject(), "result"), "targetId");
    if (targetId.isEmpty())
        return {};
    const QString attached = SendAndAwait(
        conn,
        QString(R"({"id":1002,"method":"Target.attachToTarget","params":{"targetId":"%1","flatten":true}})")
            .arg(targetId),
        1002);
    JsonDocument reply;
    reply.Parse(attached);
    return JsonGetString(JsonGetObject(reply.RootObject(), "result"), "sessionId");
}
