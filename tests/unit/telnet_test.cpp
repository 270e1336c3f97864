// The Telnet layer of the network transport on a byte-stream peer: data
// with IAC doubling in both directions on the same bytes as the frames' own
// 0xFF escape, commands and subnegotiations split across reads at every
// point, option answers, Com Port requests and answers, the purge, and
// malformed or endless subnegotiations.
#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "telnet_peer.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

namespace telnet = uhf::platform::telnet;
using telnet::ComPort;
using telnet::OptionState;

constexpr std::uint8_t IAC = telnet::kIac;
constexpr std::uint8_t SB = telnet::kSb;
constexpr std::uint8_t SE = telnet::kSe;
constexpr std::uint8_t WILL = telnet::kWill;
constexpr std::uint8_t WONT = telnet::kWont;
constexpr std::uint8_t DO = telnet::kDo;
constexpr std::uint8_t DONT = telnet::kDont;
constexpr std::uint8_t kComPort = telnet::kOptionComPort;
constexpr std::uint8_t kBinary = telnet::kOptionBinary;
constexpr std::uint8_t kSga = telnet::kOptionSuppressGoAhead;
constexpr std::uint8_t kEcho = telnet::kOptionEcho;

// What the opening offers of a client session put on the wire.
const Bytes kOffers{IAC, WILL, kBinary, IAC, DO, kBinary, IAC, WILL, kComPort};

Bytes Encode(const Bytes& data) {
    Bytes out(2 * data.size());
    const auto e = telnet::EncodeData(data, out);
    EXPECT_EQ(e.consumed, data.size());
    out.resize(e.produced);
    return out;
}

Bytes View(const telnet::Message& m) {
    return Bytes(m.view().begin(), m.view().end());
}

// A session started with `offer`, its opening offers (if any) sent.
telnet::Session Started(bool offer) {
    telnet::Session s;
    s.Start(offer);
    s.Sent(s.pending().size());
    return s;
}

// Runs `stream` through a fresh session in every way a socket could split
// it (one read, two reads at every point, one byte a read), checks that all
// of them agree, and returns the one-read result.
TelnetRun FeedEverySplit(const Bytes& stream, bool offer = false,
                         void (*prepare)(telnet::Session&) = nullptr) {
    auto once = [&](std::size_t piece) {
        telnet::Session s = Started(offer);
        if (prepare) prepare(s);
        s.Sent(s.pending().size());  // what `prepare` asked for goes out
        return Feed(s, stream, piece);
    };
    const TelnetRun whole = once(stream.size() + 1);
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
        const TelnetRun split = once(piece);
        EXPECT_EQ(split.data, whole.data);
        EXPECT_EQ(split.sent, whole.sent);
        EXPECT_EQ(split.failed, whole.failed);
    }
    return whole;
}

// --- data ------------------------------------------------------------------

TEST(TelnetData, DoublesIacOnTopOfTheFrameEscape) {
    // SetPower 0xFF as the link stuffs it (FF FF for the one FF), then as it
    // crosses a Telnet connection: every FF doubled again.
    const Bytes frame{0xAA, 0x04, 0x02, 0x01, 0xFF, 0xFF, 0x55};
    const Bytes wire{0xAA, 0x04, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x55};
    EXPECT_EQ(Encode(frame), wire);
    // And back: the receiver gets the frame's own escape untouched.
    const TelnetRun run = FeedEverySplit(wire);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.data, frame);
    EXPECT_TRUE(run.sent.empty());
}

TEST(TelnetData, EncodingNeverSplitsADoubledByte) {
    const Bytes data{0x01, 0xFF, 0x02};
    Bytes out(2);
    auto e = telnet::EncodeData(data, out);
    EXPECT_EQ(e.consumed, 1u);  // FF needs two bytes, only one left
    EXPECT_EQ(e.produced, 1u);
    out.assign(3, 0);
    e = telnet::EncodeData(data, out);
    EXPECT_EQ(e.consumed, 2u);
    EXPECT_EQ(out, (Bytes{0x01, 0xFF, 0xFF}));
    EXPECT_EQ(Encode({}), Bytes{});
}

