// Select filters on the test double: how a record is packed into the add
// request, the requests of delete, query and choose, the status out byte of
// all five operations on every kind of answer, and how a record frame is
// taken apart (only bytes the frame carries; the trailing byte located by
// record byte 1).
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "fake_link.h"
#include "module.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

// Bit 7 of a frame code marks the CRC form, so it is ORed onto the plain code: 0x3A becomes 0xBA.
// XOR with it switches an answer to the form the request did not use.
constexpr std::uint8_t kCrc = 0x80;
// The status out byte when the library has no usable answer: no port, a failed write or read, no
// frame, a frame without a status byte, or a record frame too short to unpack.
constexpr std::uint8_t kNoStatus = 0xFF;

// The four codes are neighbours, which the answer table relies on: flipping bit 0 of one gives
// another valid command, such as 0x3B for 0x3A, so a wrong echo is still a well-formed code.
constexpr std::uint8_t kAdd = 0x38;
constexpr std::uint8_t kDelete = 0x39;
constexpr std::uint8_t kGet = 0x3A;
constexpr std::uint8_t kChoose = 0x3B;

// 5 leading + 2 pointer + 1 bit count + 32 mask + 1 trailing bytes make 41, so the struct has no
// padding. The tests that compare whole records as bytes, or write them by offset, depend on that.
static_assert(sizeof(SelectRecord) == 41);

// A record with a distinct value in every byte; leading, mask and trailing
// bytes include values that need escapes on the wire.
SelectRecord SampleRecord(std::uint8_t pointer0, std::uint8_t pointer1, std::uint8_t bits) {
    SelectRecord r;
    const std::uint8_t leading[5] = {0x11, 0xAA, 0x33, 0x55, 0x44};
    std::memcpy(r.leading, leading, 5);
    r.pointer[0] = pointer0;
    r.pointer[1] = pointer1;
    r.maskBits = bits;
    // The mask counts up from 0xA0, so mask[10] is 0xAA, the frame's start byte. Any case that
    // sends 11 or more mask bytes therefore exercises escaping.
    for (std::size_t i = 0; i < 32; ++i) r.mask[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The last mask byte goes out only for 249 bits or more, so a count rounded down to 31 bytes
    // would miss this value.
    r.mask[31] = 0xFF;
    r.trailing = 0xFE;
    return r;
}

// A test that loops over cases calls ResetLibrary and then Connect on every pass. The reset also
// drops the port, so a request made without a new Connect fails.
class SelectTest : public FakeLinkTest {};

// --- packing ------------------------------------------------------------------

struct PackCase {
    const char* name;
    std::uint8_t pointer0;
    // Set to a recognisable 0x99 in the one-byte pointer cases, where it must not reach the wire.
    std::uint8_t pointer1;
    std::uint8_t bits;
    // 1 when bit 7 of pointer0 is set, otherwise 0. The counts here are written out by hand, so
    // the test does not repeat the library's own arithmetic.
    std::size_t p;  // pointer bytes beyond the first
    std::size_t m;  // mask bytes
};

// The rows sit on the edges of two rules. Bit 7 of the first pointer byte says a second one
// follows, so 128 is 81 00, and the mask takes the bit count divided by 8, rounded up: 8 bits take
// 1 byte, 9 take 2 and 255 take 32. Packed lengths run from 8 to the full 41 bytes.
constexpr PackCase kPackCases[] = {
    {"one-byte pointer, no mask", 0x20, 0x99, 0, 0, 0},
    {"one-byte pointer 0x7F, second byte not sent", 0x7F, 0x99, 8, 0, 1},
    {"1 bit", 0x20, 0x99, 1, 0, 1},
    {"8 bits", 0x00, 0x99, 8, 0, 1},
    {"9 bits", 0x20, 0x99, 9, 0, 2},
    {"96 bits", 0x20, 0x99, 96, 0, 12},
    {"255 bits", 0x20, 0x99, 255, 0, 32},
    {"two-byte pointer 128, 96 bits", 0x81, 0x00, 96, 1, 12},
    {"two-byte pointer, no mask", 0x80, 0x55, 0, 1, 0},
    {"two-byte pointer, 1 bit", 0xFF, 0x7F, 1, 1, 1},
    {"two-byte pointer, 255 bits", 0x83, 0x7F, 255, 1, 32},
};

// Builds the expected payload field by field, then sends the same record in plain and CRC mode.
// Each request is compared twice: unescaped against RawFrame, and as it stands on the wire against
// WireFrame.
TEST_F(SelectTest, AddPacksTheRecordByPointerAndMaskLength) {
    for (const PackCase& c : kPackCases) {
        const SelectRecord r = SampleRecord(c.pointer0, c.pointer1, c.bits);
        Bytes packed(r.leading, r.leading + 5);
        packed.push_back(c.pointer0);
        if (c.p) packed.push_back(c.pointer1);
        packed.push_back(c.bits);
        packed.insert(packed.end(), r.mask, r.mask + c.m);
        packed.push_back(r.trailing);
        // Checks the table row itself. The 8 fixed bytes are five leading bytes, the first pointer
        // byte, the bit count and the trailing byte.
        ASSERT_EQ(packed.size(), 8 + c.p + c.m);

        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect(crc);
            const std::uint8_t code = kAdd | (crc ? kCrc : 0);
            // The answer is set up before the call because UHFAddSelect sends its request and
            // waits for the answer in one go.
            Reply(code, {0x00});
            // The second element stands behind the out byte. If it loses its canary, the call
            // wrote more than the one status byte it owns.
            std::uint8_t status[2] = {kCanary, kCanary};
            ASSERT_EQ(UHFAddSelect(&r, status), 1);
            EXPECT_EQ(status[0], 0x00);
            EXPECT_EQ(status[1], kCanary);

            const Bytes frame = WrittenFrame();
            EXPECT_EQ(frame, RawFrame(code, packed));
            EXPECT_EQ(Written(), WireFrame(code, packed));
            // Stops the test before frame[1] is read from a frame that was not written.
            ASSERT_GE(frame.size(), 3u);
            // The length byte counts itself, the code, the payload and any CRC, but not the start
            // and end bytes. With a two-byte pointer and 255 bits in CRC form it is 12 + 1 + 32 =
            // 45, and the frame is 47 bytes long.
            EXPECT_EQ(frame[1], (crc ? 12 : 10) + c.p + c.m);
            EXPECT_EQ(frame.size(), (crc ? 14 : 12) + c.p + c.m);
        }
    }
}

