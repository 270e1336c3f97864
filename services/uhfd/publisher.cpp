#include "publisher.h"

namespace uhfd {

void Publisher::SetStatus(OutMessage status) {
    status_ = std::move(status);
    statusPending_ = true;
    statusDelivered_ = false;
    statusMid_.reset();
    Flush();
}

void Publisher::Send(OutMessage message) {
    if (message.qos == 0 && !connected_) {
        ++droppedWhileAway_;
        return;
    }
    queue_.Push(std::move(message));
    Flush();
}

void Publisher::Connected() {
    connected_ = true;
    // Whatever was in flight at the loss is the client's now (it sends it
    // again or not); the window starts empty so that it can never stay full.
    inFlight_.clear();
    if (status_) statusPending_ = true;
    Flush();
}

void Publisher::Disconnected() {
    connected_ = false;
}

void Publisher::Published(int mid) {
    inFlight_.erase(mid);
    if (statusMid_ && *statusMid_ == mid) statusDelivered_ = true;
    Flush();
}

bool Publisher::Hand(const OutMessage& m, bool isStatus) {
    const auto mid = client_.Publish(m.topic, m.payload, m.qos, m.retain);
    if (!mid) return false;
    inFlight_.insert(*mid);
    if (isStatus) statusMid_ = *mid;
    return true;
}

void Publisher::Flush() {
    if (!connected_) return;
    if (statusPending_ && inFlight_.size() < window_) {
        if (!Hand(*status_, true)) return;
        statusPending_ = false;
    }
    while (!queue_.Empty() && inFlight_.size() < window_) {
        if (!Hand(queue_.Front(), false)) return;
        queue_.Pop();
    }
}

void Publisher::SetLimits(std::size_t queueSize, std::size_t window) {
    queue_.SetCapacity(queueSize);
    window_ = window == 0 ? 1 : window;
    Flush();
}

}  // namespace uhfd
