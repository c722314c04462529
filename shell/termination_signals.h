#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// SIGTERM and SIGINT turned into a call on the UI thread, so that the program ends the way a close of its
// window does (the browser it launched included) instead of dying with the browser left behind. Only the
// handler's write of the signal number runs in signal context. One instance per process, UI thread.
class TerminationSignals : public QObject
{
public:
    // `onSignal` runs on the UI thread for each signal taken, with its number.
    explicit TerminationSignals(std::function<void(int)> onSignal);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // The first signal taken, 0 when none came.
    int received() const { return received_; }

private:
    void Drain();

    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int received_ = 0;
};