TEST_F(SelectTest, ShortestRecordGoesOutAsTwelveBytes) {
    // Starting from the canary record leaves pointer[1] and the whole mask at the canary value, so
    // any of them sent by mistake would show up in the written bytes.
    SelectRecord r = CanaryRecord();
    const std::uint8_t leading[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    std::memcpy(r.leading, leading, 5);
    r.pointer[0] = 0x20;
    // No mask bits means no mask bytes at all: the trailing byte follows the bit count directly.
    r.maskBits = 0;
    r.trailing = 0x06;
    Connect();
    Reply(kAdd, {0x00});
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFAddSelect(&r, &status), 1);
    // Spelled out byte by byte, so the layout is pinned without help from the frame builders used
    // by the other tests. None of the record's values needs an escape, so the wire form equals the
    // raw frame.
    EXPECT_EQ(Written(),
              (Bytes{0xAA, 0x0A, 0x38, 0x01, 0x02, 0x03, 0x04, 0x05, 0x20, 0x00, 0x06, 0x55}));
}

TEST_F(SelectTest, LengthByteInBothForms) {
    // Pointer 128 (81 00) with 96 mask bits: 5 + 2 + 1 + 12 + 1 = 21 bytes.
    const SelectRecord r = SampleRecord(0x81, 0x00, 96);
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        Reply(kAdd | (crc ? kCrc : 0), {0x00});
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFAddSelect(&r, &status), 1);
        const Bytes frame = WrittenFrame();
        ASSERT_GE(frame.size(), 2u);
        // 21 payload bytes plus the length byte and the code give 23; the two CRC bytes raise it
        // to 25.
        EXPECT_EQ(frame[1], crc ? 25 : 23);
        EXPECT_EQ(frame.size(), crc ? 27u : 25u);
    }
}

// The record holds values that need escapes as well as a two-byte pointer, so packing or escaping
// done in place would change the bytes compared here.
TEST_F(SelectTest, AddLeavesTheCallersRecordAsItWas) {
    const SelectRecord r = SampleRecord(0x81, 0x00, 96);
    const Bytes before = RecordBytes(r);
    Connect();
    Reply(kAdd, {0x00});
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFAddSelect(&r, &status), 1);
    EXPECT_EQ(RecordBytes(r), before);
}

// --- requests of delete, query and choose --------------------------------------

TEST_F(SelectTest, ArgumentBytesGoOutUnchanged) {
    struct Case {
        const char* name;
        std::uint8_t code;
        // The payload expected on the wire, in the order the call takes its parameters.
        Bytes arguments;
        std::function<std::uint8_t(std::uint8_t*)> call;
    };
    // 0xAA and 0x55 are the frame's start and end bytes and must be escaped when they appear as
    // arguments; 0x00 and 0xFF are the limits of the range. Pairing all five values gives 25
    // combinations for each operation.
    const std::uint8_t values[] = {0x00, 0x01, 0x55, 0xAA, 0xFF};
    for (std::uint8_t a : values) {
        for (std::uint8_t b : values) {
            const Case cases[] = {
                {"delete", kDelete, {a}, [a](std::uint8_t* s) { return UHFDeleteSelect(a, s); }},
                {"get", kGet, {a, b}, [a, b](std::uint8_t* s) { return UHFGetSelect(a, b, s); }},
                {"choose",
                 kChoose,
                 {a, b},
                 [a, b](std::uint8_t* s) { return UHFChooseSelect(a, b, s); }},
            };
            for (const Case& c : cases) {
                for (bool crc : {false, true}) {
                    SCOPED_TRACE(testing::Message() << c.name << " " << int(a) << " " << int(b)
                                                    << (crc ? " crc" : ""));
                    ResetLibrary();
                    Connect(crc);
                    std::uint8_t status = kCanary;
                    // No answer is set up, so the result is of no interest here. The request must
                    // have gone out whole before the call gives up.
                    c.call(&status);
                    const std::uint8_t code = c.code | (crc ? kCrc : 0);
                    EXPECT_EQ(WrittenFrame(), RawFrame(code, c.arguments));
                    EXPECT_EQ(Written(), WireFrame(code, c.arguments));
                }
            }
        }
    }
}

// Literal frames for one request of each kind. No answers are set up, and status is passed only
// because the calls need somewhere to store it.
TEST_F(SelectTest, WorkedRequestFrames) {
    std::uint8_t status = kCanary;
    Connect();
    UHFDeleteSelect(0x07, &status);
    EXPECT_EQ(Written(), (Bytes{0xAA, 0x03, 0x39, 0x07, 0x55}));
    // Written() collects the bytes of every request since the last reset, so it has to be emptied
    // before the next frame can be compared alone.
    ForgetWritten();
    UHFGetSelect(0x01, 0x02, &status);
    EXPECT_EQ(Written(), (Bytes{0xAA, 0x04, 0x3A, 0x01, 0x02, 0x55}));
    ForgetWritten();
    UHFChooseSelect(0x03, 0x04, &status);
    EXPECT_EQ(Written(), (Bytes{0xAA, 0x04, 0x3B, 0x03, 0x04, 0x55}));

    // The CRC form: seven and eight bytes, the CRC over length, code and
    // arguments.
    ResetLibrary();
    Connect(true);
    UHFDeleteSelect(0x07, &status);
    Bytes f = WrittenFrame();
    ASSERT_EQ(f.size(), 7u);
    // Only the part before the CRC is given literally: length 5 counts itself, the code, one
    // argument and two CRC bytes, and 0x39 with bit 7 set is 0xB9. The CRC is covered by the
    // comparison with RawFrame that follows.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0xAA, 0x05, 0xB9, 0x07}));
    EXPECT_EQ(f, RawFrame(0xB9, {0x07}));
    ForgetWritten();
    UHFGetSelect(0x01, 0x02, &status);
    f = WrittenFrame();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0xAA, 0x06, 0xBA, 0x01, 0x02}));
    EXPECT_EQ(f, RawFrame(0xBA, {0x01, 0x02}));
    ForgetWritten();
    UHFChooseSelect(0x03, 0x04, &status);
    f = WrittenFrame();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f, RawFrame(0xBB, {0x03, 0x04}));
}

