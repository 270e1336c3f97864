/*
 * Runs the simulated reader: it finds the handler for a request, collects the frames that handler
 * produces, and polls the inventories for unsolicited ones. Handle and Poll both store the current
 * time before they test the power, so handlers and inventory code work from one moment in the
 * shared model state. DriverRecord changes the lines and the channel which that power test reads.
 */
#include "module.h"

#include "commands.h"

namespace uhfsim {

void Replies::Answer(std::uint8_t status, std::span<const std::uint8_t> data) {
    Send(request_.code, status, data);
}

void Replies::Send(std::uint8_t code, std::uint8_t status, std::span<const std::uint8_t> data,
                   std::chrono::milliseconds delay) {
    Outgoing o;
    o.frame.code = code;
    o.frame.payload.push_back(status);
    o.frame.payload.insert(o.frame.payload.end(), data.begin(), data.end());
    o.delay = delay;
    frames_.push_back(std::move(o));
}

Module::Module(ModuleConfig config) {
    state_.config = std::move(config);
    state_.tags = state_.config.tags.empty()
                      ? RandomTags(state_.config.tagCount, state_.config.seed)
                      : state_.config.tags;
}

bool Module::Knows(std::uint8_t code) const {
    const Command* c = FindCommand(code);
    return c && c->handle;
}

std::vector<Outgoing> Module::Handle(const Frame& request, Clock::time_point now) {
    now_ = now;
    state_.elapsed = now - startedAt_;
    Replies out(request);
    if (!Powered()) return {};
    // A table row without a handler counts as unknown, the same test as in Knows.
    if (const Command* c = FindCommand(request.code); c && c->handle) {
        c->handle(*this, request, out);
    } else {
        out.Answer(kStatusUnknownCommand);
    }
    return std::move(out.frames());
}

std::vector<Outgoing> Module::Poll(Clock::time_point now, std::size_t room) {
    now_ = now;
    state_.elapsed = now - startedAt_;
    std::vector<Outgoing> out;
    if (Powered()) PollInventory(*this, now, room, out);
    return out;
}

std::optional<Clock::time_point> Module::NextDue() const {
    // An unpowered module sends nothing, so nothing is due: a caller that
    // waits for the due time would otherwise wake again at once.
    if (!Powered()) return std::nullopt;
    return NextInventoryDue(*this);
}

void Module::DriverRecord(std::uint8_t code, std::uint8_t size, std::uint8_t input) {
    IoState& io = state_.io;
    ++io.requests;
    switch (code) {
        case 4:
            io.started = true;
            break;
        case 6:
            if (size == 1 && input <= 3) io.channel = input;
            break;
        case 8:
            if (size == 1) io.lines = static_cast<std::uint16_t>((io.lines & 0x00FF) | input << 8);
            break;
        case 10:
            if (size == 1) io.lines = static_cast<std::uint16_t>((io.lines & 0xFF00) | input);
            break;
        default:
            break;
    }
}

bool Module::Powered() const {
    if (!state_.config.requirePower) return true;
    // Lines and channel both start at 0, so a module that requires power stays silent until, in
    // either order, code 10 brings input 0x02 and code 6 input 1.
    return (state_.io.lines & 0x0002) != 0 && state_.io.channel == 1;
}

}  // namespace uhfsim
