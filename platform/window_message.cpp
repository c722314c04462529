#include "platform/window_message.h"

#include <QCoreApplication>
#include <QObject>

#include <mutex>

namespace {

// Guarded by its mutex: a reader thread may post while the window is going away. The window clears
// it at the start of its destruction, so a post never reaches a half-destroyed object.
struct Target {
    std::mutex mutex;
    QObject *window = nullptr;
};

Target &TheTarget()
{
    static Target target;
    return target;
}

// The numbers are fixed by the messages; reserving them keeps other code from registering them.
const bool kRegistered = [] {
    for (unsigned msg : {WM_CDPMSG, WM_APP_STEP_DONE, WM_APP_INIT_CDP, WM_APP_ADVANCE})
        QEvent::registerEventType(static_cast<int>(msg));
    return true;
}();

} // namespace

bool IsWindowMessageEvent(const QEvent *event)
{
    const auto type = static_cast<unsigned>(event->type());
    return type == WM_CDPMSG || type == WM_APP_STEP_DONE || type == WM_APP_INIT_CDP || type == WM_APP_ADVANCE;
}

void SetMessageTarget(QObject *window)
{
    (void)kRegistered;
    auto &target = TheTarget();
    std::lock_guard lock(target.mutex);
    target.window = window;
}

QObject *MessageTarget()
{
    auto &target = TheTarget();
    std::lock_guard lock(target.mutex);
    return target.window;
}

bool PostAppMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam, QString text)
{
    auto &target = TheTarget();
    std::lock_guard lock(target.mutex); // the window cannot be destroyed between the check and the post
    if (!target.window)
        return false;
    QCoreApplication::postEvent(target.window, new MessageEvent(msg, wParam, lParam, std::move(text)));
    return true;
}