// --- the status out byte of all five operations ---------------------------------

// The worked record frame of a collected record: one-byte pointer 0x05, 16
// mask bits, trailing byte 0x99, record byte 1 = 10 = the packed length.
const Bytes kWorkedRecord{0x00, 0x0A, 0x01, 0x02, 0x03, 0x05, 0x10, 0xAB, 0xCD, 0x99};

// How the answer's code relates to the request's: equal, with bit 7 flipped (the other frame
// form), or with bit 0 flipped (another command).
enum class Echo { Same, CrcBitFlipped, Other };

// Picks the kind of answer or link failure. Only Answer and NoStatus put bytes on the link; the
// other three leave the answer empty.
enum class What {
    Answer,      // a frame with a code and a status byte
    NoStatus,    // a frame that ends after its code
    NoFrame,     // nothing arrives
    WriteFails,  // the request cannot be written
    ReadFails,   // every read fails
};

struct Scenario {
    const char* name;
    What what;
    Echo echo;
    // The status byte the answer carries. It is used only for Answer, so its value in the other
    // rows has no effect.
    std::uint8_t status;
    std::uint8_t result;
    // The value expected in the out byte, kept apart from the result because a failed call can
    // still report a status: a refusal with 0x83 returns 0 and stores 0x83.
    std::uint8_t out;
};

// One operation with its own answer table. The default member values let the entries name just the
// fields that differ.
struct OutByteOp {
    const char* name = "";
    std::uint8_t code = 0;
    // Set for an operation that sends no request. Its frame must already be waiting when it is
    // called, and it has no row for a failing write.
    bool receiveOnly = false;
    // A common signature for all five operations. Only the collecting call uses the record; the
    // others ignore it.
    std::function<std::uint8_t(std::uint8_t* status, SelectRecord* record)> call;
    std::vector<Scenario> scenarios;
};

// Kept at namespace scope so that the add entry's lambda can use it without a capture and it
// outlives the table holding that lambda.
const SelectRecord kAddRecord = SampleRecord(0x20, 0x00, 16);

// The tables differ in two ways. Add takes a status only from a frame that echoes its exact code,
// CRC bit included, while delete, query and choose store the status of any frame but succeed only
// on an exact echo. Success is status 0 everywhere except for the query, where it is status 1.
// Collecting accepts its code in either form and ignores the status of any other code.
const std::vector<OutByteOp>& OutByteOps() {
    using W = What;
    using E = Echo;
    // Delete and choose share their table: the zero rule, and the status of
    // any frame, whatever its code.
    const std::vector<Scenario> zeroRule = {
        {"success", W::Answer, E::Same, 0x00, 1, 0x00},
        {"refused 0x83", W::Answer, E::Same, 0x83, 0, 0x83},
        {"refused 0x01", W::Answer, E::Same, 0x01, 0, 0x01},
        {"CRC bit differs, status 0", W::Answer, E::CrcBitFlipped, 0x00, 0, 0x00},
        {"other code, status 0", W::Answer, E::Other, 0x00, 0, 0x00},
        {"other code, status 0x42", W::Answer, E::Other, 0x42, 0, 0x42},
        {"no status byte", W::NoStatus, E::Same, 0, 0, kNoStatus},
        {"no frame", W::NoFrame, E::Same, 0, 0, kNoStatus},
        {"write fails", W::WriteFails, E::Same, 0x00, 0, kNoStatus},
        {"read fails", W::ReadFails, E::Same, 0x00, 0, kNoStatus},
    };
    // Built on the first call and shared by the tests that walk it; the callers get a reference to
    // this one object.
    static const std::vector<OutByteOp> ops = {
        {.name = "UHFAddSelect",
         .code = kAdd,
         .call = [](std::uint8_t* s, SelectRecord*) { return UHFAddSelect(&kAddRecord, s); },
         .scenarios =
             {
                 {"success", W::Answer, E::Same, 0x00, 1, 0x00},
                 {"refused 0x83", W::Answer, E::Same, 0x83, 0, 0x83},
                 {"refused 0x01", W::Answer, E::Same, 0x01, 0, 0x01},
                 {"CRC bit differs", W::Answer, E::CrcBitFlipped, 0x00, 0, kNoStatus},
                 {"other code, status 0", W::Answer, E::Other, 0x00, 0, kNoStatus},
                 {"other code, status 0x83", W::Answer, E::Other, 0x83, 0, kNoStatus},
                 {"no status byte", W::NoStatus, E::Same, 0, 0, kNoStatus},
                 {"no frame", W::NoFrame, E::Same, 0, 0, kNoStatus},
                 {"write fails", W::WriteFails, E::Same, 0x00, 0, kNoStatus},
                 {"read fails", W::ReadFails, E::Same, 0x00, 0, kNoStatus},
             }},
        {.name = "UHFDeleteSelect",
         .code = kDelete,
         .call = [](std::uint8_t* s, SelectRecord*) { return UHFDeleteSelect(0x01, s); },
         .scenarios = zeroRule},
        {.name = "UHFGetSelect",
         .code = kGet,
         .call = [](std::uint8_t* s, SelectRecord*) { return UHFGetSelect(0x00, 0x00, s); },
         .scenarios =
             {
                 {"success", W::Answer, E::Same, 0x01, 1, 0x01},
                 {"status 0", W::Answer, E::Same, 0x00, 0, 0x00},
                 {"refused 0x81", W::Answer, E::Same, 0x81, 0, 0x81},
                 {"CRC bit differs, status 1", W::Answer, E::CrcBitFlipped, 0x01, 0, 0x01},
                 {"other code, status 1", W::Answer, E::Other, 0x01, 0, 0x01},
                 {"other code, status 0x42", W::Answer, E::Other, 0x42, 0, 0x42},
                 {"no status byte", W::NoStatus, E::Same, 0, 0, kNoStatus},
                 {"no frame", W::NoFrame, E::Same, 0, 0, kNoStatus},
                 {"write fails", W::WriteFails, E::Same, 0x01, 0, kNoStatus},
                 {"read fails", W::ReadFails, E::Same, 0x01, 0, kNoStatus},
             }},
        {.name = "UHFChooseSelect",
         .code = kChoose,
         .call = [](std::uint8_t* s, SelectRecord*) { return UHFChooseSelect(0x01, 0x01, s); },
         .scenarios = zeroRule},
        {.name = "UHFGetSelectReceived",
         .code = kGet,
         .receiveOnly = true,
         .call = [](std::uint8_t* s, SelectRecord* r) { return UHFGetSelectReceived(s, r); },
         .scenarios =
             {
                 {"success", W::Answer, E::Same, 0x00, 1, 0x00},
                 // Record frames come in either form whatever the CRC mode.
                 {"CRC bit differs", W::Answer, E::CrcBitFlipped, 0x00, 1, 0x00},
                 {"status 1", W::Answer, E::Same, 0x01, 0, 0x01},
                 {"status 0x81", W::Answer, E::Same, 0x81, 0, 0x81},
                 {"other code (0x3B), status 0", W::Answer, E::Other, 0x00, 0, kNoStatus},
                 {"no status byte", W::NoStatus, E::Same, 0, 0, kNoStatus},
                 {"no frame", W::NoFrame, E::Same, 0, 0, kNoStatus},
                 {"read fails", W::ReadFails, E::Same, 0x00, 0, kNoStatus},
             }},
    };
    return ops;
}

