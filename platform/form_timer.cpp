/*
 * Wraps a QTimer whose running state follows from an enabled flag and an interval; the setters
 * skip unchanged values and otherwise re-arm it through update().
 */
#include "platform/form_timer.h"
#include "platform/ui_thread.h"

FormTimer::FormTimer(QObject *parent, int intervalMs, bool enabled)
    : QObject(parent), interval_(intervalMs), enabled_(enabled)
{
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (onTimer_)
            onTimer_();
    });
    update();
}

void FormTimer::setEnabled(bool enabled)
{
    AssertUiThread("FormTimer::setEnabled");
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    update();
}

void FormTimer::setInterval(int ms)
{
    AssertUiThread("FormTimer::setInterval");
    if (ms == interval_)
        return;
    interval_ = ms;
    update();
}

void FormTimer::update()
{
    // QTimer would fire a zero interval on every event loop pass, so only positive ones start it.
    timer_.stop();
    if (enabled_ && interval_ > 0)
        timer_.start(interval_);
}
