// What every benchmark sets up around its loop: a peer on a pseudo-terminal
// (the simulator, or the benchmark's own PtyPeer) that the library reaches
// as its reader port, connected or not. Set-up failures come back as a
// reason for SkipWithError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pty_peer.h"
#include "server.h"

namespace uhfbench {

// The simulated module, with the library pointed at it.
class SimSession {
  public:
    explicit SimSession(uhfsim::ServerOptions options);
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    // Empty when the session is ready.
    const std::string& error() const { return error_; }
    // Connects the library at 115200 baud; false (and error()) on failure.
    bool Connect();
    uhfsim::Server& sim() { return *server_; }

  private:
    std::unique_ptr<uhfsim::Server> server_;
    std::string error_;
};

// The benchmark's own peer, with the library pointed at it.
class PeerSession {
  public:
    explicit PeerSession(PtyPeer::Answerer answerer);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    const std::string& error() const { return error_; }
    bool Connect();
    PtyPeer& peer() { return *peer_; }

  private:
    std::unique_ptr<PtyPeer> peer_;
    std::string error_;
};

// Answers every request with its own code, status 0x00 and `data`: enough
// for the handshake and for UHFGetPower (whose value is the first data byte).
PtyPeer::Answerer EchoAnswerer(Bytes data);

// A pseudo-terminal's slave side opened as a minimal client would: raw,
// reads that block until at least one byte is there. -1 on failure.
int OpenRawClient(const std::string& path);

// Reads from `fd` in whole blocks until `size` bytes are in `into`.
bool ReadExactly(int fd, std::uint8_t* into, std::size_t size);

// `count` PC+EPC blocks of 96-bit EPCs, reproducible.
std::vector<Bytes> ReportBlocks(std::size_t count);

}  // namespace uhfbench
