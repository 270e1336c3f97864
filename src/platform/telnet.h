// Telnet as serial device servers speak it, with the Com Port Control
// option (RFC 854, RFC 855, RFC 2217): a pure byte layer, with no I/O, no
// heap and no clock, that the network transport puts between a socket and
// the port's queues.
//
// Outgoing: data bytes go out with every 0xFF doubled (IAC IAC); option
// negotiation and Com Port requests are whole messages built here.
// Incoming: `Session::Decode` turns the bytes read from the socket into the
// data bytes they carry, and consumes every command on the way: NOP and the
// other two-byte commands, option negotiation (answered as below), and
// subnegotiations of any length, split across reads anywhere. A malformed
// subnegotiation (no option, a stray IAC inside, an empty or wrong-sized Com
// Port answer) or one longer than kMaxSubnegotiation fails the session for
// good, with a reason; nothing is ever stored past the session's own arrays.
//
// Option negotiation follows the rules that keep two peers from looping
// (RFC 1143 without its queue bit): a request for a state already held is
// not answered, an option asked for and refused is not asked again. The
// client offers and accepts binary transmission in both directions, offers
// the Com Port option, and accepts suppressed go-ahead; everything else,
// remote echo included, is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace uhf::platform::telnet {

inline constexpr std::uint8_t kIac = 0xFF;
inline constexpr std::uint8_t kDont = 0xFE;
inline constexpr std::uint8_t kDo = 0xFD;
inline constexpr std::uint8_t kWont = 0xFC;
inline constexpr std::uint8_t kWill = 0xFB;
inline constexpr std::uint8_t kSb = 0xFA;
inline constexpr std::uint8_t kNop = 0xF1;
inline constexpr std::uint8_t kSe = 0xF0;

inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionEcho = 1;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// Com Port Control commands as the client sends them; the server answers
// each with the same command plus kServerOffset.
enum class ComPort : std::uint8_t {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr std::uint8_t kComPortCommands = 13;
inline constexpr std::uint8_t kServerOffset = 100;

// Values of the Com Port requests the library sends.
inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopSizeOne = 1;
inline constexpr std::uint8_t kPurgeReceiveBuffer = 1;  // the server's data from the line

// The longest subnegotiation accepted, option byte and IAC doubling aside.
// Real ones (Com Port answers, signatures, terminal types) are far shorter;
// past this the peer is taken to be broken and the session fails.
inline constexpr std::size_t kMaxSubnegotiation = 1024;

// One outgoing Telnet message: a negotiation (3 bytes) or a Com Port request
// (IAC SB 44 command, a value of up to 4 bytes each perhaps doubled, IAC SE).
struct Message {
    std::array<std::uint8_t, 14> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// IAC verb option.
Message Negotiation(std::uint8_t verb, std::uint8_t option);
// A Com Port request whose value is `value`, as many big-endian bytes as the
// command carries (4 for the baud rate, none for the flow-control pair, one
// for the others; a signature request is sent empty, asking for the
// server's).
Message ComPortRequest(ComPort command, std::uint32_t value);

struct Encoded {
    std::size_t consumed;  // data bytes taken
    std::size_t produced;  // bytes written to `out`
};
// Copies `data` into `out` with every 0xFF doubled, as far as `out` has room;
// a doubled byte is never split.
Encoded EncodeData(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// Where one side of an option stands.
enum class OptionState : std::uint8_t { No, Yes, WantYes };

enum class DecodeStatus : std::uint8_t {
    Ok,           // all input consumed
    RepliesFull,  // stopped early: send `pending()`, then decode the rest
    Failure,      // the peer broke the protocol; see `failure()`
};

struct Decoded {
    std::size_t consumed;  // input bytes taken
    std::size_t produced;  // data bytes written
    DecodeStatus status;
};

class Session {
  public:
    // Room for the control bytes waiting to go out: every answer of one
    // read's worth of negotiation, or the opening offers and the Com Port
    // requests of a connect.
    static constexpr std::size_t kPendingSize = 96;

    // Starts afresh; with `offer` the client's opening offers (binary both
    // ways, the Com Port option) wait in `pending()`.
    void Start(bool offer);

    // Decodes `size` bytes from `in` into the data bytes they carry, written
    // from `out` on. `out` may be `in` itself (decoding in place): data never
    // overtakes the bytes still to be read. Answers to negotiation collect
    // in `pending()`; once a failure has happened every call fails.
    Decoded Decode(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

    // Control bytes to send before anything else; `Sent` removes the first
    // `count` once they are out.
    std::span<const std::uint8_t> pending() const { return {pending_.data(), pendingSize_}; }
    void Sent(std::size_t count);
    // Queues a Com Port request; false, queuing nothing, when there is no
    // room (send `pending()` first). A request forgets the command's last
    // answer, so that `Answered` reports the answer to this one; a purge of
    // the server's receive buffer also drops every data byte until the
    // server has answered it (those bytes were read from the line before the
    // purge).
    bool Request(ComPort command, std::uint32_t value);
    // Whether the server answers purges. One that does not has its purges
    // drop no data, the ones already asked for included.
    void SetPurgeAnswered(bool answered) {
        purgeAnswered_ = answered;
        if (!answered) purgesDue_ = 0;
    }

    // Purges of the server's receive buffer asked for and not yet answered.
    std::uint32_t purgesDue() const { return purgesDue_; }
    // Gives up waiting for the oldest of them: the data after it is kept.
    void ForgetPurge() {
        if (purgesDue_ > 0) --purgesDue_;
    }

    // The server's answer to the last request of `command`, if it came.
    bool Answered(ComPort command, std::uint32_t* value = nullptr) const;
    OptionState local(std::uint8_t option) const { return local_[option]; }
    OptionState remote(std::uint8_t option) const { return remote_[option]; }
    bool failed() const { return failure_ != nullptr; }
    // Why the session failed, or nullptr.
    const char* failure() const { return failure_; }

  private:
    enum class State : std::uint8_t { Data, Iac, Verb, SbOption, SbData, SbIac };
    // What one input byte was: part of the protocol, a data byte, or a
    // negotiation whose answer does not fit `pending()` yet (not taken).
    enum class Step : std::uint8_t { Control, DataByte, RepliesFull };

    Step Take(std::uint8_t b);
    Step AfterIac(std::uint8_t b);
    void AfterSbIac(std::uint8_t b);

    bool Queue(std::span<const std::uint8_t> bytes);
    // Answers a negotiation, or returns false when there is no room for it.
    bool Negotiate(std::uint8_t verb, std::uint8_t option);
    void SubnegotiationByte(std::uint8_t b);
    void EndSubnegotiation();
    void Fail(const char* reason) { failure_ = reason; }

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sbOption_ = 0;
    // The first bytes of the current subnegotiation and its whole length.
    std::array<std::uint8_t, 8> sb_{};
    std::size_t sbLength_ = 0;
    std::array<OptionState, 256> local_{};
    std::array<OptionState, 256> remote_{};
    std::array<std::uint32_t, kComPortCommands> answers_{};
    std::uint16_t answered_ = 0;
    std::uint32_t purgesDue_ = 0;
    bool purgeAnswered_ = true;
    std::array<std::uint8_t, kPendingSize> pending_{};
    std::size_t pendingSize_ = 0;
    const char* failure_ = nullptr;
};

}  // namespace uhf::platform::telnet