TEST(TelnetData, EveryByteValueSurvivesTheRoundTrip) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    all.insert(all.end(), {0xFF, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A});
    telnet::Session s;
    s.Start(false);
    const TelnetRun run = Feed(s, Encode(all), 7);
    EXPECT_EQ(run.data, all);
}

TEST(TelnetData, CommandsBetweenDataBytesAreConsumed) {
    // NOP, go-ahead, data mark, are-you-there, a stray SE and an
    // end-of-record (below the RFC 854 range) between frame bytes.
    const Bytes stream{0xAA, IAC,  telnet::kNop, 0x03, IAC, 0xF9, 0x00, IAC, 0xF2,
                       IAC,  0xF6, 0x00,         IAC,  SE,  0x55, IAC,  0xEF};
    const TelnetRun run = FeedEverySplit(stream);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.data, (Bytes{0xAA, 0x03, 0x00, 0x00, 0x55}));
    EXPECT_TRUE(run.sent.empty());
}

// --- negotiation -------------------------------------------------------------

TEST(TelnetNegotiation, OpeningOffers) {
    telnet::Session s;
    s.Start(true);
    EXPECT_EQ(Bytes(s.pending().begin(), s.pending().end()), kOffers);
    EXPECT_EQ(s.local(kComPort), OptionState::WantYes);
    EXPECT_EQ(s.local(kBinary), OptionState::WantYes);
    EXPECT_EQ(s.remote(kBinary), OptionState::WantYes);
    s.Start(false);
    EXPECT_TRUE(s.pending().empty());
    EXPECT_EQ(s.local(kComPort), OptionState::No);
}

TEST(TelnetNegotiation, Ser2netOpeningIsAnsweredOnce) {
    // What ser2net sends on a new RFC 2217 connection, with our offers out.
    const Bytes opening{IAC,   WILL, kSga, IAC,     DO,  kSga, IAC,     WILL, kEcho, IAC,     DONT,
                        kEcho, IAC,  DO,   kBinary, IAC, WILL, kBinary, IAC,  DO,    kComPort};
    telnet::Session s = Started(true);
    TelnetRun run = Feed(s, opening, 4);
    EXPECT_FALSE(run.failed);
    EXPECT_TRUE(run.data.empty());
    // Suppressed go-ahead taken both ways, remote echo refused; the offers
    // that the server took are not answered again.
    EXPECT_EQ(run.sent, (Bytes{IAC, DO, kSga, IAC, WILL, kSga, IAC, DONT, kEcho}));
    EXPECT_EQ(s.local(kComPort), OptionState::Yes);
    EXPECT_EQ(s.local(kBinary), OptionState::Yes);
    EXPECT_EQ(s.remote(kBinary), OptionState::Yes);
    EXPECT_EQ(s.remote(kEcho), OptionState::No);
    // The same opening again changes nothing and is not answered: no loop.
    run = Feed(s, opening, 100);
    EXPECT_EQ(run.sent, (Bytes{IAC, DONT, kEcho}));  // a WILL of a refused option is refused again
}

struct NegotiationCase {
    const char* name = "";
    bool offer = false;  // our opening offers went out first
    Bytes incoming;
    Bytes answer{};  // empty: the session stays silent
    std::uint8_t option = 0;
    OptionState local = OptionState::No;
    OptionState remote = OptionState::No;
};

