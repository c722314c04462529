#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Small rules of the main window's start-up, kept apart so they can be checked on their own. Any thread.

// A per-run access token: the 32 hexadecimal digits of a new random GUID, upper case, no braces or dashes.
QString GenerateAccessToken();

// True when the home page setting means "no start page": exactly "", "https://" or "http://"
// (case-sensitive, nothing trimmed).
bool IsBlankHomePage(const QString &homePage);

// The mail port as the mail box shows it: the setting as a decimal integer, 995 when it is not one.
QString MailPortText(const QString &setting);

// The window message that a command of the control socket stands for ("init-cdp", "advance", and "show",
// which a second start on a desktop sends); 0 for any other text.
int ControlCommandMessage(const QString &command);

// The control socket's handler: posts the command's message to the main window. The empty text when it
// was posted, else why not ("unknown command", "no window"). Any thread.
QString AcceptControlCommand(const QString &command);

// Runs the program's start and loop (`body`, whose result is the exit status). An exception of any kind
// that reaches here is a fatal error: it is handed to `report` (its message; empty for one that carries
// none) and the status is 1. Nothing escapes.
int RunGuarded(const std::function<int()> &body, const std::function<void(const QString &)> &report);