// Each row runs in both link modes. The row is turned into one answer or one link failure, and
// then the result, the out byte and, for the collecting call, the record and the absence of any
// request are checked.
TEST_F(SelectTest, StatusOutByteTable) {
    for (const OutByteOp& op : OutByteOps()) {
        for (const Scenario& sc : op.scenarios) {
            for (bool crc : {false, true}) {
                SCOPED_TRACE(std::string(op.name) + ": " + sc.name + (crc ? " (crc)" : " (plain)"));
                ResetLibrary();
                Connect(crc);
                std::uint8_t code = op.code | (crc ? kCrc : 0);
                // Applied to the code that already fits the link mode, so the flip works both
                // ways: 0x3A becomes 0xBA in plain mode and 0xBA becomes 0x3A in CRC mode.
                if (sc.echo == Echo::CrcBitFlipped) code ^= kCrc;
                if (sc.echo == Echo::Other) code ^= 0x01;
                // A record frame needs a complete record behind its status, or it would be refused
                // for its length before the status rules came into play.
                const Bytes data = op.receiveOnly ? kWorkedRecord : Bytes{};
                Bytes wire;
                if (sc.what == What::Answer) wire = WireFrame(code, Payload(sc.status, data));
                if (sc.what == What::NoStatus) wire = WireFrame(code, {});
                // Failures begin at the present count, after Connect has done its own traffic, so
                // the connection stands and the operation under test is the first to fail.
                if (sc.what == What::WriteFails) fake::Get().failWritesFrom = fake::Get().writes;
                if (sc.what == What::ReadFails) fake::Get().failReadsFrom = fake::Get().reads;
                if (!wire.empty()) {
                    // The collecting call sends nothing, so its frame has to be in place
                    // beforehand. For the others the answer must be tied to the request, because a
                    // request throws away what arrived before it.
                    if (op.receiveOnly)
                        Arrive(wire);
                    else
                        ReplyWire(wire);
                }

                std::uint8_t status[2] = {kCanary, kCanary};
                SelectRecord record = CanaryRecord();
                EXPECT_EQ(op.call(status, &record), sc.result);
                EXPECT_EQ(status[0], sc.out);
                EXPECT_EQ(status[1], kCanary);
                // A failed collection must leave the caller's record untouched. The contents after
                // a success are checked by the unpacking tests.
                if (op.receiveOnly && sc.result == 0) {
                    EXPECT_EQ(RecordBytes(record), RecordBytes(CanaryRecord()));
                }
                if (op.receiveOnly) {
                    EXPECT_TRUE(Written().empty());
                }
            }
        }
    }
}

// ResetLibrary without Connect leaves no port open. Each operation must then fail at once, write
// nothing, and still set the status byte so that the caller does not read an old value.
TEST_F(SelectTest, WithoutAPortEveryOperationFailsWithNoStatus) {
    for (const OutByteOp& op : OutByteOps()) {
        SCOPED_TRACE(op.name);
        ResetLibrary();
        std::uint8_t status = kCanary;
        SelectRecord record = CanaryRecord();
        EXPECT_EQ(op.call(&status, &record), 0);
        EXPECT_EQ(status, kNoStatus);
        EXPECT_EQ(RecordBytes(record), RecordBytes(CanaryRecord()));
        EXPECT_TRUE(Written().empty());
    }
}

// --- collecting record frames --------------------------------------------------

// The record a collection should leave: the canary record with `bytes`
// written at their offsets.
SelectRecord Expected(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    SelectRecord r = CanaryRecord();
    // Writing by byte offset works because the struct is 41 bytes without padding: pointer at 5,
    // bit count at 7, mask at 8, trailing byte at 40. Offsets are not checked and must stay below
    // 41.
    auto* p = reinterpret_cast<std::uint8_t*>(&r);
    for (const auto& [at, value] : bytes) p[at] = value;
    return r;
}

struct Collected {
    std::uint8_t result;
    std::uint8_t status;
    SelectRecord record;
};

Collected Collect() {
    // The out byte and the record start as canaries, so a test can tell what the call wrote from
    // what it left alone.
    Collected c{0xEE, kCanary, CanaryRecord()};
    c.result = UHFGetSelectReceived(&c.status, &c.record);
    return c;
}

