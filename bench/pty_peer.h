// A minimal module of the benchmark's own on a pseudo-terminal: it answers
// each request frame with bytes that a function chooses, and it can stream a
// block of frames without end, either as fast as the pseudo-terminal takes
// them or paced exactly as a serial line of a given baud rate (10 bits a
// byte, the rate kept on average with no credit ever lost). It serves where
// the simulator cannot: answers of any size, and a source of reports faster
// than the simulator produces them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

namespace uhfbench {

using Bytes = std::vector<std::uint8_t>;

class PtyPeer {
  public:
    // The wire bytes that answer one request; empty: no answer.
    using Answerer = std::function<Bytes(const uhfsim::Frame& request)>;

    // Opens the pseudo-terminal and starts the peer's thread; nullptr (and
    // the reason) on failure.
    static std::unique_ptr<PtyPeer> Launch(Answerer answerer, std::string* error);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // The slave side, for the client to open.
    const std::string& path() const { return path_; }

    // Starts sending `block` over and over; `baud` 0: as fast as the
    // pseudo-terminal takes it.
    void Stream(Bytes block, unsigned baud);
    // Stops streaming (a block may be left half sent).
    void StopStream();
    // Bytes of the stream written so far.
    std::uint64_t streamed() const { return streamed_.load(std::memory_order_relaxed); }

  private:
    PtyPeer() = default;
    void Run();
    void Wake();

    Answerer answerer_;
    std::string path_;
    int master_ = -1;
    int keeper_ = -1;  // holds the slave side open between clients
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<std::uint64_t> streamed_{0};

    std::mutex mutex_;  // the stream settings below
    Bytes block_;
    unsigned baud_ = 0;
    bool streaming_ = false;
    std::uint64_t generation_ = 0;  // counts Stream calls
};

// Wire bytes of a frame with `code` and payload `status`, `data`.
Bytes WireFrame(std::uint8_t code, std::uint8_t status, const Bytes& data = {});

}  // namespace uhfbench
