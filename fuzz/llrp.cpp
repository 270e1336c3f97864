// The LLRP codec of uhf-llrpd on arbitrary client streams.
//
// Input: one control byte, then the stream a client sends.
//   bits 0-2  the size of each read: 1, 2, 3, 7, 10, 64, 1500 bytes, or all
//
// The stream is cut into messages by the frame reader (with a cap of 1024
// bytes) read by read, and each message is decoded. Checked:
//  - the frame reader hands out exactly the messages, skipped messages and
//    broken length that a reference walk over the headers finds, in the
//    same order, whatever the size of the reads, and holds no more than the
//    cap of a message not yet whole;
//  - a message that decodes encodes to as many bytes, and those decode to
//    the same message (what the decoder leaves out are reserved bits and
//    padding, which the encoder writes as zero);
//  - a message that does not decode gives a fault whose LLRPStatus, sent
//    in an ERROR_MESSAGE, decodes back as it was sent;
//  - the whole input taken as one message does the same.
// Every message is decoded from a heap block of exactly its size.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/codec.h"
#include "codec/frame.h"
#include "support.h"

using namespace uhffuzz;
namespace codec = llrpd::codec;

namespace {

constexpr uint32_t kCap = 1024;

struct Event {
    codec::FrameReader::Kind kind;
    Bytes frame;
    uint32_t length = 0;
    bool operator==(const Event&) const = default;
};

// The messages a stream holds, walking the headers' lengths.
std::vector<Event> ReferenceFrames(const Bytes& stream) {
    std::vector<Event> events;
    size_t at = 0;
    while (stream.size() - at >= codec::kHeaderSize) {
        uint32_t length = static_cast<uint32_t>(stream[at + 2]) << 24 | stream[at + 3] << 16 |
                          stream[at + 4] << 8 | stream[at + 5];
        if (length < codec::kHeaderSize) {
            events.push_back({codec::FrameReader::Kind::Broken, {}, length});
            break;
        }
        if (length > kCap) {
            events.push_back({codec::FrameReader::Kind::Oversized, {}, length});
        } else if (stream.size() - at >= length) {
            events.push_back({codec::FrameReader::Kind::Message,
                              Bytes(stream.begin() + at, stream.begin() + at + length), length});
        }
        if (stream.size() - at < length) break;
        at += length;
    }
    return events;
}

void CheckDecode(const Bytes& frame) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() ? frame.size() : 1]);
    if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
    codec::Decoded decoded = codec::Decode(std::span<const uint8_t>(exact.get(), frame.size()));
    if (!decoded.fault) {
        Bytes again = codec::Encode(decoded.message);
        Check(again.size() == frame.size(), "a decoded message encodes to another size");
        codec::Decoded back = codec::Decode(again);
        Check(!back.fault, "a re-encoded message does not decode");
        Check(back.message == decoded.message, "a re-encoded message decodes to another");
        return;
    }
    Check(!decoded.fault->text.empty(), "a fault without a description");
    codec::Message answer{
        .version = 1,
        .id = decoded.message.id,
        .body = codec::Node(codec::M::ERROR_MESSAGE, {}, {codec::StatusOf(*decoded.fault)})};
    codec::Decoded back = codec::Decode(codec::Encode(answer));
    Check(!back.fault, "the status of a fault does not decode");
    Check(back.message == answer, "the status of a fault decodes to another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    static constexpr size_t kReads[] = {1, 2, 3, 7, 10, 64, 1500, SIZE_MAX};
    const size_t piece = kReads[input.Byte() & 7];
    const Bytes stream = input.Rest();

    codec::FrameReader reader(kCap);
    std::vector<Event> events;
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min(piece, stream.size() - at);
        std::unique_ptr<uint8_t[]> read(new uint8_t[n]);
        std::memcpy(read.get(), stream.data() + at, n);
        reader.Feed(std::span<const uint8_t>(read.get(), n));
        at += n;
        for (auto next = reader.Take(); next.kind != codec::FrameReader::Kind::NeedMore;
             next = reader.Take()) {
            events.push_back({next.kind, next.frame, next.header.length});
            if (next.kind == codec::FrameReader::Kind::Message) CheckDecode(next.frame);
        }
        Check(reader.Held() <= kCap, "the frame reader holds more than a message");
    }
    Check(events == ReferenceFrames(stream), "the frame reader cut the stream elsewhere");
    CheckDecode(stream);
    return 0;
}
