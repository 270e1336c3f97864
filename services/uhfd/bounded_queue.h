// A queue of at most `capacity` items that never blocks its producer: when
// it is full, the oldest item is dropped to make room, and counted. uhfd
// keeps one per reader between the presence logic and the broker, so that a
// broker that is away costs a bounded amount of memory, and what was lost is
// reported (the heartbeat's "dropped").
//
// Not thread-safe by itself: one thread owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace uhfd {

template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // True when an older item had to make room.
    bool Push(T item) {
        bool dropped = false;
        if (items_.size() >= capacity_) {
            items_.pop_front();
            ++dropped_;
            dropped = true;
        }
        items_.push_back(std::move(item));
        return dropped;
    }
    bool Empty() const { return items_.empty(); }
    std::size_t Size() const { return items_.size(); }
    std::size_t Capacity() const { return capacity_; }
    T& Front() { return items_.front(); }
    T Pop() {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Items dropped since the start.
    std::uint64_t Dropped() const { return dropped_; }
    // A smaller capacity drops the oldest items at once (and counts them).
    void SetCapacity(std::size_t capacity) {
        capacity_ = capacity == 0 ? 1 : capacity;
        while (items_.size() > capacity_) {
            items_.pop_front();
            ++dropped_;
        }
    }

  private:
    std::size_t capacity_;
    std::deque<T> items_;
    std::uint64_t dropped_ = 0;
};

}  // namespace uhfd