TEST(TelnetNegotiation, AnswersByState) {
    const NegotiationCase cases[] = {
        {.name = "unknown DO refused",
         .incoming = {IAC, DO, 24},
         .answer = {IAC, WONT, 24},
         .option = 24},
        {.name = "unknown WILL refused",
         .incoming = {IAC, WILL, 24},
         .answer = {IAC, DONT, 24},
         .option = 24},
        {.name = "DONT of an option that is off: silence",
         .incoming = {IAC, DONT, 24},
         .option = 24},
        {.name = "WONT of an option that is off: silence",
         .incoming = {IAC, WONT, 24},
         .option = 24},
        {.name = "Com Port refused",
         .offer = true,
         .incoming = {IAC, DONT, kComPort},
         .option = kComPort},
        {.name = "Com Port accepted",
         .offer = true,
         .incoming = {IAC, DO, kComPort},
         .option = kComPort,
         .local = OptionState::Yes},
        {.name = "Com Port asked for before our offer",
         .incoming = {IAC, DO, kComPort},
         .answer = {IAC, WILL, kComPort},
         .option = kComPort,
         .local = OptionState::Yes},
        {.name = "binary refused both ways",
         .offer = true,
         .incoming = {IAC, DONT, kBinary, IAC, WONT, kBinary},
         .option = kBinary},
        {.name = "binary turned off after it was on",
         .offer = true,
         .incoming = {IAC, DO, kBinary, IAC, WILL, kBinary, IAC, DONT, kBinary, IAC, WONT, kBinary},
         .answer = {IAC, WONT, kBinary, IAC, DONT, kBinary},
         .option = kBinary},
        {.name = "repeated DO answered once",
         .incoming = {IAC, DO, kSga, IAC, DO, kSga, IAC, DO, kSga},
         .answer = {IAC, WILL, kSga},
         .option = kSga,
         .local = OptionState::Yes},
        {.name = "remote echo refused",
         .incoming = {IAC, WILL, kEcho},
         .answer = {IAC, DONT, kEcho},
         .option = kEcho},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telnet::Session s = Started(c.offer);
        const TelnetRun run = Feed(s, c.incoming, 1);
        EXPECT_FALSE(run.failed);
        EXPECT_EQ(run.sent, c.answer);
        EXPECT_EQ(s.local(c.option), c.local);
        EXPECT_EQ(s.remote(c.option), c.remote);
        EXPECT_EQ(FeedEverySplit(c.incoming, c.offer).sent, c.answer);
    }
}

TEST(TelnetNegotiation, AFloodOfRequestsWaitsForRoomInsteadOfDroppingAnswers) {
    Bytes flood;
    Bytes want;
    for (int i = 0; i < 200; ++i) {
        flood.insert(flood.end(), {IAC, DO, 24, 0x41});
        want.insert(want.end(), {IAC, WONT, 24});
    }
    telnet::Session s;
    s.Start(false);
    const TelnetRun run = Feed(s, flood, flood.size());
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.sent, want);
    EXPECT_EQ(run.data, Bytes(200, 0x41));
}

// --- Com Port ----------------------------------------------------------------