// With a one-byte pointer the fields after it move up by one when unpacked: the bit count at data
// index 6 lands at offset 7, and the mask at 7 and 8 lands at 8 and 9. Offset 6 is not listed
// because pointer[1] is not in the frame and keeps its canary.
TEST_F(SelectTest, WorkedRecordIsUnpacked) {
    const SelectRecord want = Expected({{0, 0x00},
                                        {1, 0x0A},
                                        {2, 0x01},
                                        {3, 0x02},
                                        {4, 0x03},
                                        {5, 0x05},
                                        {7, 0x10},
                                        {8, 0xAB},
                                        {9, 0xCD},
                                        {40, 0x99}});
    struct Form {
        const char* name = "";
        // The link mode is set independently of the frame's code, since a record frame is accepted
        // in either form under either mode.
        bool crcMode = false;
        std::uint8_t code = 0;
        bool longLength = false;
    } const forms[] = {
        {.name = "plain", .code = 0x3A},
        {.name = "crc", .crcMode = true, .code = 0xBA},
        {.name = "crc frame in plain mode", .code = 0xBA},
        {.name = "plain frame in crc mode", .crcMode = true, .code = 0x3A},
        // Every field lies one byte later, the trailing byte included.
        {.name = "two-byte length field", .code = 0x3A, .longLength = true},
        {.name = "two-byte length field, crc", .crcMode = true, .code = 0xBA, .longLength = true},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        ResetLibrary();
        Connect(f.crcMode);
        Arrive(WireFrame(f.code, Payload(0x00, kWorkedRecord), f.longLength));
        const Collected c = Collect();
        EXPECT_EQ(c.result, 1);
        EXPECT_EQ(c.status, 0x00);
        EXPECT_EQ(RecordBytes(c.record), RecordBytes(want));
    }
}

// The trailing byte is found by adding record byte 1 to the position of the status byte, which is
// index 3 with a one-byte length field. For the worked record 3 + 10 = 13, where 0x99 stands. The
// location is taken from byte 1 alone, even if it points at something other than the record's last
// byte.
TEST_F(SelectTest, TrailingByteIsLocatedByRecordByteOne) {
    struct Case {
        const char* name = "";
        std::uint8_t byte1 = 0;
        bool crc = false;
        // The frame byte the trailing byte comes from (frame index byte1 + 3).
        std::size_t frameIndex = 0;
    } const cases[] = {
        {.name = "packed length", .byte1 = 0x0A, .frameIndex = 13},
        {.name = "packed length, crc", .byte1 = 0x0A, .crc = true, .frameIndex = 13},
        // One past the packed record: the stored end byte, or the CRC's
        // high byte.
        {.name = "0x0B: end byte", .byte1 = 0x0B, .frameIndex = 14},
        {.name = "0x0B: CRC high byte", .byte1 = 0x0B, .crc = true, .frameIndex = 14},
        {.name = "0: the status byte", .byte1 = 0x00, .frameIndex = 3},
        {.name = "5: a leading byte", .byte1 = 0x05, .frameIndex = 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        // Plain mode serves the CRC rows as well, because a record frame carries its own form in
        // its code.
        Connect();
        Bytes data = kWorkedRecord;
        data[1] = c.byte1;
        const std::uint8_t code = c.crc ? 0xBA : 0x3A;
        const Bytes raw = RawFrame(code, Payload(0x00, data));
        // Each position must lie inside the frame, or raw could not supply the expected value.
        // Positions beyond it have tests of their own.
        ASSERT_LT(c.frameIndex, raw.size());
        Arrive(uhfsim::Stuff(raw));
        const Collected got = Collect();
        ASSERT_EQ(got.result, 1);
        EXPECT_EQ(got.record.leading[1], c.byte1);
        // Compared with the raw frame rather than a literal, so the CRC row needs no precomputed
        // value.
        EXPECT_EQ(got.record.trailing, raw[c.frameIndex]);
    }
    // The plain frame of 0x0B: its end byte.
    ResetLibrary();
    Connect();
    Bytes data = kWorkedRecord;
    data[1] = 0x0B;
    Arrive(WireFrame(0x3A, Payload(0x00, data)));
    EXPECT_EQ(Collect().record.trailing, 0x55);
}

TEST_F(SelectTest, TrailingBytePastTheFrameComesFromTheClearedBuffer) {
    Connect();
    // A long frame first fills the receive buffer well past where a short
    // record frame ends; it is refused for its status.
    Arrive(WireFrame(0x3A, Payload(0x01, Bytes(400, 0xEE))));
    // Takes the long frame off the link. The 0xEE bytes it leaves behind would appear as trailing
    // bytes below if the buffer were not cleared for the next frame.
    Collected c = Collect();
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.status, 0x01);
    // These values point at indexes 35, 131 and 258. All lie past the short frame's end at index
    // 14 but within the stretch the long frame had filled. The library is not reset between
    // passes, since that could hide stale bytes.
    for (std::uint8_t byte1 : {0x20, 0x80, 0xFF}) {
        SCOPED_TRACE(int(byte1));
        Bytes data = kWorkedRecord;
        data[1] = byte1;
        Arrive(WireFrame(0x3A, Payload(0x00, data)));
        c = Collect();
        ASSERT_EQ(c.result, 1);
        EXPECT_EQ(c.record.trailing, 0x00);
    }
}

// The farthest the trailing byte can lie: 255 positions after a status byte
// that the two-byte length field puts at position 4.
TEST_F(SelectTest, TrailingByteAtTheFarthestPositionReadsAsCleared) {
    Connect();
    // The 400 bytes of 0xEE reach well beyond index 259, the position tested here, so a stale byte
    // there would be seen.
    Arrive(WireFrame(0x3A, Payload(0x01, Bytes(400, 0xEE))));
    ASSERT_EQ(Collect().result, 0);
    Bytes data = kWorkedRecord;
    data[1] = 0xFF;
    // The last argument forces the two-byte length field. It moves the status to index 4, and 4 +
    // 255 = 259.
    Arrive(WireFrame(0x3A, Payload(0x00, data), true));
    const Collected c = Collect();
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.record.trailing, 0x00);
}

