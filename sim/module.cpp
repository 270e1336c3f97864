#include "module.h"

namespace uhfsim {
namespace {

void Handshake(Module& m, const Frame&, Replies& out) {
    out.Answer(m.state().settings.handshakeStatus);
}

}  // namespace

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
    table_[0x00] = Handshake;
    RegisterSettingsCommands(table_);
    RegisterInventoryCommands(table_);
    RegisterAccessCommands(table_);
    RegisterSelectCommands(table_);
}

std::vector<Outgoing> Module::Handle(const Frame& request, Clock::time_point now) {
    now_ = now;
    Replies out(request);
    if (!Powered()) return {};
    if (const Handler h = table_[request.plainCode()]) {
        h(*this, request, out);
    } else {
        out.Answer(kStatusUnknownCommand);
    }
    return std::move(out.frames());
}

std::vector<Outgoing> Module::Poll(Clock::time_point now) {
    now_ = now;
    std::vector<Outgoing> out;
    if (Powered()) PollInventory(*this, now, out);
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
    return (state_.io.lines & 0x0002) != 0 && state_.io.channel == 1;
}

const char* CommandName(std::uint8_t code) {
    switch (code & 0x7F) {
        case 0x00:
            return "Handshake";
        case 0x01:
            return "GetPower";
        case 0x02:
            return "SetPower";
        case 0x05:
            return "GetFrequency";
        case 0x06:
            return "SetFrequency";
        case 0x07:
            return "GetVersion";
        case 0x08:
            return "ReadCommand";
        case 0x09:
            return "ReadStatus";
        case 0x10:
            return "Inventory";
        case 0x11:
            return "InventoryWithArgument";
        case 0x12:
            return "StopGet";
        case 0x13:
            return "ReadData";
        case 0x14:
            return "WriteData";
        case 0x15:
            return "EraseData";
        case 0x16:
            return "LockMem";
        case 0x17:
            return "KillTag";
        case 0x18:
            return "InventorySingle";
        case 0x19:
            return "TagReport";
        case 0x20:
            return "ReadDataSingle";
        case 0x21:
            return "WriteDataSingle";
        case 0x22:
            return "EraseDataSingle";
        case 0x23:
            return "LockMemSingle";
        case 0x24:
            return "KillTagSingle";
        case 0x38:
            return "AddSelect";
        case 0x39:
            return "DeleteSelect";
        case 0x3A:
            return "GetSelect";
        case 0x3B:
            return "ChooseSelect";
        case 0x40:
            return "InventoryAdvanced";
        case 0x42:
            return "ReadBuffer";
        default:
            return "Unknown";
    }
}

}  // namespace uhfsim
