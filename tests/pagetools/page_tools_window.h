#pragma once

#include "cdp/cdp_message_processing.h"
#include "platform/window_messages.h"
#include "tests/cdp/cdpcore_fixture.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

#include <exception>
#include <vector>

// The main window's window procedure as far as the page tools need it: every DevTools message goes to
// the processing (which writes captures and completes waits), every other message is recorded.
class PageToolsWindow : public MainWindowReceiverScope
{
public:
    bool event(QEvent *e) override
    {
        auto *message = dynamic_cast<WindowMessage *>(e);
        if (!message)
            return QObject::event(e);
        if (message->message() != WM_CDPMSG) {
            other.push_back(message->message());
            return true;
        }
        if (message->wParam() != 0)
            return true;
        try {
            ProcessCDPMessage(message->takeText());
        } catch (const std::exception &ex) {
            failures += QString::fromUtf8(ex.what());
        }
        return true;
    }

    std::vector<int> other; // message numbers other than WM_CDPMSG
    QStringList failures;
};
