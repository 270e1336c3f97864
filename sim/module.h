// The simulated module: answers requests from its model state and sends
// frames of its own accord (inventory reports, buffered-inventory status).
// It dispatches through the command table (commands.h), whose rows each
// family of commands keeps beside its handlers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "model.h"
#include "protocol.h"

namespace uhfsim {

// One frame the module sends, `delay` after the moment it was produced.
struct Outgoing {
    Frame frame;
    EncodeOptions options{};
    std::chrono::milliseconds delay{0};
};

class Module;

// The status of the answer to a code without a handler.
inline constexpr std::uint8_t kStatusUnknownCommand = 0x80;

// What a handler answers with. Answers echo the request's code byte, so they
// come in the form (plain or CRC) of the request.
class Replies {
  public:
    explicit Replies(const Frame& request) : request_(request) {}
    // An answer with the request's code: status byte, then data.
    void Answer(std::uint8_t status, std::span<const std::uint8_t> data = {});
    // Any frame: code (CRC flag as given) and payload (status, data).
    void Send(std::uint8_t code, std::uint8_t status, std::span<const std::uint8_t> data = {},
              std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    // The CRC flag of the request, to give frames sent on its behalf.
    std::uint8_t Form() const { return request_.code & 0x80; }

    std::vector<Outgoing>& frames() { return frames_; }

  private:
    const Frame& request_;
    std::vector<Outgoing> frames_;
};

// Unsolicited frames of the continuous and buffered inventories, due at `now`,
// at most `room` of them; the rest stay due.
void PollInventory(Module& module, Clock::time_point now, std::size_t room,
                   std::vector<Outgoing>& out);
// When PollInventory next has something to send (nullopt: nothing planned).
std::optional<Clock::time_point> NextInventoryDue(const Module& module);

class Module {
  public:
    explicit Module(ModuleConfig config = {});

    // Answers one request; the frames go out in order.
    std::vector<Outgoing> Handle(const Frame& request, Clock::time_point now);
    // Frames the module sends of its own accord that are due at `now`, at
    // most `room` of them: a module whose line is busy makes none, and what
    // is due stays due (NextDue) until there is room.
    std::vector<Outgoing> Poll(Clock::time_point now, std::size_t room = SIZE_MAX);
    // When Poll next has something to send; nullopt when nothing is planned
    // (or the module is unpowered: what it had planned waits for power).
    std::optional<Clock::time_point> NextDue() const;

    // Whether a handler answers `code` (CRC flag ignored); every other code
    // is answered with kStatusUnknownCommand.
    bool Knows(std::uint8_t code) const;

    // A record of the I/O driver substitute: code, input size, input byte.
    void DriverRecord(std::uint8_t code, std::uint8_t size, std::uint8_t input);
    // The module answers only while line 1 is on and the port is routed to
    // channel 1 (when the configuration asks for power at all).
    bool Powered() const;

    ModelState& state() { return state_; }
    const ModelState& state() const { return state_; }
    Clock::time_point now() const { return now_; }
    // When the module was made: the origin of the tags' presence windows.
    Clock::time_point startedAt() const { return startedAt_; }

  private:
    ModelState state_;
    Clock::time_point now_{};
    Clock::time_point startedAt_ = Clock::now();
};

}  // namespace uhfsim