TEST_F(SelectTest, LengthByteOfEightIsRefusedWithTheStatus) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        // Plain: length 8 leaves five data bytes; CRC form: three.
        const Bytes data(kWorkedRecord.begin(), kWorkedRecord.begin() + (crc ? 3 : 5));
        const Bytes raw = RawFrame(crc ? 0xBA : 0x3A, Payload(0x00, data));
        // Length 8 is the largest value still refused. Plain: length, code, status and five data
        // bytes; the CRC form spends two of these on the CRC.
        ASSERT_EQ(raw[1], 8);
        Arrive(uhfsim::Stuff(raw));
        const Collected c = Collect();
        EXPECT_EQ(c.result, 0);
        // The frame's status is stored before the length test refuses it, so a status of 0 can
        // come with a result of 0. A caller has to go by the result.
        EXPECT_EQ(c.status, 0x00);
        EXPECT_EQ(RecordBytes(c.record), RecordBytes(CanaryRecord()));
    }
}

// With the two-byte length field frame byte 1 has bit 7 set and passes the
// length-byte test; a frame too short for a record is then unusable.
TEST_F(SelectTest, TwoByteLengthFieldPassesTheLengthByteTest) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        // Status and a single data byte, far less than a record, sent with the two-byte length
        // field.
        const Bytes raw = RawFrame(crc ? 0xBA : 0x3A, Payload(0x00, {0x00}), true);
        ASSERT_EQ(raw[1], 0x80);
        // The low length byte would be refused if it stood in frame byte 1. The frame gets further
        // only because of the form of its length field.
        ASSERT_LE(raw[2], 8);
        Arrive(uhfsim::Stuff(raw));
        const Collected c = Collect();
        EXPECT_EQ(c.result, 0);
        // Differs from the one-byte length case: this frame passes the length test and fails while
        // being unpacked, so its status 0 is replaced by 0xFF.
        EXPECT_EQ(c.status, kNoStatus);
        EXPECT_EQ(RecordBytes(c.record), RecordBytes(CanaryRecord()));
    }
}

TEST_F(SelectTest, FrameTooShortForItsRecordIsRefused) {
    struct Case {
        const char* name;
        Bytes data;
    } const cases[] = {
        {"leading bytes and pointer only", {0x00, 0x0A, 0x01, 0x02, 0x03, 0x05}},
        {"two-byte pointer cut after its first byte", {0x00, 0x0A, 0x01, 0x02, 0x03, 0x81}},
        {"two-byte pointer, no bit count", {0x00, 0x0A, 0x01, 0x02, 0x03, 0x81, 0x00}},
        {"no mask byte of two", {0x00, 0x0A, 0x01, 0x02, 0x03, 0x05, 0x10}},
        {"one mask byte of two", {0x00, 0x0A, 0x01, 0x02, 0x03, 0x05, 0x10, 0xAB}},
        {"31 mask bytes of 32",
         [] {
             // A count of 0xFF bits needs 32 mask bytes, but only 31 follow. Record byte 1 is
             // 0x29, or 41, the struct's full size, so the refusal comes from the missing mask
             // byte.
             Bytes d{0x00, 0x29, 0x01, 0x02, 0x03, 0x05, 0xFF};
             d.resize(d.size() + 31, 0x77);
             return d;
         }()},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect(crc);
            const Bytes raw = RawFrame(crc ? 0xBA : 0x3A, Payload(0x00, c.data));
            // In the CRC form the CRC bytes would stand where record bytes
            // are missing; they must not be taken for them.
            ASSERT_GE(raw[1], 9);
            Arrive(uhfsim::Stuff(raw));
            const Collected got = Collect();
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.status, kNoStatus);
            // Nothing may be unpacked piecemeal: the leading bytes are present in each of these
            // frames, yet the record must stay as it was.
            EXPECT_EQ(RecordBytes(got.record), RecordBytes(CanaryRecord()));
        }
    }
}

TEST_F(SelectTest, FrameEndingWithItsMaskIsAccepted) {
    // The trailing byte need not be in the frame: it is taken from where
    // record byte 1 points.
    Connect();
    // The worked record without its last byte. Its mask now ends at frame index 12.
    const Bytes data{0x00, 0x0A, 0x01, 0x02, 0x03, 0x05, 0x10, 0xAB, 0xCD};
    Arrive(WireFrame(0x3A, Payload(0x00, data)));
    const Collected c = Collect();
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.record.trailing, 0x55);  // frame index 13: the end byte
    EXPECT_EQ(c.record.mask[1], 0xCD);
}

// What AddSelect sends comes back unchanged when the module lists it with
// record byte 1 holding the packed length; bytes the packed form does not
// carry stay as they were.
TEST_F(SelectTest, PackedRecordsUnpackToTheSameBytes) {
    for (const PackCase& pc : kPackCases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(pc.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect(crc);
            SelectRecord sent = SampleRecord(pc.pointer0, pc.pointer1, pc.bits);
            // The sample's own value, 0xAA, would point far past the frame when the record comes
            // back. The packed length, 8 to 41 here, points at the real trailing byte.
            sent.leading[1] = static_cast<std::uint8_t>(8 + pc.p + pc.m);
            const std::uint8_t code = kAdd | (crc ? kCrc : 0);
            Reply(code, {0x00});
            std::uint8_t status = kCanary;
            ASSERT_EQ(UHFAddSelect(&sent, &status), 1);
            const Bytes frame = WrittenFrame();
            // Cuts off the end byte and, in CRC form, the two CRC bytes before it.
            const std::size_t payloadEnd = frame.size() - (crc ? 3 : 1);
            // The payload starts behind the start byte, the length and the code. Index 3 holds for
            // every row because the longest frame's length still fits a single byte.
            const Bytes packed(frame.begin() + 3, frame.begin() + payloadEnd);

            Arrive(WireFrame(kGet | (crc ? kCrc : 0), Payload(0x00, packed)));
            const Collected got = Collect();
            ASSERT_EQ(got.result, 1);
            EXPECT_EQ(got.status, 0x00);
            // Only the bytes that were sent are copied over the canary. pointer[1] of a one-byte
            // pointer and the mask past its used bytes must keep the canary value, even though the
            // sent record had other data there.
            SelectRecord want = CanaryRecord();
            std::memcpy(want.leading, sent.leading, 5);
            want.pointer[0] = sent.pointer[0];
            if (pc.p) want.pointer[1] = sent.pointer[1];
            want.maskBits = sent.maskBits;
            std::memcpy(want.mask, sent.mask, pc.m);
            want.trailing = sent.trailing;
            EXPECT_EQ(RecordBytes(got.record), RecordBytes(want));
        }
    }
}

