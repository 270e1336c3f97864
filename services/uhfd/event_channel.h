// Events from other threads (the readers' workers) to the main loop: a
// locked list and an eventfd that the loop polls. The descriptor is
// written only when the list turns from empty to not empty, so that a flood
// of reports costs one wake-up per batch, not one per report; it is
// readable exactly while the list holds something.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace uhfd {

template <typename T>
class EventChannel {
  public:
    EventChannel() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~EventChannel() { ::close(fd_); }
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    void Post(T event) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_.empty()) {
            const std::uint64_t one = 1;
            (void)!::write(fd_, &one, sizeof one);
        }
        events_.push_back(std::move(event));
    }
    // Everything posted so far, in order, into `into` (whose earlier
    // contents go, and whose room is kept for the next time); the
    // descriptor is quiet again. Nothing posted costs no system call.
    void Take(std::vector<T>& into) {
        into.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_.empty()) return;
        std::uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
        std::swap(events_, into);
    }
    int Fd() const { return fd_; }

  private:
    int fd_;
    std::mutex mutex_;
    std::vector<T> events_;
};

}  // namespace uhfd
