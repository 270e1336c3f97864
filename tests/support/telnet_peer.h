// A byte-stream peer for the Telnet layer: plays a server's byte stream into
// a session in the pieces a socket might deliver, and collects what the
// session hands on as data and what it sends back, as a transport would.
// Header-only, like test_bytes.h; it needs nothing of a backend, so its
// cases run instantly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/telnet.h"

namespace uhftest {

struct TelnetRun {
    std::vector<std::uint8_t> data;  // what reached the receiver
    std::vector<std::uint8_t> sent;  // the session's answers, in order
    bool failed = false;
    const char* failure = nullptr;
};

// Sends whatever the session has waiting, as a transport does before and
// after every read.
inline void TakePending(uhf::platform::telnet::Session& session, std::vector<std::uint8_t>* sent) {
    const auto pending = session.pending();
    sent->insert(sent->end(), pending.begin(), pending.end());
    session.Sent(pending.size());
}

// Delivers `stream` in reads of `piece` bytes (the last one shorter), each
// copied into a buffer of exactly its size and decoded in place there.
inline TelnetRun Feed(uhf::platform::telnet::Session& session,
                      const std::vector<std::uint8_t>& stream, std::size_t piece) {
    using uhf::platform::telnet::DecodeStatus;
    TelnetRun run;
    for (std::size_t at = 0; at < stream.size() && !run.failed; at += piece) {
        const std::size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        std::vector<std::uint8_t> read(stream.begin() + at, stream.begin() + at + n);
        std::size_t done = 0;
        for (;;) {
            const auto d = session.Decode(read.data() + done, n - done, read.data() + done);
            run.data.insert(run.data.end(), read.begin() + done, read.begin() + done + d.produced);
            done += d.consumed;
            TakePending(session, &run.sent);
            if (d.status == DecodeStatus::Failure) {
                run.failed = true;
                run.failure = session.failure();
                break;
            }
            if (d.status == DecodeStatus::Ok) break;
        }
    }
    return run;
}

}  // namespace uhftest