TEST_F(SelectTest, QueryThenCollectEveryRecordInOrder) {
    Connect();
    // The second record contains 0xAA, 0x55 and 0xFF so that it also tests escaping in a frame
    // that follows another in the same burst.
    const Bytes second{0x01, 0x0A, 0x01, 0x02, 0x03, 0x05, 0x10, 0xAA, 0x55, 0xFF};
    // The acknowledgement and both record frames arrive as one run of bytes. UHFGetSelect must
    // read just the first frame and leave the rest for the collecting calls.
    Bytes burst = WireFrame(kGet, {0x01});
    for (const Bytes& r : {kWorkedRecord, second}) {
        const Bytes f = WireFrame(kGet, Payload(0x00, r));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ReplyWire(burst);
    std::uint8_t status = kCanary;
    // For the query, status 1 is the success value.
    ASSERT_EQ(UHFGetSelect(0x00, 0x00, &status), 1);
    EXPECT_EQ(status, 0x01);

    Collected c = Collect();
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.record.leading[0], 0x00);
    EXPECT_EQ(c.record.trailing, 0x99);
    c = Collect();
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.record.leading[0], 0x01);
    // Stuffed bytes arrive unstuffed.
    EXPECT_EQ(c.record.mask[0], 0xAA);
    EXPECT_EQ(c.record.mask[1], 0x55);
    EXPECT_EQ(c.record.trailing, 0xFF);
    // With both records taken, another collection finds no frame. Calling until the result is 0 is
    // thus how a caller learns that the list has ended.
    c = Collect();
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.status, kNoStatus);
    EXPECT_EQ(RecordBytes(c.record), RecordBytes(CanaryRecord()));
}

// A new request clears frames that have not been read, so records must be collected before
// anything else is sent. The delete still sees its own answer, which Reply supplies for the
// request, while the record put there by Arrive is gone.
TEST_F(SelectTest, RequestBeforeCollectingDiscardsTheRecords) {
    Connect();
    Arrive(WireFrame(kGet, Payload(0x00, kWorkedRecord)));
    Reply(kDelete, {0x00});
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFDeleteSelect(0x00, &status), 1);
    const Collected c = Collect();
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.status, kNoStatus);
}

TEST_F(SelectTest, CorruptedRecordFrameIsNoFrame) {
    Connect(true);
    Bytes raw = RawFrame(0xBA, Payload(0x00, kWorkedRecord));
    // The byte before the end byte is the low byte of the CRC. It is changed before escaping, so
    // the frame keeps its shape and only the CRC check can reject it.
    raw[raw.size() - 2] ^= 0x01;
    Arrive(uhfsim::Stuff(raw));
    const Collected c = Collect();
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.status, kNoStatus);
    EXPECT_EQ(RecordBytes(c.record), RecordBytes(CanaryRecord()));
}

// --- the simulated module's Select table ----------------------------------------

class SimSelectTest : public ::testing::Test {
  protected:
    // Slot, byte 1, target, action, bank, then pointer, bit count, mask and
    // the trailing byte.
    static Bytes Packed(std::uint8_t slot, const Bytes& pointer, std::uint8_t bits,
                        const Bytes& mask, std::uint8_t trailing = 0x00) {
        // A valid header that tests damage by index: 2 is the target, 3 the action, 4 the bank.
        // The bit count and the mask are not matched against each other, which allows records with
        // too few or too many mask bytes.
        Bytes p{slot, 0x00, 0x04, 0x00, 0x01};
        p.insert(p.end(), pointer.begin(), pointer.end());
        p.push_back(bits);
        p.insert(p.end(), mask.begin(), mask.end());
        p.push_back(trailing);
        return p;
    }
    // Hands the request to the module as a decoded frame, without link, escaping or CRC. Bit 7 of
    // the code is the only trace of the CRC form. The returned frames are the acknowledgement and,
    // for a listing, the records after it.
    std::vector<uhfsim::Outgoing> Send(std::uint8_t code, const Bytes& payload) {
        uhfsim::Frame f;
        f.code = code;
        f.payload = payload;
        return module_.Handle(f, uhfsim::Clock::now());
    }
    // The status byte of the one answer to a request.
    std::uint8_t StatusOf(std::uint8_t code, const Bytes& payload) {
        const auto out = Send(code, payload);
        EXPECT_EQ(out.size(), 1u);
        // EXPECT does not stop the test, so the accesses below need this guard. 0xEE is none of
        // the statuses expected in these tests, so the caller's own check fails too.
        if (out.empty() || out[0].frame.payload.empty()) return 0xEE;
        EXPECT_EQ(out[0].frame.code, code);
        EXPECT_EQ(out[0].frame.payload.size(), 1u);
        return out[0].frame.payload[0];
    }
    uhfsim::SelectState& table() { return module_.state().select; }

    uhfsim::Module module_;
};

