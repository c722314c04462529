/*
 * Turns SIGTERM, SIGINT and SIGHUP into an orderly close, with a forced end as the fallback. The
 * handler writes the signal number to a socket pair, and a watcher thread reads it, calls the
 * interrupt action and queues onSignal for the UI thread. The watcher then waits for the signal to
 * be taken up, by that queued call or by PickUp during start-up. A second signal, or a first that
 * nobody takes up in time, leads to EndNow. A byte of 0 ends the watcher, which the destructor
 * relies on.
 */
#include "shell/termination_signals.h"

#include "beside/file_io.h"
#include "platform/own_stderr.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/user_line.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end is used by the handler; -1 while no instance exists. The byte 0 asks the watcher to end.
volatile sig_atomic_t g_writeFd = -1;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs in signal context, so it does no more than an async-signal-safe write, and it restores
// errno because the interrupted code may be about to read it.
extern "C" void OnTerminationSignal(int sig)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    if (g_writeFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &number, 1);
    }
    errno = saved;
}

// The next byte from `fd`, waiting at most `timeout` (negative: without limit); -1 when none came.
int NextByte(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // poll is not restarted after a handler even with SA_RESTART, hence the retry on EINTR.
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        unsigned char byte = 0;
        const ssize_t n = ReadSome(fd, &byte, 1);
        if (n == 1)
            return byte;
        if (n < 0 && errno == EAGAIN)
            continue;
        // End of stream or a read error counts as the byte 0, so the watcher ends instead of
        // spinning.
        return 0;
    }
}

} // namespace

// Restores the default action and unblocks the signal before raising it, so that the parent sees a
// death by that signal and not a plain exit. Buffered output is flushed first, since such a death
// skips the flush at exit.
void EndBySignal(int sig)
{
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

TerminationSignals::TerminationSignals(Actions actions, std::chrono::milliseconds pickUpBound,
                                       std::chrono::milliseconds sameSignalGrace)
    : actions_(std::move(actions)), pickUpBound_(pickUpBound), sameSignalGrace_(sameSignalGrace)
{
    AssertUiThread("TerminationSignals::TerminationSignals");
    if (!OpenSocketPair(pipe_, SOCK_STREAM | SOCK_CLOEXEC))
        return;
    // Set before the handlers are installed, so that a signal arriving at once already has
    // somewhere to go. If the pair could not be opened, no handler is installed and the signals
    // keep the action they had.
    g_writeFd = pipe_.second.get();
    watcher_ = std::thread([this] { Watch(); });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
        struct sigaction before = {};
        // Started under nohup, a hang-up is not the program's to act on.
        if (sig == SIGHUP && ::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(sig, &action, nullptr) == 0)
            caught_.push_back(sig);
    }
}

TerminationSignals::~TerminationSignals()
{
    // The order matters: the handlers go first so that no new signal is written, then the 0 wakes
    // the watcher, and the join comes before the members it uses are destroyed.
    for (int sig : caught_)
        ::signal(sig, SIG_DFL);
    if (pipe_.second) {
        const unsigned char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(pipe_.second.get(), &stop, 1);
    }
    if (watcher_.joinable())
        watcher_.join();
    g_writeFd = -1;
}