TEST(TelnetComPort, Requests) {
    struct Case {
        ComPort command;
        std::uint32_t value;
        Bytes wire;
    };
    const Case cases[] = {
        {ComPort::SetBaudRate, 115200, {IAC, SB, kComPort, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}},
        {ComPort::SetBaudRate, 9600, {IAC, SB, kComPort, 1, 0x00, 0x00, 0x25, 0x80, IAC, SE}},
        {ComPort::SetBaudRate,
         0xFF00FFFF,
         {IAC, SB, kComPort, 1, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}},
        {ComPort::SetDataSize, 8, {IAC, SB, kComPort, 2, 8, IAC, SE}},
        {ComPort::SetParity, telnet::kParityNone, {IAC, SB, kComPort, 3, 1, IAC, SE}},
        {ComPort::SetStopSize, telnet::kStopSizeOne, {IAC, SB, kComPort, 4, 1, IAC, SE}},
        {ComPort::PurgeData, telnet::kPurgeReceiveBuffer, {IAC, SB, kComPort, 12, 1, IAC, SE}},
        {ComPort::FlowControlSuspend, 0, {IAC, SB, kComPort, 8, IAC, SE}},
        {ComPort::Signature, 0, {IAC, SB, kComPort, 0, IAC, SE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        EXPECT_EQ(View(telnet::ComPortRequest(c.command, c.value)), c.wire);
    }
    EXPECT_EQ(View(telnet::Negotiation(WILL, kComPort)), (Bytes{IAC, WILL, kComPort}));
}

TEST(TelnetComPort, AnswersAreRecordedUntilTheNextRequest) {
    // ser2net's answers to the four settings, a line-state notice and a
    // signature between them, then frame bytes.
    const Bytes stream = Cat({{IAC, SB, kComPort, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE},
                              {IAC, SB, kComPort, 107, 0x00, IAC, SE},
                              {IAC, SB, kComPort, 102, 8, IAC, SE},
                              {IAC, SB, kComPort, 100, 's', 'e', 'r', '2', 'n', 'e', 't', ' ', 'v',
                               '4', '.', '3', IAC, SE},
                              {IAC, SB, kComPort, 103, 1, IAC, SE},
                              {IAC, SB, kComPort, 104, 1, IAC, SE},
                              {0xAA, 0x03, 0x00, 0x00, 0x55}});
    telnet::Session s = Started(true);
    for (auto [c, v] : {std::pair{ComPort::SetBaudRate, 115200u},
                        {ComPort::SetDataSize, 8u},
                        {ComPort::SetParity, 1u},
                        {ComPort::SetStopSize, 1u}})
        ASSERT_TRUE(s.Request(c, v));
    EXPECT_FALSE(s.Answered(ComPort::SetBaudRate));
    const TelnetRun run = Feed(s, stream, 3);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.data, (Bytes{0xAA, 0x03, 0x00, 0x00, 0x55}));
    std::uint32_t v = 0;
    EXPECT_TRUE(s.Answered(ComPort::SetBaudRate, &v));
    EXPECT_EQ(v, 115200u);
    EXPECT_TRUE(s.Answered(ComPort::SetDataSize, &v));
    EXPECT_EQ(v, 8u);
    EXPECT_TRUE(s.Answered(ComPort::SetParity, &v));
    EXPECT_TRUE(s.Answered(ComPort::SetStopSize, &v));
    EXPECT_TRUE(s.Answered(ComPort::NotifyModemState, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(s.Answered(ComPort::Signature));
    // A new request forgets the old answer.
    ASSERT_TRUE(s.Request(ComPort::SetBaudRate, 9600));
    EXPECT_FALSE(s.Answered(ComPort::SetBaudRate));
    // The same stream split at every point gives the same data.
    EXPECT_EQ(FeedEverySplit(stream, true).data, run.data);
}

// Server commands outside the answer table (100 + the 13 commands) are not
// answers: the first one past it, and the last byte value, change nothing.
TEST(TelnetComPort, ServerCommandsPastTheAnswerTableAreIgnored) {
    for (std::uint8_t command : {std::uint8_t{113}, std::uint8_t{0xFE}}) {
        SCOPED_TRACE(int(command));
        telnet::Session s = Started(true);
        ASSERT_TRUE(s.Request(ComPort::SetBaudRate, 115200));
        ASSERT_TRUE(s.Request(ComPort::PurgeData, telnet::kPurgeReceiveBuffer));
        const Bytes answered{IAC, SB, kComPort, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE};
        const Bytes past{IAC, SB, kComPort, command, 0x00, IAC, SE};
        const TelnetRun run = Feed(s, Cat({answered, past}), 64);
        EXPECT_FALSE(run.failed);
        std::uint32_t v = 0;
        EXPECT_TRUE(s.Answered(ComPort::SetBaudRate, &v));
        EXPECT_EQ(v, 115200u);
        EXPECT_FALSE(s.Answered(ComPort::PurgeData));
        EXPECT_EQ(s.purgesDue(), 1u);
    }
}

TEST(TelnetComPort, RequestsWaitForRoom) {
    telnet::Session s;
    s.Start(false);
    int queued = 0;
    while (s.Request(ComPort::SetBaudRate, 0xFFFFFFFF)) ++queued;
    EXPECT_GT(queued, 0);
    EXPECT_LE(s.pending().size(), telnet::Session::kPendingSize);
    s.Sent(s.pending().size());
    EXPECT_TRUE(s.Request(ComPort::SetBaudRate, 9600));
}

TEST(TelnetComPort, DataBeforeThePurgeAnswerIsStale) {
    const Bytes purged{IAC, SB, kComPort, 112, 1, IAC, SE};
    // A report still in flight (its FF escape doubled once more on the wire).
    const Bytes stale{0xAA, 0x05, 0x10, 0x01, 0xFF, 0xFF, 0x55};
    const Bytes staleWire = Encode(stale);
    const Bytes answer{0xAA, 0x03, 0x01, 0x00, 0x55};
    const Bytes stream = Cat({staleWire, purged, answer});
    auto purge = [](telnet::Session& s) {
        ASSERT_TRUE(s.Request(ComPort::PurgeData, telnet::kPurgeReceiveBuffer));
    };
    TelnetRun run = FeedEverySplit(stream, true, purge);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.data, answer);
    // Two purges: everything up to the second answer goes.
    auto twice = [](telnet::Session& s) {
        ASSERT_TRUE(s.Request(ComPort::PurgeData, telnet::kPurgeReceiveBuffer));
        ASSERT_TRUE(s.Request(ComPort::PurgeData, telnet::kPurgeReceiveBuffer));
    };
    EXPECT_EQ(FeedEverySplit(Cat({staleWire, purged, staleWire, purged, answer}), true, twice).data,
              answer);
    // A server known not to answer purges: nothing is held back.
    auto unanswered = [](telnet::Session& s) {
        s.SetPurgeAnswered(false);
        ASSERT_TRUE(s.Request(ComPort::PurgeData, telnet::kPurgeReceiveBuffer));
    };
    EXPECT_EQ(FeedEverySplit(Cat({staleWire, answer}), true, unanswered).data,
              Cat({stale, answer}));
    // Learnt only after a purge went out: that one drops nothing either.
    auto learntLate = [](telnet::Session& s) {
        ASSERT_TRUE(s.Request(ComPort::PurgeData, telnet::kPurgeReceiveBuffer));
        s.SetPurgeAnswered(false);
    };
    EXPECT_EQ(FeedEverySplit(Cat({staleWire, answer}), true, learntLate).data,
              Cat({stale, answer}));
}

// --- malformed streams ---------------------------------------------------------

TEST(TelnetMalformed, FailsForGoodWithAReason) {
    struct Case {
        const char* name;
        Bytes stream;
    };
    Bytes endless{IAC, SB, 24};
    endless.insert(endless.end(), telnet::kMaxSubnegotiation + 1, 0x41);
    Bytes endlessComPort{IAC, SB, kComPort, 101};
    endlessComPort.insert(endlessComPort.end(), 2 * telnet::kMaxSubnegotiation, IAC);
    const Case cases[] = {
        {"no option", {0x01, IAC, SB, IAC, SE, 0x02}},
        {"stray IAC inside", {0x01, IAC, SB, 24, 0x00, IAC, 0x41, IAC, SE, 0x02}},
        {"nested SB", {IAC, SB, 24, IAC, SB, 24, IAC, SE, IAC, SE}},
        {"empty Com Port subnegotiation", {IAC, SB, kComPort, IAC, SE}},
        {"baud rate answer of two bytes", {IAC, SB, kComPort, 101, 0x25, 0x80, IAC, SE}},
        {"data size answer of no byte", {IAC, SB, kComPort, 102, IAC, SE}},
        {"endless subnegotiation", endless},
        {"endless run of doubled IACs", endlessComPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telnet::Session s = Started(true);
        const TelnetRun run = Feed(s, c.stream, 5);
        EXPECT_TRUE(run.failed);
        ASSERT_NE(run.failure, nullptr);
        EXPECT_NE(std::string(run.failure), "");
        EXPECT_TRUE(s.failed());
        // Nothing after the fault reaches the receiver, now or later.
        EXPECT_LE(run.data.size(), 1u);
        std::uint8_t more[3] = {0x01, 0x02, 0x03};
        const auto d = s.Decode(more, sizeof more, more);
        EXPECT_EQ(d.status, telnet::DecodeStatus::Failure);
        EXPECT_EQ(d.produced, 0u);
    }
}

TEST(TelnetMalformed, LongSubnegotiationsWithinTheBoundAreConsumed) {
    // A terminal-type request, a long one of an option we never asked for,
    // and a long signature, around frame bytes.
    const Bytes stream = Cat({{0xAA, IAC, SB, 24, 1, IAC, SE, 0x02, IAC, SB, 24},
                              Bytes(2 * (telnet::kMaxSubnegotiation - 1), IAC),
                              {IAC, SE, IAC, SB, kComPort, 100},
                              Bytes(telnet::kMaxSubnegotiation - 1, 'x'),
                              {IAC, SE, 0x55}});
    for (std::size_t piece : {1u, 2u, 3u, 1000u, 5000u}) {
        telnet::Session s;
        s.Start(false);
        const TelnetRun run = Feed(s, stream, piece);
        EXPECT_FALSE(run.failed) << run.failure;
        EXPECT_EQ(run.data, (Bytes{0xAA, 0x02, 0x55}));
    }
}

}  // namespace
}  // namespace uhftest
