#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// A form's timer with the semantics the window code was designed around: setting the interval it
// already has, or enabling a timer that is already enabled, does not restart the countdown; an interval
// of 0 never fires; changing the interval of an enabled timer starts a fresh countdown. UI thread only.
class FormTimer : public QObject
{
    Q_OBJECT
public:
    explicit FormTimer(QObject *parent = nullptr, int intervalMs = 1000, bool enabled = true);

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    int interval() const { return interval_; }
    void setInterval(int ms);
    // Runs on every tick while enabled (the OnTimer handler).
    void setOnTimer(std::function<void()> handler) { onTimer_ = std::move(handler); }

    // True while a countdown is armed (enabled with an interval above 0).
    bool isCounting() const { return timer_.isActive(); }
    // Milliseconds left of the current countdown; -1 when none is armed.
    int remainingMs() const { return timer_.remainingTime(); }

private:
    void update();

    QTimer timer_;
    int interval_;
    bool enabled_;
    std::function<void()> onTimer_;
};
