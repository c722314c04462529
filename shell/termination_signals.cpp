#include "shell/termination_signals.h"

#include "platform/ui_thread.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end is used by the handler, the read end by the notifier; -1 while no instance exists.
volatile sig_atomic_t g_writeFd = -1;
int g_readFd = -1;

constexpr int kSignals[] = {SIGTERM, SIGINT};

extern "C" void OnTerminationSignal(int sig)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    if (g_writeFd >= 0)
        (void)::write(g_writeFd, &number, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal))
{
    AssertUiThread("TerminationSignals::TerminationSignals");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    g_readFd = fds[0];
    g_writeFd = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(g_readFd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        ::sigaction(sig, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    for (int sig : kSignals)
        ::signal(sig, SIG_DFL);
    notifier_.reset();
    const int writeFd = g_writeFd;
    g_writeFd = -1;
    if (writeFd >= 0)
        ::close(writeFd);
    if (g_readFd >= 0)
        ::close(g_readFd);
    g_readFd = -1;
}

void TerminationSignals::Drain()
{
    unsigned char number = 0;
    while (::read(g_readFd, &number, 1) == 1) {
        if (received_ == 0)
            received_ = number;
        if (onSignal_)
            onSignal_(number);
    }
}
