#pragma once

#include "cdp/cdp_commands.h"
#include "platform/window_messages.h"

#include <QEvent>
#include <QObject>

// Stands in for the main window in the benchmarks that drive a DevTools session: hands each posted
// DevTools message to the pumped waits' completion, as the window does.
class WindowStandIn : public QObject
{
public:
    bool event(QEvent *e) override
    {
        auto *message = dynamic_cast<WindowMessage *>(e);
        if (!message)
            return QObject::event(e);
        if (message->message() == WM_CDPMSG && message->wParam() == 0)
            HandleCDPResponse(message->text());
        return true;
    }
};
