/*
 * Feed appends arriving bytes to a buffer, and Take cuts at most one message from its front by
 * advancing start_. One Feed can complete several messages, so Take is to be repeated until it
 * returns NeedMore. Broken is reported once; after that Feed ignores its input and Take returns
 * NeedMore.
 */
#include "frame.h"

namespace llrpd::codec {

void FrameReader::Feed(std::span<const uint8_t> bytes) {
    if (broken_) return;
    if (skip_ > 0) {
        size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip_, bytes.size()));
        skip_ -= dropped;
        bytes = bytes.subspan(dropped);
    }
    // What the last Take() consumed goes before more is appended.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Next FrameReader::Take() {
    Next next;
    if (broken_) return next;
    auto held = std::span<const uint8_t>(buffer_).subspan(start_);
    if (held.size() < kHeaderSize) return next;
    next.header = ReadHeader(held);
    if (next.header.length < kHeaderSize) {
        broken_ = true;
        buffer_.clear();
        start_ = 0;
        next.kind = Kind::Broken;
        return next;
    }
    if (next.header.length > max_) {
        // Skip the message: what is held of it now, the rest as it comes.
        size_t now = static_cast<size_t>(std::min<uint64_t>(next.header.length, held.size()));
        start_ += now;
        skip_ = next.header.length - now;
        // A remainder means all held bytes belonged to this message. With length 5000 and 1200
        // held, skip_ becomes 3800, and Feed drops that many before storing anything.
        if (skip_ > 0) {
            buffer_.clear();
            start_ = 0;
        }
        next.kind = Kind::Oversized;
        return next;
    }
    if (held.size() < next.header.length) return next;
    next.frame.assign(held.begin(), held.begin() + next.header.length);
    start_ += next.header.length;
    next.kind = Kind::Message;
    return next;
}

}  // namespace llrpd::codec
