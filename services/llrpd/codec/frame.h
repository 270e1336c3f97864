// Cuts a TCP byte stream into LLRP messages as the bytes arrive, holding at
// most one message of up to a fixed size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec.h"

namespace llrpd::codec {

class FrameReader {
  public:
    explicit FrameReader(uint32_t maxMessage) : max_(maxMessage) {}

    enum class Kind {
        NeedMore,   // no whole message yet
        Message,    // frame holds one whole message
        Oversized,  // the header announces more than the cap: the message
                    // is skipped as it arrives, the stream goes on after it
        Broken,     // a length below the header's own size: the stream
                    // cannot be followed any further
    };
    struct Next {
        Kind kind = Kind::NeedMore;
        Header header;               // Message, Oversized, Broken
        std::vector<uint8_t> frame;  // Message
    };

    // Takes what arrived; Take() then hands out what it completes.
    void Feed(std::span<const uint8_t> bytes);
    Next Take();
    // Bytes held for a message not yet whole.
    size_t Held() const { return buffer_.size() - start_; }

  private:
    uint32_t max_;
    uint64_t skip_ = 0;
    bool broken_ = false;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
};

}  // namespace llrpd::codec
