// The signals a service answers, as events of its main loop: SIGINT and
// SIGTERM (stop), SIGHUP (reload). They are blocked and read from a
// signalfd that the loop polls with its other descriptors, so that no
// handler runs at an arbitrary point of the program. SIGPIPE is ignored:
// writing to a closed socket fails with EPIPE instead.
//
// Make the SignalEvents before starting any thread: threads inherit the
// blocked mask, and a signal left unblocked in one of them would be
// delivered there and kill the process.
#pragma once

#include <csignal>
#include <optional>

namespace uhfcommon {

class SignalEvents {
  public:
    // Throws std::system_error when the descriptor cannot be made.
    SignalEvents();
    ~SignalEvents();
    SignalEvents(const SignalEvents&) = delete;
    SignalEvents& operator=(const SignalEvents&) = delete;

    // Readable (POLLIN) while a signal is pending.
    int Fd() const { return fd_; }
    // The next pending signal (SIGINT, SIGTERM or SIGHUP), or nothing.
    std::optional<int> Next();

  private:
    int fd_ = -1;
    sigset_t previous_{};
};

}  // namespace uhfcommon
