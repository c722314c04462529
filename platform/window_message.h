#pragma once

#include <QEvent>
#include <QString>

#include <cstdint>

class QObject;

// The main window's own messages. They travel as custom events whose types carry the messages' numbers,
// posted with QCoreApplication::postEvent (any thread); messages from other processes arrive through
// the control socket.

constexpr unsigned WM_USER = 0x0400;
constexpr unsigned WM_APP = 0x8000;

constexpr unsigned WM_CDPMSG = WM_USER + 100;        // a DevTools message from the reader thread
constexpr unsigned WM_APP_STEP_DONE = WM_APP + 100;  // a page reported the script step as done
constexpr unsigned WM_APP_INIT_CDP = WM_APP + 200;   // start the DevTools session
constexpr unsigned WM_APP_ADVANCE = WM_APP + 201;    // run the next step of the command script

// One posted message. `text` carries what the sender handed over by pointer in the original design
// (a DevTools message for WM_CDPMSG): the event owns it, so a message that is never handled leaks nothing.
class MessageEvent : public QEvent
{
public:
    MessageEvent(unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0, QString text = {})
        : QEvent(static_cast<QEvent::Type>(msg)), Msg(msg), WParam(wParam), LParam(lParam), Text(std::move(text))
    {
    }

    const unsigned Msg;
    const std::uintptr_t WParam;
    const std::intptr_t LParam;
    QString Text;
};

// True for the event types of the four messages above.
bool IsWindowMessageEvent(const QEvent *event);

// The window that receives posted messages: the main window, registered by its construction and cleared
// at the start of its destruction. Any thread may read it; posting to a cleared target drops the message.
void SetMessageTarget(QObject *window);
QObject *MessageTarget();

// Posts `msg` to the registered main window; false when there is none. Any thread.
bool PostAppMessage(unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0, QString text = {});
