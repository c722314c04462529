#pragma once

#include <QString>
#include <QStringList>

// Small rules of the main window's start-up, kept apart so they can be checked on their own. Any thread.

// A per-run access token: the 32 hexadecimal digits of a new random GUID, upper case, no braces or dashes.
QString GenerateAccessToken();

// True when the home page setting means "no start page": exactly "", "https://" or "http://"
// (case-sensitive, nothing trimmed).
bool IsBlankHomePage(const QString &homePage);

// The mail port as the mail box shows it: the setting as a decimal integer, 995 when it is not one.
QString MailPortText(const QString &setting);

// The window message that a command of the control socket stands for ("init-cdp", "advance"); 0 for
// any other text.
int ControlCommandMessage(const QString &command);

// The control socket's handler: posts the command's message to the main window. The empty text when it
// was posted, else why not ("unknown command", "no window"). Any thread.
QString AcceptControlCommand(const QString &command);
