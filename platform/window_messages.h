#pragma once

#include <QEvent>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class QObject;

// The main window's own messages, carried as custom QEvents whose types keep the message numbers, and
// the one place that knows which object receives them. Posting is safe from any thread.

inline constexpr int WM_USER = 0x0400;
inline constexpr int WM_APP = 0x8000;
inline constexpr int WM_CDPMSG = WM_USER + 100;       // reader thread -> main window: one DevTools message
inline constexpr int WM_APP_STEP_DONE = WM_APP + 100; // a page reported the current step as done
inline constexpr int WM_APP_INIT_CDP = WM_APP + 200;  // start the DevTools session
inline constexpr int WM_APP_ADVANCE = WM_APP + 201;   // run the next command-script step
inline constexpr int WM_APP_CLOSE = WM_APP + 202;     // close the main window (the application ends)
inline constexpr int WM_APP_SHOW = WM_APP + 203;      // bring the main window to the front (a second start)

// One posted window message. For WM_CDPMSG with wParam 0 the event carries the message text itself, so
// the text belongs to whoever holds the event and is freed with it, also when the post never arrives.
class WindowMessage : public QEvent
{
public:
    WindowMessage(int message, uintptr_t wParam = 0, intptr_t lParam = 0, QString text = QString());

    int message() const { return (seeWhole(), static_cast<int>(type())); }
    uintptr_t wParam() const { return (seeWhole(), wParam_); }
    intptr_t lParam() const { return (seeWhole(), lParam_); }
    const QString &text() const { return (seeWhole(), text_); }
    // Hands the text over (the receiver takes it instead of copying a large message).
    QString takeText() { return (seeWhole(), std::move(text_)); }

private:
    // Qt hands a posted event to the receiving thread under a lock inside QtCore that the thread checker
    // cannot see; this flag, set once the event is whole and read before anything it carries (its number
    // too, the first thing a receiver asks), makes that hand-over (the event built on the reader thread,
    // read on the UI thread) one the checker sees.
    void seeWhole() const { (void)built_.load(std::memory_order_acquire); }

    uintptr_t wParam_;
    intptr_t lParam_;
    QString text_;
    std::atomic<bool> built_{false};
};

// The event type of a message number.
inline QEvent::Type WindowMessageType(int message) { return static_cast<QEvent::Type>(message); }

// The receiver of posted messages (the main window). Set on the UI thread before the DevTools session
// starts and cleared before the receiver dies; null drops every post. Reserves the message numbers with
// Qt's event-type registry on first use.
void SetMainWindowReceiver(QObject *receiver);
QObject *MainWindowReceiver();

// Posts to the receiver and returns at once. False (and the message dropped) when none is set.
bool PostToMainWindow(int message, uintptr_t wParam = 0, intptr_t lParam = 0, QString text = QString());
// Posts to a given receiver; false when it is null.
bool PostWindowMessage(QObject *receiver, int message, uintptr_t wParam = 0, intptr_t lParam = 0,
                       QString text = QString());

// Drops what was posted to `receiver` as `message` and has not been handled yet; nothing when it is null.
// The receiver's thread.
void DiscardPostedWindowMessages(QObject *receiver, int message);

// Qt's event queue, for posts from any thread: an event for `receiver`, or a call on `context`'s thread.
// Both stay out of line. The thread checker names a function in a report only through a call it makes
// into checked code, and QtCore is not checked: a poster that called Qt itself would be missing from the
// reports of Qt's queue that tests/sanitizers/tsan.supp leaves out by the poster's name.
void PostQtEvent(QObject *receiver, QEvent *event);
void PostQtCall(QObject *context, std::function<void()> call);
