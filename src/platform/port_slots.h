// A fixed table of slots that open descriptors claim, one slot per port, so
// that a backend keeps one state per port without a heap. Any thread may
// claim and release slots while others look theirs up: a slot's claim is
// one atomic word (the descriptor plus one; 0: free), and only the thread
// that claimed a slot touches the state it guards.
//
// A port gives its slot back before it closes its descriptor: until then no
// other open can be handed the same number, so a lookup never finds a stale
// slot for a new port.
#pragma once

#include <atomic>
#include <cstddef>

namespace uhf::platform {

// How many ports the backends hold at once: one per reader of the reader
// pool (src/reader/pool.cpp), the default reader included.
inline constexpr std::size_t kMaxPorts = 17;

template <std::size_t N>
class PortSlots {
  public:
    static constexpr std::size_t kNone = N;

    // The slot `fd` holds, or kNone.
    std::size_t Find(int fd) const {
        if (fd < 0) return kNone;
        for (std::size_t i = 0; i < N; ++i)
            if (held_[i].load(std::memory_order_acquire) == fd + 1) return i;
        return kNone;
    }

    // Claims a free slot for `fd`; kNone when every slot is held.
    std::size_t Claim(int fd) {
        for (std::size_t i = 0; i < N; ++i) {
            int expected = 0;
            if (held_[i].compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel))
                return i;
        }
        return kNone;
    }

    void Release(std::size_t slot) { held_[slot].store(0, std::memory_order_release); }

  private:
    std::atomic<int> held_[N]{};
};

}  // namespace uhf::platform
