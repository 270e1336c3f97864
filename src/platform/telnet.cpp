#include "platform/telnet.h"

namespace uhf::platform::telnet {
namespace {

// The options the client takes on for itself, and lets the server take on.
constexpr bool AcceptLocal(std::uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}
constexpr bool AcceptRemote(std::uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead;
}

// How many value bytes a Com Port command carries; -1: any number (the
// signature is text).
constexpr int ValueSize(ComPort command) {
    switch (command) {
        case ComPort::Signature:
            return -1;
        case ComPort::SetBaudRate:
            return 4;
        case ComPort::FlowControlSuspend:
        case ComPort::FlowControlResume:
            return 0;
        default:
            return 1;
    }
}

constexpr std::uint16_t Bit(ComPort command) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(command));
}

// Appends `b` to `m`, doubled when it is IAC.
void PutEscaped(Message& m, std::uint8_t b) {
    m.bytes[m.size++] = b;
    if (b == kIac) m.bytes[m.size++] = b;
}

}  // namespace

Message Negotiation(std::uint8_t verb, std::uint8_t option) {
    Message m;
    m.bytes[0] = kIac;
    m.bytes[1] = verb;
    m.bytes[2] = option;
    m.size = 3;
    return m;
}

Message ComPortRequest(ComPort command, std::uint32_t value) {
    Message m;
    m.bytes[m.size++] = kIac;
    m.bytes[m.size++] = kSb;
    m.bytes[m.size++] = kOptionComPort;
    m.bytes[m.size++] = static_cast<std::uint8_t>(command);
    const int size = ValueSize(command);
    for (int i = size - 1; i >= 0; --i) PutEscaped(m, static_cast<std::uint8_t>(value >> (8 * i)));
    m.bytes[m.size++] = kIac;
    m.bytes[m.size++] = kSe;
    return m;
}

Encoded EncodeData(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    std::size_t in = 0;
    std::size_t produced = 0;
    while (in < data.size()) {
        const std::uint8_t b = data[in];
        const std::size_t need = b == kIac ? 2 : 1;
        if (out.size() - produced < need) break;
        out[produced++] = b;
        if (b == kIac) out[produced++] = b;
        ++in;
    }
    return {in, produced};
}

void Session::Start(bool offer) {
    *this = Session{};
    if (!offer) return;
    Queue(Negotiation(kWill, kOptionBinary).view());
    Queue(Negotiation(kDo, kOptionBinary).view());
    Queue(Negotiation(kWill, kOptionComPort).view());
    local_[kOptionBinary] = OptionState::WantYes;
    remote_[kOptionBinary] = OptionState::WantYes;
    local_[kOptionComPort] = OptionState::WantYes;
}

bool Session::Queue(std::span<const std::uint8_t> bytes) {
    if (pending_.size() - pendingSize_ < bytes.size()) return false;
    for (std::uint8_t b : bytes) pending_[pendingSize_++] = b;
    return true;
}

void Session::Sent(std::size_t count) {
    if (count >= pendingSize_) {
        pendingSize_ = 0;
        return;
    }
    for (std::size_t i = count; i < pendingSize_; ++i) pending_[i - count] = pending_[i];
    pendingSize_ -= count;
}

bool Session::Request(ComPort command, std::uint32_t value) {
    if (!Queue(ComPortRequest(command, value).view())) return false;
    answered_ = static_cast<std::uint16_t>(answered_ & ~Bit(command));
    if (command == ComPort::PurgeData && (value & kPurgeReceiveBuffer) && purgeAnswered_)
        ++purgesDue_;
    return true;
}

bool Session::Answered(ComPort command, std::uint32_t* value) const {
    if (!(answered_ & Bit(command))) return false;
    if (value != nullptr) *value = answers_[static_cast<std::size_t>(command)];
    return true;
}

// DO and DONT concern the client's side of the option, WILL and WONT the
// server's. Only a change of state is answered: a request to turn on with
// yes when the client accepts the option (else no), a request to turn off
// with no; the answer to the client's own offer is not answered again.
bool Session::Negotiate(std::uint8_t verb, std::uint8_t option) {
    const bool localSide = verb == kDo || verb == kDont;
    const bool enable = verb == kDo || verb == kWill;
    OptionState& state = localSide ? local_[option] : remote_[option];
    const bool accept = localSide ? AcceptLocal(option) : AcceptRemote(option);
    const std::uint8_t yes = localSide ? kWill : kDo;
    const std::uint8_t no = localSide ? kWont : kDont;
    if (enable) {
        if (state == OptionState::WantYes) state = OptionState::Yes;  // our offer taken
        if (state == OptionState::Yes) return true;
        if (!Queue(Negotiation(accept ? yes : no, option).view())) return false;
        if (accept) state = OptionState::Yes;
        return true;
    }
    if (state == OptionState::WantYes) state = OptionState::No;  // our offer refused
    if (state == OptionState::No) return true;
    if (!Queue(Negotiation(no, option).view())) return false;
    state = OptionState::No;
    return true;
}