void TerminationSignals::Watch()
{
    const int readFd = pipe_.first.get();
    const int first = NextByte(readFd, -1);
    if (first <= 0)
        return;
    // Stored before anything is queued, because PickUp reads it on the UI thread, possibly before
    // an event loop runs the queued call.
    received_ = first;
    firstAt_ = std::chrono::steady_clock::now();
    AppendLog(QStringLiteral("Signal ") + QString::number(first) + QStringLiteral(" received"));
    if (actions_.interrupt)
        actions_.interrupt();
    QMetaObject::invokeMethod(
        this,
        [this, first] {
            pickedUp_ = true;
            if (actions_.onSignal)
                actions_.onSignal(first);
        },
        Qt::QueuedConnection);
    // Waits the whole bound even when the signal is taken up at once; -1 means that no further
    // signal came in that time.
    const int next = NextSignal(readFd, first, static_cast<int>(pickUpBound_.count()));
    if (next == 0)
        return;
    if (next > 0)
        return EndNow(first, "a second signal came");
    // A start-up that has not yet reached its next PickUp gets a longer wait. False means that the
    // watcher was told to stop or that EndNow was already called, so nothing is left to do here.
    if (!pickedUp_ && !ProgramEndBegun() && startingUp_ && !WaitForTheStartUp(readFd, first))
        return;
    // A close that began on its own (the end of the script, a failed start) is the end the signal asks
    // for; it is not cut short.
    if (!pickedUp_) {
        if (!ProgramEndBegun()) {
            const std::string why =
                "the program had not begun to close " + std::to_string(pickUpBound_.count()) + " ms after the signal";
            return EndNow(first, why.c_str());
        }
        AppendLog(QStringLiteral("Signal ") + QString::number(first) +
                  QStringLiteral(": a close is under way and is given its time"));
    }
    // The ordinary end is under way; a further signal still ends the program at once.
    if (NextSignal(readFd, first, -1, true) > 0)
        EndNow(first, "a second signal came");
}

// Returns the next signal that counts as a second one, 0 when the watcher must end, or -1 on
// timeout. With `firstHandled` a repeat of the first signal counts as well.
int TerminationSignals::NextSignal(int readFd, int first, int timeoutMs, bool firstHandled)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            // Swallowed repeats do not extend the wait: with a timeout of 2000 ms and a repeat
            // after 300 ms, the next wait is 1700 ms.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int next = NextByte(readFd, wait);
        if (next <= 0)
            return next;
        // A repeat is swallowed only while the first is not taken up and the grace still runs:
        // with a grace of 500 ms, a second SIGTERM after 20 ms is skipped, one after 600 ms
        // counts, and a SIGINT counts at once.
        if (next != first || firstHandled || pickedUp_ ||
            std::chrono::steady_clock::now() - firstAt_ >= sameSignalGrace_)
            return next;
        AppendLog(QStringLiteral("Signal ") + QString::number(next) +
                  QStringLiteral(" again before the first was taken up: the same stop (sent to the process and "
                                 "its group), not a second signal"));
    }
}

bool TerminationSignals::WaitForTheStartUp(int readFd, int first)
{
    AppendLog(QStringLiteral("Signal ") + QString::number(first) +
              QStringLiteral(": the start-up is under way and ends at its next step"));
    const auto until = std::chrono::steady_clock::now() + startUpBound_;
    while (!pickedUp_ && !ProgramEndBegun() && startingUp_ && std::chrono::steady_clock::now() < until) {
        // Short slices of 100 ms let the loop notice a pick-up, a begun close or the end of the
        // start-up soon.
        const int next = NextSignal(readFd, first, 100);
        if (next == 0)
            return false;
        if (next > 0) {
            EndNow(first, "a second signal came");
            return false;
        }
    }
    return true;
}

// Lets the start-up ask for a signal before the event loop can deliver the queued call. Returns 0
// when none came; otherwise it marks the signal as taken up, which keeps the watcher from forcing
// the end.
int TerminationSignals::PickUp()
{
    AssertUiThread("TerminationSignals::PickUp");
    const int sig = received_;
    if (sig == 0)
        return 0;
    pickedUp_ = true;
    // What the start-up made since the signal (a session's fresh state) is released as well.
    if (actions_.interrupt)
        actions_.interrupt();
    return sig;
}

void TerminationSignals::EndNow(int sig, const char *why)
{
    AppendLog(QStringLiteral("Signal ") + QString::number(sig) + QStringLiteral(": ") + QString::fromUtf8(why) +
              QStringLiteral(", the program ends now"));
    SayEndToUser(QStringLiteral("signal ") + QString::number(sig) + QStringLiteral(": ") + QString::fromUtf8(why) +
                     QStringLiteral(", the program ends now"),
                 128 + sig);
    // A given endNow action replaces the death by signal and gets the status, 143 for SIGTERM (128
    // + 15).
    if (actions_.endNow) {
        actions_.endNow(128 + sig);
        return;
    }
    EndBySignal(sig);
    ::_exit(128 + sig);
}
