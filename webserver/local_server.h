#pragma once

#include "webserver/archive_request.h"

#include <QString>

// The run's one local HTTP server as the main window drives it. UI thread.

// Clears the bindings and binds `ip`:`port`. Only the loopback address 127.0.0.1 is taken; any other
// leaves the server without a binding, so it never listens.
void BindLocalHttpServer(const QString &ip, int port);

// Starts listening on the binding, answering every request from the data archive through
// IdHTTPServer1CommandGet over `state`. Called once the archive's opening has been tried (a failed opening
// leaves state.Archive null and every admitted request is answered 500). False, with a log line, when
// there is no binding or its port is taken. Activating an active server does nothing.
bool ActivateLocalHttpServer(const ArchiveServeState &state);

bool LocalHttpServerActive();
// Stops listening; waits for the requests in progress (bounded: kept-alive idle connections close
// within a second).
void DeactivateLocalHttpServer();
// The port the server listens on while active, else the bound one (a binding to port 0 takes a free one).
int LocalHttpServerPort();