void Session::SubnegotiationByte(std::uint8_t b) {
    if (sbLength_ < sb_.size()) sb_[sbLength_] = b;
    if (++sbLength_ > kMaxSubnegotiation) Fail("a Telnet subnegotiation without an end");
}

void Session::EndSubnegotiation() {
    if (sbOption_ != kOptionComPort) return;
    if (sbLength_ == 0) {
        Fail("an empty Com Port subnegotiation");
        return;
    }
    // Answers of the server only; anything else it sends is not ours to act on.
    if (sb_[0] < kServerOffset || sb_[0] >= kServerOffset + kComPortCommands) return;
    const auto command = static_cast<ComPort>(sb_[0] - kServerOffset);
    const std::size_t valueSize = sbLength_ - 1;
    const int expected = ValueSize(command);
    if (expected >= 0 && valueSize != static_cast<std::size_t>(expected)) {
        Fail("a Com Port answer of the wrong size");
        return;
    }
    std::uint32_t value = 0;
    if (expected > 0) {
        for (std::size_t i = 1; i <= valueSize; ++i) value = (value << 8) | sb_[i];
    }
    answers_[static_cast<std::size_t>(command)] = value;
    answered_ = static_cast<std::uint16_t>(answered_ | Bit(command));
    if (command == ComPort::PurgeData && purgesDue_ > 0) --purgesDue_;
}

// Moves the state on by one input byte and says what the byte was.
Session::Step Session::Take(std::uint8_t b) {
    switch (state_) {
        case State::Data:
            if (b != kIac) return Step::DataByte;
            state_ = State::Iac;
            return Step::Control;
        case State::Iac:
            return AfterIac(b);
        case State::Verb:
            // The verb stays pending until there is room for the answer.
            if (!Negotiate(verb_, b)) return Step::RepliesFull;
            state_ = State::Data;
            return Step::Control;
        case State::SbOption:
            if (b == kIac) {
                Fail("a Telnet subnegotiation without an option");
                return Step::Control;
            }
            sbOption_ = b;
            sbLength_ = 0;
            state_ = State::SbData;
            return Step::Control;
        case State::SbData:
            if (b == kIac)
                state_ = State::SbIac;
            else
                SubnegotiationByte(b);
            return Step::Control;
        case State::SbIac:
            AfterSbIac(b);
            return Step::Control;
    }
    return Step::Control;
}

Session::Step Session::AfterIac(std::uint8_t b) {
    state_ = State::Data;
    if (b == kIac) return Step::DataByte;  // a doubled 0xFF is one data byte
    if (b >= kWill && b <= kDont) {
        verb_ = b;
        state_ = State::Verb;
    } else if (b == kSb) {
        state_ = State::SbOption;
    }
    // NOP, go-ahead, data mark and every other lone command: nothing for a
    // byte stream to do.
    return Step::Control;
}

void Session::AfterSbIac(std::uint8_t b) {
    if (b == kIac) {
        SubnegotiationByte(b);
        state_ = State::SbData;
    } else if (b == kSe) {
        EndSubnegotiation();
        state_ = State::Data;
    } else {
        Fail("a stray IAC inside a Telnet subnegotiation");
    }
}

Decoded Session::Decode(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::size_t i = 0;
    std::size_t produced = 0;
    for (; i < size && !failed(); ++i) {
        const std::uint8_t b = in[i];
        const Step step = Take(b);
        if (step == Step::RepliesFull) return {i, produced, DecodeStatus::RepliesFull};
        // Bytes the server read from the line before a purge it has not yet
        // answered are stale.
        if (step == Step::DataByte && purgesDue_ == 0) out[produced++] = b;
    }
    if (failed()) return {i, produced, DecodeStatus::Failure};
    return {i, produced, DecodeStatus::Ok};
}

}  // namespace uhf::platform::telnet
