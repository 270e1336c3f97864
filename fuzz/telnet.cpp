// The Telnet layer of the network transport on arbitrary server streams.
//
// Input: one control byte, then the stream the server sends.
//   bits 0-2  the size of each read: 1, 2, 3, 5, 8, 64, 512 bytes, or all
//   bit 3     the session made its opening offers
//   bit 4     a purge of the server's receive buffer is asked for first
//   bit 5     the server is taken not to answer purges
//
// Every read is copied into a heap block of exactly its size and decoded in
// place there. The session must never write past it, consume no more than
// it was given, hand on no more data than it consumed, keep its pending
// answers within their room and make progress once they are sent; split
// into reads or taken whole, the stream must give the same data, the same
// answers and the same outcome; the data must be what a reference decoder
// (written from the Telnet rules, sharing nothing with the session) finds;
// and encoding the stream as data and decoding it must give it back.
#include "platform/telnet.h"

#include <cstdint>
#include <cstring>

#include "support.h"

namespace telnet = uhf::platform::telnet;
using namespace uhffuzz;

namespace {

struct Outcome {
    Bytes data;
    Bytes sent;
    bool failed = false;
};

struct Setup {
    bool offer = false;
    bool purge = false;
    bool purgeUnanswered = false;
};

void TakePending(telnet::Session& s, Bytes* sent) {
    const auto p = s.pending();
    Check(p.size() <= telnet::Session::kPendingSize, "pending answers beyond their room");
    sent->insert(sent->end(), p.begin(), p.end());
    s.Sent(p.size());
}

Outcome Run(const Bytes& stream, std::size_t piece, const Setup& setup) {
    telnet::Session s;
    s.Start(setup.offer);
    s.SetPurgeAnswered(!setup.purgeUnanswered);
    Outcome out;
    TakePending(s, &out.sent);
    if (setup.purge) {
        Check(s.Request(telnet::ComPort::PurgeData, telnet::kPurgeReceiveBuffer),
              "no room for a purge request in an empty queue");
        TakePending(s, &out.sent);
    }
    for (std::size_t at = 0; at < stream.size() && !out.failed; at += piece) {
        const std::size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        Block read(n);
        std::memcpy(read.get(), stream.data() + at, n);
        std::size_t done = 0;
        for (bool stalled = false;;) {
            const telnet::Decoded d = s.Decode(read.get() + done, n - done, read.get() + done);
            Check(d.consumed <= n - done, "decoded more than it was given");
            Check(d.produced <= d.consumed, "more data than bytes consumed");
            out.data.insert(out.data.end(), read.get() + done, read.get() + done + d.produced);
            done += d.consumed;
            const bool hadPending = !s.pending().empty();
            TakePending(s, &out.sent);
            if (d.status == telnet::DecodeStatus::Failure) {
                Check(s.failed() && s.failure() != nullptr, "a failure without a reason");
                out.failed = true;
                break;
            }
            Check(!s.failed(), "a failed session decoded on");
            if (d.status == telnet::DecodeStatus::Ok) {
                Check(done == n, "decoding stopped early without saying why");
                break;
            }
            Check(hadPending, "no room for answers although none were waiting");
            Check(!(stalled && d.consumed == 0), "no progress once the answers were sent");
            stalled = d.consumed == 0;
        }
    }
    return out;
}

// The data a Telnet stream carries: IAC IAC is one 0xFF, IAC with a verb
// takes one more byte, IAC SB runs to IAC SE, every other IAC pair is
// dropped. A subnegotiation with no option, a stray IAC in it, more than
// the bound of bytes, or a Com Port one that is empty or the wrong size for
// its answer ends the stream as failed. A purge asked for hides the data up
// to its answer (code 112).
Outcome Reference(const Bytes& s, const Setup& setup) {
    Outcome out;
    int purges = setup.purge && !setup.purgeUnanswered ? 1 : 0;
    std::size_t i = 0;
    auto fail = [&] {
        out.failed = true;
        return out;
    };
    while (i < s.size()) {
        if (s[i] != 0xFF) {
            if (purges == 0) out.data.push_back(s[i]);
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) break;
        const std::uint8_t c = s[i + 1];
        if (c == 0xFF) {
            if (purges == 0) out.data.push_back(0xFF);
            i += 2;
        } else if (c >= 0xFB && c <= 0xFE) {
            i += 3;
        } else if (c == 0xFA) {
            if (i + 2 >= s.size()) break;
            const std::uint8_t option = s[i + 2];
            if (option == 0xFF) return fail();
            Bytes body;
            std::size_t j = i + 3;
            bool ended = false;
            while (j < s.size()) {
                if (s[j] == 0xFF) {
                    if (j + 1 >= s.size()) break;
                    if (s[j + 1] == 0xF0) {
                        ended = true;
                        j += 2;
                        break;
                    }
                    if (s[j + 1] != 0xFF) return fail();
                    body.push_back(0xFF);
                    j += 2;
                } else {
                    body.push_back(s[j]);
                    ++j;
                }
                if (body.size() > telnet::kMaxSubnegotiation) return fail();
            }
            if (!ended) break;
            if (option == 44) {
                if (body.empty()) return fail();
                const int code = body[0];
                const std::size_t size = body.size() - 1;
                if (code == 101 && size != 4) return fail();
                if ((code == 108 || code == 109) && size != 0) return fail();
                if (code > 101 && code <= 112 && code != 108 && code != 109 && size != 1)
                    return fail();
                if (code == 112 && purges > 0) --purges;
            }
            i = j;
        } else {
            i += 2;
        }
    }
    return out;
}

constexpr std::size_t kPieces[8] = {1, 2, 3, 5, 8, 64, 512, SIZE_MAX};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t control = in.Byte();
    const Setup setup{.offer = (control & 0x08) != 0,
                      .purge = (control & 0x10) != 0,
                      .purgeUnanswered = (control & 0x20) != 0};
    const Bytes stream = in.Rest();
    const std::size_t piece = kPieces[control & 0x07];

    const Outcome split = Run(stream, piece, setup);
    const Outcome whole = Run(stream, stream.size() + 1, setup);
    Check(split.failed == whole.failed, "the outcome depends on how the stream was split");
    Check(split.data == whole.data, "the data depends on how the stream was split");
    Check(split.sent == whole.sent, "the answers depend on how the stream was split");

    const Outcome reference = Reference(stream, setup);
    Check(whole.failed == reference.failed, "the session and the reference disagree on failure");
    if (!whole.failed) Check(whole.data == reference.data, "the session's data differs");

    // The stream as data: encoded, then decoded, it comes back unchanged.
    Block encoded(2 * stream.size());
    const telnet::Encoded e = telnet::EncodeData(stream, {encoded.get(), encoded.size()});
    Check(e.consumed == stream.size(), "encoding stopped with room left");
    const Outcome back =
        Run(Bytes(encoded.get(), encoded.get() + e.produced), piece, Setup{.offer = false});
    Check(!back.failed && back.data == stream && back.sent.empty(),
          "encoded data did not decode to itself");
    return 0;
}