// Every refusal the module documents, and that a refused request changes
// nothing.
TEST_F(SimSelectTest, StatusBytesOfTheCommands) {
    // Slot 2 is the one record in the table, which makes slot 3 the empty slot for the delete and
    // choose cases.
    ASSERT_EQ(StatusOf(kAdd, Packed(0x02, {0x20}, 16, {0x30, 0x08})), 0x00);
    struct Case {
        const char* name;
        std::uint8_t code;
        Bytes payload;
        std::uint8_t status;
    };
    // Bit 7 of the second pointer byte announces a third, but a pointer may have only two.
    Bytes twoBytePointerNotEnded = Packed(0x03, {0x81, 0x80}, 8, {0x01});
    Bytes badTarget = Packed(0x03, {0x20}, 8, {0x01});
    badTarget[2] = 0x05;
    Bytes badAction = Packed(0x03, {0x20}, 8, {0x01});
    badAction[3] = 0x08;
    Bytes reservedBank = Packed(0x03, {0x20}, 8, {0x01});
    reservedBank[4] = 0x00;
    Bytes bankAbove3 = Packed(0x03, {0x20}, 8, {0x01});
    bankAbove3[4] = 0x04;
    Bytes oneMaskByteMissing = Packed(0x03, {0x20}, 16, {0x01});
    Bytes oneByteTooMany = Packed(0x03, {0x20}, 8, {0x01, 0x02});
    // The expected codes fall into groups: 0x81 for a payload of the wrong size, 0x82 for a field
    // value out of range, and 0x83 for an empty slot. Each add case has a single thing wrong, so
    // the status points to one check.
    const Case cases[] = {
        {"add: 7 bytes", kAdd, {0x03, 0x00, 0x04, 0x00, 0x01, 0x20, 0x00}, 0x81},
        {"add: a mask byte missing", kAdd, oneMaskByteMissing, 0x81},
        {"add: a byte too many", kAdd, oneByteTooMany, 0x81},
        {"add: slot FF", kAdd, Packed(0xFF, {0x20}, 8, {0x01}), 0x82},
        {"add: target 5", kAdd, badTarget, 0x82},
        {"add: action 8", kAdd, badAction, 0x82},
        {"add: reserved bank", kAdd, reservedBank, 0x82},
        {"add: bank 4", kAdd, bankAbove3, 0x82},
        {"add: pointer's second byte with bit 7", kAdd, twoBytePointerNotEnded, 0x82},
        {"add: trailing byte 2", kAdd, Packed(0x03, {0x20}, 8, {0x01}, 0x02), 0x82},
        {"delete: no argument", kDelete, {}, 0x81},
        {"delete: two arguments", kDelete, {0x02, 0x00}, 0x81},
        {"delete: empty slot", kDelete, {0x03}, 0x83},
        {"get: one argument", kGet, {0x00}, 0x81},
        {"choose: one argument", kChoose, {0x02}, 0x81},
        {"choose: empty slot", kChoose, {0x03, 0x01}, 0x83},
        {"choose: switch 2", kChoose, {0x02, 0x02}, 0x82},
    };
    for (const Case& c : cases) {
        for (std::uint8_t form : {0x00, 0x80}) {
            SCOPED_TRACE(std::string(c.name) + (form ? " (crc)" : " (plain)"));
            EXPECT_EQ(StatusOf(c.code | form, c.payload), c.status);
            // Looked at after every refusal, so the case that disturbed the table or the chosen
            // filter is named by the trace.
            ASSERT_EQ(table().table.size(), 1u);
            EXPECT_EQ(table().table[0].packed[0], 0x02);
            EXPECT_FALSE(table().chosen.has_value());
        }
    }
    // A full table takes no new slot but still replaces a record.
    table().capacity = 1;
    // Slot 4 would need a second entry, while slot 2 already has one and is overwritten in place.
    EXPECT_EQ(StatusOf(kAdd, Packed(0x04, {0x20}, 8, {0x01})), 0x84);
    EXPECT_EQ(StatusOf(kAdd, Packed(0x02, {0x20}, 8, {0x01})), 0x00);
    ASSERT_EQ(table().table.size(), 1u);
    // Index 6 is the bit count when the pointer has one byte. It was 16, so 8 shows that the
    // record was replaced.
    EXPECT_EQ(table().table[0].packed[6], 8);
}

// A listed record is the packed record as added, byte 1 replaced by the
// packed length, in a frame with the request's code and status 0.
TEST_F(SimSelectTest, ListingSendsOneFramePerRecordWithItsPackedLength) {
    // Added in descending slot order, so a listing in order of arrival would fail. The records
    // take 11 bytes (5 + 2 + 1 + 2 + 1) and 8 bytes.
    const Bytes first = Packed(0x07, {0x81, 0x00}, 9, {0xAB, 0x80}, 0x01);
    const Bytes second = Packed(0x01, {0x20}, 0, {});
    ASSERT_EQ(StatusOf(kAdd, first), 0x00);
    // Added through the CRC form of the code on purpose: the form of the add request must not
    // affect later listings.
    ASSERT_EQ(StatusOf(kAdd | 0x80, second), 0x00);
    for (std::uint8_t form : {0x00, 0x80}) {
        SCOPED_TRACE(form ? "crc" : "plain");
        // The arguments are the first slot and the largest number of records, where 0 sets no
        // limit.
        const auto out = Send(kGet | form, {0x00, 0x00});
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].frame.code, kGet | form);
        EXPECT_EQ(out[0].frame.payload, Bytes{0x01});
        // In slot order: 0x01 before 0x07.
        Bytes want1 = second;
        // Byte 1 was added as 0. The module fills in the packed length, which is the value the
        // library needs to find the trailing byte.
        want1[1] = 8;
        Bytes want2 = first;
        want2[1] = 11;
        EXPECT_EQ(out[1].frame.code, kGet | form);
        EXPECT_EQ(out[1].frame.payload, Payload(0x00, want1));
        EXPECT_EQ(out[2].frame.code, kGet | form);
        EXPECT_EQ(out[2].frame.payload, Payload(0x00, want2));
    }
    // From slot 2 on, at most one record; past every slot, the
    // acknowledgement alone.
    auto out = Send(kGet, {0x02, 0x01});
    ASSERT_EQ(out.size(), 2u);
    // Payload byte 0 is the status, so byte 1 is the record's slot.
    EXPECT_EQ(out[1].frame.payload[1], 0x07);
    EXPECT_EQ(Send(kGet, {0x08, 0x00}).size(), 1u);

    // Delete 0xFF empties the table and lifts the filter.
    ASSERT_EQ(StatusOf(kChoose, {0x07, 0x01}), 0x00);
    EXPECT_EQ(table().chosen, std::optional<std::size_t>(0x07));
    ASSERT_EQ(StatusOf(kDelete, {0xFF}), 0x00);
    EXPECT_TRUE(table().table.empty());
    EXPECT_FALSE(table().chosen.has_value());
    EXPECT_EQ(Send(kGet, {0x00, 0x00}).size(), 1u);
}

}  // namespace
}  // namespace uhftest
