/*
 * Blocks three signals and reads them from a non-blocking descriptor, from construction until the
 * destructor restores the caller's saved mask.
 */
#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace uhfcommon {

SignalEvents::SignalEvents() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, &previous_); error != 0)
        throw std::system_error(error, std::generic_category(), "blocking the signals");
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        // A throwing constructor runs no destructor, so the mask is restored here.
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

SignalEvents::~SignalEvents() {
    ::close(fd_);
    // The mask belongs to the calling thread, so destroy the object on the thread that made it.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::optional<int> SignalEvents::Next() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(fd_, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        // With nothing pending, read fails with EAGAIN and ends here instead of blocking.
        return std::nullopt;
    }
}

}  // namespace uhfcommon
