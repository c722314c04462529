/*
 * Wraps a message number, its two parameters and a text in a heap-allocated Qt event and queues it
 * for a receiver, either passed in or taken from one atomic pointer. PostToMainWindow loads that
 * pointer and goes through PostWindowMessage, which builds the event and leaves the queueing to
 * PostQtEvent. Until SetMainWindowReceiver has stored a receiver, PostToMainWindow returns false.
 */
#include "platform/window_messages.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <mutex>

namespace {

// Set and cleared on the UI thread; read by the reader thread when it starts.
std::atomic<QObject *> g_receiver{nullptr};

void ReserveMessageTypes()
{
    static std::once_flag once;
    // Once a number is registered, Qt no longer hands it out to other code asking for a free type.
    // Registering it a second time would take up a different number, hence once per process.
    std::call_once(once, [] {
        for (const int message :
             {WM_CDPMSG, WM_APP_STEP_DONE, WM_APP_INIT_CDP, WM_APP_ADVANCE, WM_APP_CLOSE, WM_APP_SHOW})
            QEvent::registerEventType(message);
    });
}

} // namespace

WindowMessage::WindowMessage(int message, uintptr_t wParam, intptr_t lParam, QString text)
    : QEvent(WindowMessageType(message)), wParam_(wParam), lParam_(lParam), text_(std::move(text))
{
    built_.store(true, std::memory_order_release);
}

void SetMainWindowReceiver(QObject *receiver)
{
    AssertUiThread("SetMainWindowReceiver");
    ReserveMessageTypes();
    g_receiver.store(receiver);
}

QObject *MainWindowReceiver() { return g_receiver.load(); }

bool PostWindowMessage(QObject *receiver, int message, uintptr_t wParam, intptr_t lParam, QString text)
{
    if (!receiver)
        return false;
    // Qt's queue owns the event from here and deletes it after delivery or removal.
    PostQtEvent(receiver, new WindowMessage(message, wParam, lParam, std::move(text)));
    return true;
}

void DiscardPostedWindowMessages(QObject *receiver, int message)
{
    if (receiver)
        QCoreApplication::removePostedEvents(receiver, WindowMessageType(message));
}

bool PostToMainWindow(int message, uintptr_t wParam, intptr_t lParam, QString text)
{
    return PostWindowMessage(g_receiver.load(), message, wParam, lParam, std::move(text));
}

[[gnu::noinline]] void PostQtEvent(QObject *receiver, QEvent *event) { QCoreApplication::postEvent(receiver, event); }

[[gnu::noinline]] void PostQtCall(QObject *context, std::function<void()> call)
{
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}
