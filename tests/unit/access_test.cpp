// Tag memory access on the test double: the twelve operations by EPC, on a
// single tag and uncounted. Requests are checked against frames built by the
// simulated module's encoder (which shares no code with the library) and
// against worked frames written out by hand; answers are scripted. Every
// out-parameter sits in a canary-filled buffer, so a byte written where it
// should not be shows.
#include "access/access.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "fake_link.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

using Outs = AccessOuts;

// The flag is ORed into a command code to ask for the CRC form, so 0x13 becomes 0x93. The answer
// has to echo the code with the same flag.
constexpr std::uint8_t kCrc = 0x80;
constexpr std::uint8_t kNone = 0xFF;  // the error-code out byte without a module code
constexpr std::uint32_t kWritePauseMs = 200;

// Arguments of one call. The password and data hold bytes that need
// escapes on the wire.
struct Args {
    Bytes password{0xAA, 0x55, 0xFF, 0x01};
    std::uint8_t bank = 3;
    std::int32_t pointer = 2;
    std::uint8_t count = 2;
    Bytes pcEpc;  // the caller's PC+EPC (by-EPC operations)
    Bytes data;   // what a write sends
    Bytes lock{0x0F, 0xAA, 0x55};

    Args() { SetPcEpc(0x30); }
    // A PC+EPC whose first byte is `first`, as long as that byte says,
    // followed by a few bytes that must not be sent.
    void SetPcEpc(std::uint8_t first) {
        // The upper five bits of the first byte count EPC words, and two more bytes hold the PC.
        // 0x30 gives 6 * 2 + 2 = 14 bytes, 0x00 gives 2, and both 0xF8 and 0xFF give 64. The four
        // extra 0xEE bytes would show up in a request that reads past the block.
        const std::size_t m = (first >> 3) * 2u + 2u;
        pcEpc.assign(m + 4, 0xEE);
        pcEpc[0] = first;
        for (std::size_t i = 1; i < m; ++i) pcEpc[i] = static_cast<std::uint8_t>(0x40 + i);
        // The last byte equals the frame's end byte, so a by-EPC request must escape it right
        // before the real end.
        pcEpc[m - 1] = 0x55;
    }
    std::size_t m() const { return (pcEpc[0] >> 3) * 2u + 2u; }
    Bytes Block() const { return Bytes(pcEpc.begin(), pcEpc.begin() + m()); }
    // Call this before a write operation, with at least count words: data is empty until then, and
    // both the library call and RequestPayload take count * 2 bytes from it. The first byte
    // becomes 0xFF so that the data, too, needs an escape.
    void SetData(std::size_t words) {
        data.resize(words * 2);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
        if (!data.empty()) data[0] = 0xFF;
    }
};

// What the request's payload begins with: kinds of head.
enum class Head { Memory, Lock, Kill };

// One operation: how to call it, what its request carries, what its answer
// carries on success and what it then writes.
struct Op {
    // The code is kept in plain form and CodeIn adds the CRC flag. The flags below drive both the
    // expected request and the expected out-parameters, so a wrong flag makes the tests expect the
    // wrong bytes.
    const char* name = "";
    std::uint8_t code = 0;
    Head head = Head::Memory;
    bool byEpc = false;      // the request ends with the caller's PC+EPC
    bool writes = false;     // the request carries 2n data bytes
    bool uncounted = false;  // word count fixed at 0, answer states its byte count
    bool reportsPcEpc = false;
    bool reportsLength = false;  // writes pcEpcLength
    std::function<std::uint8_t(const Args&, Outs&)> call;

    // Builds the expected payload from the flags alone: the password, then the part chosen by
    // head, then the caller's block for by-EPC operations. A kill has nothing between password and
    // block. A counted read at pointer 200 with a 14-byte block gives 4 + 1 + 2 + 1 + 14 = 22
    // bytes.
    Bytes RequestPayload(const Args& a) const {
        Bytes p = a.password;
        if (head == Head::Memory) {
            p.push_back(a.bank);
            const Bytes e = Ebv(a.pointer);
            p.insert(p.end(), e.begin(), e.end());
            // The uncounted reads share their codes with the counted ones; on the wire only this 0
            // sets them apart, whatever a.count holds.
            p.push_back(uncounted ? 0 : a.count);
            if (writes) p.insert(p.end(), a.data.begin(), a.data.begin() + a.count * 2);
        } else if (head == Head::Lock) {
            p.insert(p.end(), a.lock.begin(), a.lock.end());
        }
        if (byEpc) {
            const Bytes b = a.Block();
            p.insert(p.end(), b.begin(), b.end());
        }
        return p;
    }
    // True for the counted and the uncounted reads alike, since both kinds use these two codes.
    // Tests that want only the counted ones must check uncounted as well.
    bool reads() const { return code == 0x13 || code == 0x20; }
};

// The table is built once and lives to the end of the program, so tests can hold references to its
// entries. Some tests look an entry up by name and dereference the result directly, so a name
// changed here has to be changed there too.
const std::vector<Op>& Ops() {
    static const std::vector<Op> ops = {
        {.name = "UHFReadData",
         .code = 0x13,
         .head = Head::Memory,
         .byEpc = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFReadData(a.password.data(), a.bank, a.pointer, a.count, a.pcEpc.data(),
                                    o.data.data(), o.err());
             }},
        {.name = "UHFWriteData",
         .code = 0x14,
         .head = Head::Memory,
         .byEpc = true,
         .writes = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFWriteData(a.password.data(), a.bank, a.pointer, a.count, a.pcEpc.data(),
                                     a.data.data(), o.err());
             }},
        {.name = "UHFEraseData",
         .code = 0x15,
         .head = Head::Memory,
         .byEpc = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFEraseData(a.password.data(), a.bank, a.pointer, a.count, a.pcEpc.data(),
                                     o.err());
             }},
        {.name = "UHFLockMem",
         .code = 0x16,
         .head = Head::Lock,
         .byEpc = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFLockMem(a.password.data(), a.lock.data(), a.pcEpc.data(), o.err());
             }},
        {.name = "UHFKillTag",
         .code = 0x17,
         .head = Head::Kill,
         .byEpc = true,
         .call = [](const Args& a,
                    Outs& o) { return UHFKillTag(a.password.data(), a.pcEpc.data(), o.err()); }},
        {.name = "UHFReadDataSingle",
         .code = 0x20,
         .head = Head::Memory,
         .reportsPcEpc = true,
         .reportsLength = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFReadDataSingle(a.password.data(), a.bank, a.pointer, a.count,
                                          o.data.data(), o.pcEpc.data(), o.pcEpcLength.data(),
                                          o.err());
             }},
        {.name = "UHFWriteDataSingle",
         .code = 0x21,
         .head = Head::Memory,
         .writes = true,
         .reportsPcEpc = true,
         .reportsLength = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFWriteDataSingle(a.password.data(), a.bank, a.pointer, a.count,
                                           a.data.data(), o.pcEpc.data(), o.pcEpcLength.data(),
                                           o.err());
             }},
        {.name = "UHFEraseDataSingle",
         .code = 0x22,
         .head = Head::Memory,
         .reportsPcEpc = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFEraseDataSingle(a.password.data(), a.bank, a.pointer, a.count,
                                           o.pcEpc.data(), o.err());
             }},
        {.name = "UHFLockMemSingle",
         .code = 0x23,
         .head = Head::Lock,
         .reportsPcEpc = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFLockMemSingle(a.password.data(), a.lock.data(), o.pcEpc.data(), o.err());
             }},
        {.name = "UHFKillTagSingle",
         .code = 0x24,
         .head = Head::Kill,
         .reportsPcEpc = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFKillTagSingle(a.password.data(), o.pcEpc.data(), o.err());
             }},
        {.name = "UHFReadDataNoCnt",
         .code = 0x13,
         .head = Head::Memory,
         .byEpc = true,
         .uncounted = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFReadDataNoCnt(a.password.data(), a.bank, a.pointer, a.pcEpc.data(),
                                         o.dataCount.data(), o.data.data(), o.err());
             }},
        {.name = "UHFReadDataSingleNoCnt",
         .code = 0x20,
         .head = Head::Memory,
         .uncounted = true,
         .reportsPcEpc = true,
         .reportsLength = true,
         .call =
             [](const Args& a, Outs& o) {
                 return UHFReadDataSingleNoCnt(a.password.data(), a.bank, a.pointer,
                                               o.dataCount.data(), o.data.data(), o.pcEpc.data(),
                                               o.pcEpcLength.data(), o.err());
             }},
    };
    return ops;
}

// A reported PC+EPC, different from the caller's.
Bytes Reported(std::uint8_t first = 0x30) {
    // The bytes count up from 0x10, while the caller's own block counts up from 0x40. An operation
    // that handed back the block it was given, and not the one in the answer, would be noticed.
    Bytes b((first >> 3) * 2u + 2u);
    b[0] = first;
    for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x10 + i);
    return b;
}

// Answer data of a success, and what the operation then writes.
struct Success {
    // The answer is what follows the status byte. The other members are the expected contents of
    // the out-parameters, and an empty one means that the operation leaves that buffer alone.
    Bytes answer;
    Bytes data, pcEpc, pcEpcLength, dataCount;
};

// With count 2 the words are 60 61 62 63. A counted read answers just these; an uncounted one puts
// 00 04 before them, and that pair is also what dataCount receives. The reported block comes last.
Success SuccessFor(const Op& op, const Args& a) {
    Success s;
    Bytes words(a.count * 2u);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(0x60 + i);
    const Bytes block = Reported();
    if (op.uncounted) {
        // The high byte is fixed at 0, so an uncounted operation must be given at most 127 words
        // here.
        s.dataCount = {0x00, static_cast<std::uint8_t>(words.size())};
        s.answer = Cat({s.dataCount, words});
        s.data = words;
    } else if (op.reads()) {
        s.answer = words;
        s.data = words;
    }
    if (op.reportsPcEpc) {
        s.answer = Cat({s.answer, block});
        s.pcEpc = block;
        // Only some of the operations that report a block have a length parameter. For the others
        // the caller has to work the length out from the block's first byte.
        if (op.reportsLength) s.pcEpcLength = {static_cast<std::uint8_t>(block.size())};
    }
    return s;
}

void ExpectSuccess(const Outs& o, const Success& s) {
    ExpectHolds(o.data, s.data, "data");
    ExpectHolds(o.pcEpc, s.pcEpc, "pcEpc");
    ExpectHolds(o.pcEpcLength, s.pcEpcLength, "pcEpcLength");
    ExpectHolds(o.dataCount, s.dataCount, "dataCount");
    // Success writes the error-code byte as well, with 0xFF, so it cannot be told from a failure
    // without a module code by that byte alone. The return value decides.
    ExpectHolds(o.errorCode, {kNone}, "errorCode");
}

// Counts the pauses recorded since the event list was last cleared, so a test that wants those of
// a single call must clear the list just before it.
std::size_t Sleeps(std::uint32_t* total = nullptr) {
    std::size_t n = 0;
    std::uint32_t ms = 0;
    for (const auto& e : fake::Get().events)
        if (e.kind == fake::EventKind::Sleep) {
            ++n;
            ms += e.value;
        }
    if (total) *total = ms;
    return n;
}

class AccessTest : public FakeLinkTest {
  protected:
    // The code byte in the current form.
    static std::uint8_t CodeIn(const Op& op, bool crc) { return crc ? op.code | kCrc : op.code; }
    // Switches the CRC mode on or off, then connects in that form.
    void ConnectInForm(bool crc) {
        // The mode is set in both directions because the tests run the plain and the CRC form in
        // one body. They close the port at the end of each pass, so the next one connects afresh
        // in its own form.
        if (crc)
            UHFFlagCrcOn();
        else
            UHFFlafCrcOff();
        Connect(crc);
    }
    // UHFWriteDataSingle on the scripted answer: refused, and nothing
    // written but the error-code byte, FF.
    static void ExpectWriteSingleRefused() {
        // The caller must connect and script the answer first. A scripted answer that were
        // accepted would fail here twice, on the return value and on the untouched buffers.
        Args a;
        a.SetData(a.count);
        Outs o;
        EXPECT_EQ(UHFWriteDataSingle(a.password.data(), 3, 0, 2, a.data.data(), o.pcEpc.data(),
                                     o.pcEpcLength.data(), o.err()),
                  0);
        ExpectFailed(o, kNone);
    }
};

// --- EncodeEbvPointer --------------------------------------------------------

TEST(EncodeEbvPointer, OneByteBelow128TwoBytesUpTo16383) {
    struct Case {
        std::uint32_t address;
        Bytes bytes;
    };
    // The two-byte form holds seven bits in each byte, with the top bit set in the first. 200 is 1
    // * 128 + 72, hence 81 48, and 16383 is 127 * 128 + 127, hence FF 7F. The pairs 127 and 128,
    // and 255 and 256, sit on either side of a carry.
    const Case cases[] = {
        {0, {0x00}},          {1, {0x01}},           {127, {0x7F}},         {128, {0x81, 0x00}},
        {129, {0x81, 0x01}},  {200, {0x81, 0x48}},   {255, {0x81, 0x7F}},   {256, {0x82, 0x00}},
        {8191, {0xBF, 0x7F}}, {16256, {0xFF, 0x00}}, {16383, {0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The buffer is one byte longer than the longest form, so a write past the second byte
        // would overwrite a canary.
        std::uint8_t out[3] = {kCanary, kCanary, kCanary};
        uhf::access::EncodeEbvPointer(c.address, out);
        Bytes want = c.bytes;
        want.resize(3, kCanary);  // the second byte only for the two-byte form
        EXPECT_EQ(Bytes(out, out + 3), want);
    }
}

// --- requests ------------------------------------------------------------------

// Every operation, both forms, the pointer forms and PC+EPC lengths: the
// request is the frame of its code and payload, stuffed on the wire.
TEST_F(AccessTest, RequestsCarryPasswordBankPointerCountDataAndPcEpc) {
    // 127 and 128 are the last one-byte and the first two-byte pointer, and 16383 is the largest.
    // The first bytes stand for blocks of 2, 14, 32, 64 and 64 bytes; 0xFF shows that the low
    // three bits do not affect the length.
    const std::int32_t pointers[] = {0, 127, 128, 200, 16383};
    const std::uint8_t firsts[] = {0x00, 0x30, 0x78, 0xF8, 0xFF};
    for (bool crc : {false, true}) {
        ConnectInForm(crc);
        for (const Op& op : Ops()) {
            for (std::int32_t pointer : pointers) {
                for (std::uint8_t first : firsts) {
                    // Single-tag requests carry no PC+EPC, so further block lengths would only
                    // repeat the same frame.
                    if (!op.byEpc && first != 0x30) continue;
                    Args a;
                    a.pointer = pointer;
                    a.count = 3;
                    a.SetData(3);
                    a.SetPcEpc(first);
                    SCOPED_TRACE(std::string(op.name) + (crc ? " crc" : " plain") + " pointer " +
                                 std::to_string(pointer) + " pc " + std::to_string(first));
                    ForgetWritten();
                    Outs o;
                    // With no answer scripted the call fails, but only after the request has gone
                    // out, which is all this test needs.
                    EXPECT_EQ(op.call(a, o), 0);  // nobody answers
                    const Bytes payload = op.RequestPayload(a);
                    // The frame is compared twice, once with the escapes removed and once exactly
                    // as written. The first tells a wrong payload from wrong stuffing, which only
                    // the second would catch.
                    EXPECT_EQ(WrittenFrame(), RawFrame(CodeIn(op, crc), payload));
                    EXPECT_EQ(Written(), WireFrame(CodeIn(op, crc), payload));
                    ExpectFailed(o, kNone);
                }
            }
        }
        UHFCloseAndDisconnect();
    }
}

// Frames written out by hand.
TEST_F(AccessTest, WorkedRequestFrames) {
    Connect();
    Args a;
    a.password = {0x01, 0x02, 0x03, 0x04};
    const Bytes pw = a.password;
    Outs o;

    // UHFReadData, pointer 2, count 4, a 14-byte PC+EPC: 25 bytes.
    a.pointer = 2;
    a.count = 4;
    a.SetPcEpc(0x30);
    UHFReadData(pw.data(), 3, 2, 4, a.pcEpc.data(), o.data.data(), o.err());
    // The length value counts itself, the code and the payload, but not the start and end bytes: 4
    // + 3 + 14 is 21, plus 2 is 23, or 0x17. With the two outer bytes the frame has 25.
    EXPECT_EQ(WrittenFrame(), Cat({{0xAA, 0x17, 0x13}, pw, {0x03, 0x02, 0x04}, a.Block(), {0x55}}));
    EXPECT_EQ(WrittenFrame().size(), 25u);

    ForgetWritten();
    UHFKillTagSingle(pw.data(), o.pcEpc.data(), o.err());
    EXPECT_EQ(Written(), Cat({{0xAA, 0x06, 0x24}, pw, {0x55}}));

    ForgetWritten();
    const std::uint8_t lock[3] = {0x0A, 0x0B, 0x0C};
    UHFLockMemSingle(pw.data(), lock, o.pcEpc.data(), o.err());
    EXPECT_EQ(Written(), Cat({{0xAA, 0x09, 0x23}, pw, {0x0A, 0x0B, 0x0C, 0x55}}));

    ForgetWritten();
    UHFReadDataSingle(pw.data(), 2, 200, 6, o.data.data(), o.pcEpc.data(), o.pcEpcLength.data(),
                      o.err());
    // Pointer 200 takes two bytes, so the payload has 4 + 1 + 2 + 1 = 8 bytes and the length value
    // is 0x0A.
    EXPECT_EQ(Written(), Cat({{0xAA, 0x0A, 0x20}, pw, {0x02, 0x81, 0x48, 0x06, 0x55}}));

    ForgetWritten();
    UHFReadDataSingleNoCnt(pw.data(), 3, 0, o.dataCount.data(), o.data.data(), o.pcEpc.data(),
                           o.pcEpcLength.data(), o.err());
    // The uncounted read has no count argument, so the 00 before the end byte is added by the
    // library.
    EXPECT_EQ(Written(), Cat({{0xAA, 0x09, 0x20}, pw, {0x03, 0x00, 0x00, 0x55}}));

    ForgetWritten();
    UHFReadDataSingleNoCnt(pw.data(), 3, 200, o.dataCount.data(), o.data.data(), o.pcEpc.data(),
                           o.pcEpcLength.data(), o.err());
    EXPECT_EQ(Written(), Cat({{0xAA, 0x0A, 0x20}, pw, {0x03, 0x81, 0x48, 0x00, 0x55}}));

    // Pointer 16383: its first byte FF is stuffed.
    ForgetWritten();
    UHFEraseDataSingle(pw.data(), 1, 16383, 1, o.pcEpc.data(), o.err());
    // The length value is still 0x0A: it counts the frame before stuffing, so the doubled FF is
    // not included.
    EXPECT_EQ(Written(), Cat({{0xAA, 0x0A, 0x22}, pw, {0x01, 0xFF, 0xFF, 0x7F, 0x01, 0x55}}));
    ExpectFailed(o, kNone);
}

TEST_F(AccessTest, WorkedRequestFramesInCrcForm) {
    Connect(true);
    const Bytes pw{0x01, 0x02, 0x03, 0x04};
    Outs o;
    UHFKillTagSingle(pw.data(), o.pcEpc.data(), o.err());
    // The CRC's two bytes count towards the length value: 4 for the password, 2 for length and
    // code and 2 for the CRC make 8.
    Bytes frame = Cat({{0xAA, 0x08, 0xA4}, pw});
    std::uint8_t crc[2];
    // The CRC covers the length byte up to the last payload byte; the start byte is skipped.
    uhf::link::FrameCrc16(frame.data() + 1, static_cast<std::uint32_t>(frame.size() - 1), crc);
    frame = Cat({frame, {crc[0], crc[1], 0x55}});
    EXPECT_EQ(WrittenFrame(), frame);
    EXPECT_EQ(frame.size(), 10u);
    // And the CRC agrees with the simulated module's own.
    EXPECT_EQ(frame, RawFrame(0xA4, pw));

    ForgetWritten();
    Args a;
    UHFReadData(pw.data(), 3, 2, 4, a.pcEpc.data(), o.data.data(), o.err());
    // The same request takes 25 bytes in plain form. The two CRC bytes make it 27 and raise the
    // length value from 0x17 to 0x19.
    EXPECT_EQ(WrittenFrame().size(), 27u);
    EXPECT_EQ(WrittenFrame()[1], 0x19);
    EXPECT_EQ(WrittenFrame()[2], 0x93);
}

// --- the tag-error rule ---------------------------------------------------------

// Every operation, both forms: status 0x00 and 0x01 succeed and write
// exactly their bytes; 0x81 and 0x83 report the module's error code;
// 0x80, 0x82 and a wrong echo fail with 0xFF; nothing else is written on
// any failure.
TEST_F(AccessTest, TagErrorRuleForEveryOperation) {
    struct Case {
        const char* what = "";
        std::uint8_t status = 0;
        bool wrongEcho = false;
        bool success = false;
        std::uint8_t firstByte = 0;      // the byte after the status on failure
        std::uint8_t errorCode = kNone;  // what the error-code out byte then holds
    };
    // The cases fit one pattern: a clear top bit means success, the top bit together with bit 0
    // means a tag error whose code follows, and the top bit without bit 0 means a failure without
    // a code. A tag code of 0x00 must come through as it is and not turn into 0xFF.
    const Case cases[] = {
        {.what = "status 00", .status = 0x00, .success = true},
        {.what = "status 01", .status = 0x01, .success = true},
        {.what = "status 81", .status = 0x81, .firstByte = 0x04, .errorCode = 0x04},
        {.what = "status 83", .status = 0x83, .firstByte = 0x03, .errorCode = 0x03},
        {.what = "status FF", .status = 0xFF, .firstByte = 0x0F, .errorCode = 0x0F},
        {.what = "status 81, code 00", .status = 0x81, .firstByte = 0x00, .errorCode = 0x00},
        {.what = "status 80", .status = 0x80, .firstByte = 0x04},
        {.what = "status 82", .status = 0x82, .firstByte = 0x04},
        {.what = "status FE", .status = 0xFE, .firstByte = 0x04},
        {.what = "wrong echo 00", .status = 0x00, .wrongEcho = true, .firstByte = 0x04},
        {.what = "wrong echo 81", .status = 0x81, .wrongEcho = true, .firstByte = 0x04},
    };
    for (bool crc : {false, true}) {
        ConnectInForm(crc);
        for (const Op& op : Ops()) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(op.name) + (crc ? " crc " : " plain ") + c.what);
                Args a;
                a.SetData(a.count);
                const Success s = SuccessFor(op, a);
                // A failing answer still carries the complete success data behind its first byte.
                // An operation that copied fields before judging the status or the echo would
                // leave them in the canary buffers.
                Bytes payload{c.status};
                if (c.success)
                    payload = Cat({payload, s.answer});
                else
                    payload = Cat({payload, {c.firstByte}, s.answer});
                std::uint8_t echo = CodeIn(op, crc);
                // Flipping bit 0 turns 0x13 into 0x12 or 0x14 into 0x15, another code with the
                // same CRC flag, so only the code itself is wrong.
                if (c.wrongEcho) echo = static_cast<std::uint8_t>(echo ^ 0x01);
                Reply(echo, payload);
                Outs o;
                EXPECT_EQ(op.call(a, o), c.success ? 1 : 0);
                if (c.success)
                    ExpectSuccess(o, s);
                else
                    ExpectFailed(o, c.errorCode);
            }
        }
        UHFCloseAndDisconnect();
    }
}

// In CRC mode an answer that echoes the plain code fails, and so does one
// in CRC form to a plain request.
TEST_F(AccessTest, EchoMustCarryTheRequestsCrcFlag) {
    for (bool crc : {false, true}) {
        ConnectInForm(crc);
        for (const Op& op : Ops()) {
            SCOPED_TRACE(std::string(op.name) + (crc ? " crc" : " plain"));
            Args a;
            a.SetData(a.count);
            // The answer is a full success in every respect but the flag: a request 0x13 gets 0x93
            // back, and a request 0x93 gets 0x13. Nothing else can be the reason for the failure.
            Reply(static_cast<std::uint8_t>(CodeIn(op, crc) ^ kCrc),
                  Cat({{0x00}, SuccessFor(op, a).answer}));
            Outs o;
            EXPECT_EQ(op.call(a, o), 0);
            ExpectFailed(o, kNone);
        }
        UHFCloseAndDisconnect();
    }
}

// A tag error whose answer ends at the status byte has no code to report.
TEST_F(AccessTest, TagErrorWithoutItsCodeReportsFF) {
    Connect();
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        Args a;
        a.SetData(a.count);
        // The status alone announces a tag error, but the byte that would name it is absent. The
        // out byte must then be 0xFF and not something taken from past the payload.
        Reply(op.code, {0x81});
        Outs o;
        EXPECT_EQ(op.call(a, o), 0);
        ExpectFailed(o, kNone);
    }
}

// Without a port, and when the request cannot be written or no answer
// comes, every operation fails with 0xFF.
TEST_F(AccessTest, NoPortNoAnswerOrFailedWriteReportFF) {
    // This loop has to run before Connect, since it checks that the operations fail on their own
    // when there is no port.
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        Args a;
        a.SetData(a.count);
        Outs o;
        EXPECT_EQ(op.call(a, o), 0);  // not connected
        ExpectFailed(o, kNone);
        EXPECT_TRUE(Written().empty());
    }
    Connect();
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        Args a;
        a.SetData(a.count);
        Outs o;
        EXPECT_EQ(op.call(a, o), 0);  // nobody answers
        ExpectFailed(o, kNone);
    }
    // From here on each write fails, and this stays in force, so the loop comes last. A valid
    // answer is scripted each time to show that a failed write ends the call whatever might be
    // waiting to be read.
    fake::Get().failWritesFrom = fake::Get().writes;
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        Args a;
        a.SetData(a.count);
        Reply(op.code, Cat({{0x00}, SuccessFor(op, a).answer}));
        Outs o;
        EXPECT_EQ(op.call(a, o), 0);
        ExpectFailed(o, kNone);
    }
    // The event list is not cleared anywhere in this test, so the check covers all three loops,
    // UHFWriteData included.
    EXPECT_EQ(Sleeps(), 0u);
}

// Answers the receiver cannot take: every operation fails with 0xFF, writes
// nothing else, and UHFWriteData makes no pause.
TEST_F(AccessTest, BrokenAnswersReportFFAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(const Op&, const Bytes& answer)> script;
    };
    const Case cases[] = {
        {"CRC changed",
         [](const Op& op, const Bytes& answer) {
             Bytes raw = RawFrame(op.code | kCrc, answer);
             // The byte before the end byte is the second half of the CRC. It is changed before
             // stuffing, so the escapes stay right and the frame is sound but for its checksum.
             raw[raw.size() - 2] ^= 0x01;
             fake::ReplyAfterTransmit(uhfsim::Stuff(raw));
         }},
        {"after the deadline",
         [](const Op& op, const Bytes& answer) {
             fake::ReplyAfterTransmit(WireFrame(op.code | kCrc, answer), 600);
         }},
        {"a read fails within the answer",
         [](const Op& op, const Bytes& answer) {
             fake::ReplyAfterTransmit(WireFrame(op.code | kCrc, answer));
             // The failing read is counted from the reads made so far, because connecting may
             // already have used some.
             fake::Get().failReadAt = {fake::Get().reads + 3};
         }},
        {"end byte missing",
         [](const Op& op, const Bytes& answer) {
             Bytes wire = WireFrame(op.code | kCrc, answer);
             // The end byte is replaced, not dropped, so the receiver gets as many bytes as it
             // would for a good answer and must notice the wrong last one.
             wire.back() = 0x00;
             fake::ReplyAfterTransmit(wire);
         }},
    };
    for (const Case& c : cases) {
        for (const Op& op : Ops()) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            // Starting over each time keeps what is left of a late or broken answer, and an
            // injected read failure, from reaching the next operation.
            ResetLibrary();
            UHFFlagCrcOn();
            Connect(true);
            Args a;
            a.SetData(a.count);
            c.script(op, Cat({{0x00}, SuccessFor(op, a).answer}));
            // Cleared after connecting and scripting, so the pauses counted below belong to the
            // call alone.
            fake::Get().events.clear();
            Outs o;
            EXPECT_EQ(op.call(a, o), 0);
            ExpectFailed(o, kNone);
            EXPECT_EQ(Sleeps(), 0u);
        }
    }
}

// --- word count 0 ---------------------------------------------------------------

TEST_F(AccessTest, CountedReadsRefuseWordCountZeroWithoutSending) {
    Connect();
    for (const Op& op : Ops()) {
        // The uncounted reads are left out because 0 is the very count they send. It asks for the
        // rest of the bank and brings a byte count before the data, which a counted read does not
        // expect.
        if (!op.reads() || op.uncounted) continue;
        SCOPED_TRACE(op.name);
        Args a;
        a.count = 0;
        Reply(op.code, {0x00, 0x00, 0x00});
        Outs o;
        EXPECT_EQ(op.call(a, o), 0);
        ExpectFailed(o, kNone);
        // The empty output is the point of the test: a return value of 0 alone could also come
        // from an answer that was sent for and then rejected.
        EXPECT_TRUE(Written().empty());
    }
}

TEST_F(AccessTest, WritesAndErasesSendWordCountZero) {
    Connect();
    for (const Op& op : Ops()) {
        if (op.head != Head::Memory || op.reads()) continue;
        SCOPED_TRACE(op.name);
        ForgetWritten();
        Args a;
        a.count = 0;
        const Success s = SuccessFor(op, a);
        Reply(op.code, Cat({{0x00}, s.answer}));
        Outs o;
        EXPECT_EQ(op.call(a, o), 1);
        ExpectSuccess(o, s);
        const Bytes payload = op.RequestPayload(a);
        EXPECT_EQ(WrittenFrame(), RawFrame(op.code, payload));
        // Four password bytes, the bank and the one-byte pointer 2 come first, which puts the
        // count at index 6.
        EXPECT_EQ(payload[6], 0x00);  // the count, with no data after it
    }
}

// --- the pause of UHFWriteData ----------------------------------------------

TEST_F(AccessTest, WriteDataPausesAfterSuccessAndTagErrorOnly) {
    struct Case {
        const char* what;
        Bytes answer;  // empty: no answer at all
        std::uint8_t echo;
        bool pause;
    };
    // The pause follows when the module has answered this very request with success or a tag
    // error, even one cut off before its code. The echo is judged before the status: 81 04 under a
    // wrong code brings no pause. That the answer means failure is not what decides, since tag
    // errors pause and 0x80 does not.
    const Case cases[] = {
        {"success", {0x00}, 0x14, true},
        {"success 01", {0x01}, 0x14, true},
        {"tag error", {0x81, 0x04}, 0x14, true},
        {"tag error 83", {0x83, 0x03}, 0x14, true},
        {"tag error cut off before its code", {0x81}, 0x14, true},
        {"failure 80", {0x80}, 0x14, false},
        {"failure 82", {0x82, 0x04}, 0x14, false},
        {"wrong echo", {0x00}, 0x15, false},
        {"wrong echo tag error", {0x81, 0x04}, 0x94, false},
        {"no answer", {}, 0x14, false},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case counts its own pauses, so those of the case before must go first.
        fake::Get().events.clear();
        if (!c.answer.empty()) Reply(c.echo, c.answer);
        Args a;
        a.SetData(a.count);
        Outs o;
        UHFWriteData(a.password.data(), a.bank, a.pointer, a.count, a.pcEpc.data(), a.data.data(),
                     o.err());
        std::uint32_t total = 0;
        EXPECT_EQ(Sleeps(&total), c.pause ? 1u : 0u);
        EXPECT_EQ(total, c.pause ? kWritePauseMs : 0u);
        // The pause is the last thing the call does.
        if (c.pause) {
            // The pause must come after the answer has been read; a pause between request and
            // answer would leave another event at the end of the list.
            EXPECT_EQ(fake::Get().events.back().kind, fake::EventKind::Sleep);
        }
    }
}

TEST_F(AccessTest, OnlyUhfWriteDataPauses) {
    Connect();
    for (const Op& op : Ops()) {
        // The code 0x14 belongs to UHFWriteData alone. UHFWriteDataSingle uses 0x21 and is checked
        // here like the rest.
        if (op.code == 0x14) continue;
        SCOPED_TRACE(op.name);
        Args a;
        a.SetData(a.count);
        // Success and tag error are the two outcomes that make UHFWriteData pause, so these are
        // the ones worth trying on the others.
        for (const Bytes& answer : {Cat({{0x00}, SuccessFor(op, a).answer}), Bytes{0x81, 0x04}}) {
            fake::Get().events.clear();
            Reply(op.code, answer);
            Outs o;
            op.call(a, o);
            EXPECT_EQ(Sleeps(), 0u);
        }
    }
}

// --- length limits ----------------------------------------------------------------

// The write that fills the one-byte length field exactly goes out; one word
// more is refused before anything is sent (and UHFWriteData does not pause).
TEST_F(AccessTest, WritesUpToLengthValue127AndRefusesBeyond) {
    struct Case {
        const char* name = "";
        bool crc = false;
        std::int32_t pointer = 0;
        std::size_t maxWords = 0;
    };
    // The length value is the payload plus 2, or plus 4 with a CRC, and may be 127 at most. For
    // UHFWriteData at pointer 2 the fixed part is 4 + 3 + 14 + 2 = 23, which leaves 104 bytes or
    // 52 words. A two-byte pointer leaves 103, so 51 words. The single write sends no block: 127 -
    // 9 is 118, or 59 words.
    const Case cases[] = {
        {.name = "UHFWriteData", .pointer = 2, .maxWords = 52},
        {.name = "UHFWriteData", .pointer = 200, .maxWords = 51},
        {.name = "UHFWriteData", .crc = true, .pointer = 2, .maxWords = 51},
        {.name = "UHFWriteData", .crc = true, .pointer = 200, .maxWords = 50},
        {.name = "UHFWriteDataSingle", .pointer = 2, .maxWords = 59},
        {.name = "UHFWriteDataSingle", .pointer = 200, .maxWords = 58},
        {.name = "UHFWriteDataSingle", .crc = true, .pointer = 2, .maxWords = 58},
        {.name = "UHFWriteDataSingle", .crc = true, .pointer = 200, .maxWords = 57},
    };
    for (const Case& c : cases) {
        const Op& op = *std::find_if(Ops().begin(), Ops().end(),
                                     [&](const Op& o) { return std::string(o.name) == c.name; });
        ResetLibrary();
        Connect(c.crc);
        // 255 is the largest count the parameter can hold. For UHFWriteData at pointer 2 in plain
        // form it gives a length value of 510 + 23 = 533, which cut down to one byte would be 21
        // and look as if it fitted.
        for (std::size_t words : {c.maxWords, c.maxWords + 1, std::size_t{255}}) {
            SCOPED_TRACE(std::string(c.name) + (c.crc ? " crc" : " plain") + " pointer " +
                         std::to_string(c.pointer) + " words " + std::to_string(words));
            ForgetWritten();
            fake::Get().events.clear();
            Args a;
            a.pointer = c.pointer;
            a.count = static_cast<std::uint8_t>(words);
            a.SetData(words);
            const Success s = SuccessFor(op, a);
            const bool fits = words == c.maxWords;
            // An answer is scripted for the oversized writes too, so they can fail only because
            // the operation itself refuses them.
            Reply(CodeIn(op, c.crc), Cat({{0x00}, s.answer}));
            Outs o;
            EXPECT_EQ(op.call(a, o), fits ? 1 : 0);
            if (fits) {
                ExpectSuccess(o, s);
                const Bytes frame = WrittenFrame();
                // The length byte is read next, so a frame too short to have one must stop the
                // test here.
                ASSERT_GT(frame.size(), 2u);
                // A two-byte pointer leaves one byte unused: words are even.
                EXPECT_EQ(frame[1], c.pointer < 128 ? 127 : 126);
                EXPECT_EQ(frame.size(), frame[1] + 2u);
                EXPECT_EQ(frame, RawFrame(CodeIn(op, c.crc), op.RequestPayload(a)));
            } else {
                ExpectFailed(o, kNone);
                EXPECT_TRUE(Written().empty());
                EXPECT_EQ(Sleeps(), 0u);
                // A refused write never reads its answer. Left in place, that answer would be
                // taken for the reply to the next request.
                ResetLibrary();  // drop the unused answer
                Connect(c.crc);
            }
        }
    }
}

// Word pointers the pointer forms cannot carry: nothing sent, 0xFF.
TEST_F(AccessTest, PointersOutsideTheRangeAreRefusedWithoutSending) {
    Connect();
    // 16384 is 128 * 128, the first value that needs more than two groups of seven bits. The
    // negative values would turn into large numbers if they were converted to unsigned without a
    // check.
    const std::int32_t pointers[] = {-1, -128, INT32_MIN, 16384, 20000, INT32_MAX};
    for (const Op& op : Ops()) {
        // Lock and kill requests have no pointer, so there is nothing to refuse.
        if (op.head != Head::Memory) continue;
        for (std::int32_t pointer : pointers) {
            SCOPED_TRACE(std::string(op.name) + " pointer " + std::to_string(pointer));
            fake::Get().events.clear();
            Args a;
            a.pointer = pointer;
            a.SetData(a.count);
            Outs o;
            EXPECT_EQ(op.call(a, o), 0);
            ExpectFailed(o, kNone);
            EXPECT_TRUE(Written().empty());
            EXPECT_EQ(Sleeps(), 0u);
        }
    }
}

// --- answers ---------------------------------------------------------------------

TEST_F(AccessTest, ReadDataCopiesExactlyTwoNBytes) {
    Connect();
    Args a;
    a.count = 4;
    const Bytes words{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Bytes after the data belong to nobody.
    Reply(0x13, Cat({{0x00}, words, {0x99, 0x98}}));
    Outs o;
    EXPECT_EQ(UHFReadData(a.password.data(), 3, 0, 4, a.pcEpc.data(), o.data.data(), o.err()), 1);
    ExpectHolds(o.data, words, "data");
    ExpectHolds(o.errorCode, {kNone}, "errorCode");
}

// Only bytes of the received frame reach the caller.
TEST_F(AccessTest, AnswersTooShortForWhatTheyReportFail) {
    Connect();
    const Bytes block = Reported();
    struct Case {
        const char* op;
        Bytes answer;  // after the status byte 00
    };
    // Each answer ends before the fields it promises. The two-byte count 01 00 asks for 256 bytes
    // where three follow. In the last case the count 16 is met exactly by two data bytes and the
    // 14 of the block, which leaves nothing for the PC+EPC itself.
    const Case cases[] = {
        {"UHFReadData", {0x01, 0x02, 0x03}},  // count 2 wants 4 bytes
        {"UHFReadData", {}},
        {"UHFReadDataSingle", {0x01, 0x02, 0x03}},
        {"UHFReadDataSingle", {0x01, 0x02, 0x03, 0x04}},  // no PC+EPC at all
        {"UHFReadDataSingle",
         Cat({{0x01, 0x02, 0x03, 0x04}, Bytes(block.begin(), block.end() - 1)})},
        {"UHFEraseDataSingle", {}},
        {"UHFEraseDataSingle", Bytes(block.begin(), block.end() - 1)},
        {"UHFLockMemSingle", {0x30, 0x00}},
        {"UHFKillTagSingle", {0x08, 0x00, 0x01}},  // 0x08 announces 4 bytes
        {"UHFReadDataNoCnt", {}},
        {"UHFReadDataNoCnt", {0x00}},
        {"UHFReadDataNoCnt", {0x00, 0x04, 0x01, 0x02, 0x03}},
        {"UHFReadDataNoCnt", {0x01, 0x00, 0x01, 0x02, 0x03}},
        {"UHFReadDataSingleNoCnt", {0x00, 0x02, 0x01, 0x02}},  // no PC+EPC
        {"UHFReadDataSingleNoCnt", Cat({{0x00, 0x02, 0x01, 0x02}, {0x30, 0x00, 0x01}})},
        {"UHFReadDataSingleNoCnt", Cat({{0x00, 0x10, 0x01, 0x02}, block})},
    };
    for (bool crc : {false, true}) {
        ResetLibrary();
        Connect(crc);
        for (const Case& c : cases) {
            const Op& op = *std::find_if(Ops().begin(), Ops().end(),
                                         [&](const Op& o) { return std::string(o.name) == c.op; });
            SCOPED_TRACE(std::string(c.op) + (crc ? " crc " : " plain ") +
                         std::to_string(c.answer.size()));
            Args a;
            Reply(CodeIn(op, crc), Cat({{0x00}, c.answer}));
            Outs o;
            EXPECT_EQ(op.call(a, o), 0);
            // The data of some cases is complete and only the block after it is short. Even so
            // nothing may be copied, so the operation has to check all lengths before its first
            // write.
            ExpectFailed(o, kNone);
        }
    }
}

TEST_F(AccessTest, ReadDataSingleTakesThePcEpcLengthFromItsFirstByte) {
    Connect();
    // These give blocks of 2, 4, 14, 64 and 64 bytes. The byte 0x77 after the block must neither
    // be copied nor counted in the reported length.
    for (std::uint8_t first : {0x00, 0x08, 0x30, 0xF8, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(first));
        const Bytes block = Reported(first);
        const Bytes words{0x01, 0x02, 0x03, 0x04};
        Reply(0x20, Cat({{0x00}, words, block, {0x77}}));
        Outs o;
        Args a;
        EXPECT_EQ(UHFReadDataSingle(a.password.data(), 3, 0, 2, o.data.data(), o.pcEpc.data(),
                                    o.pcEpcLength.data(), o.err()),
                  1);
        ExpectHolds(o.data, words, "data");
        ExpectHolds(o.pcEpc, block, "pcEpc");
        ExpectHolds(o.pcEpcLength, {static_cast<std::uint8_t>(block.size())}, "pcEpcLength");
        ExpectHolds(o.errorCode, {kNone}, "errorCode");
    }
}

TEST_F(AccessTest, ShortSingleAnswersTakeTheLengthFromTheFirstByte) {
    Connect();
    const char* names[] = {"UHFEraseDataSingle", "UHFLockMemSingle", "UHFKillTagSingle"};
    for (const char* name : names) {
        const Op& op = *std::find_if(Ops().begin(), Ops().end(),
                                     [&](const Op& o) { return std::string(o.name) == name; });
        for (std::uint8_t first : {0x00, 0x30, 0xF8}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(first));
            const Bytes block = Reported(first);
            Reply(op.code, Cat({{0x00}, block, {0x77, 0x78}}));
            Outs o;
            Args a;
            EXPECT_EQ(op.call(a, o), 1);
            ExpectHolds(o.pcEpc, block, "pcEpc");
            // These three operations have no length parameter, so its buffer must stay as it was.
            ExpectHolds(o.pcEpcLength, {}, "pcEpcLength");
            ExpectHolds(o.errorCode, {kNone}, "errorCode");
        }
    }
}

// UHFWriteDataSingle takes the block's length from the answer's length
// value: L − 3 in plain form, L − 5 in CRC form.
TEST_F(AccessTest, WriteDataSingleTakesThePcEpcLengthFromTheLengthValue) {
    struct Case {
        bool crc = false;
        Bytes block;
    };
    // By the first-byte rule 0x30 would need 14 bytes, and this block has three. It is accepted
    // because the single write goes by the answer's length value instead.
    Bytes odd{0x30, 0x01, 0x02};  // whatever the answer carries, not the first byte's rule
    // 124 and 122 are the largest blocks a one-byte length value can report, 127 - 3 and 127 - 5.
    // An empty block is a success as well and reports the length 0.
    const Case cases[] = {{.block = Reported(0x30)},
                          {.crc = true, .block = Reported(0x30)},
                          {.block = odd},
                          {.crc = true, .block = odd},
                          {.block = Bytes(124, 0x21)},
                          {.crc = true, .block = Bytes(122, 0x21)},
                          {.block = {}},
                          {.crc = true, .block = {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.crc ? "crc " : "plain ") + std::to_string(c.block.size()));
        ResetLibrary();
        Connect(c.crc);
        Reply(c.crc ? 0xA1 : 0x21, Cat({{0x00}, c.block}));
        Args a;
        a.SetData(a.count);
        Outs o;
        EXPECT_EQ(UHFWriteDataSingle(a.password.data(), 3, 0, 2, a.data.data(), o.pcEpc.data(),
                                     o.pcEpcLength.data(), o.err()),
                  1);
        ExpectHolds(o.pcEpc, c.block, "pcEpc");
        ExpectHolds(o.pcEpcLength, {static_cast<std::uint8_t>(c.block.size())}, "pcEpcLength");
        ExpectHolds(o.errorCode, {kNone}, "errorCode");
    }
}

// Length value 17 (plain) and 19 (CRC) report 14 bytes, written out by hand.
TEST_F(AccessTest, WriteDataSingleWorkedAnswers) {
    const Bytes block = Reported(0x30);
    // 17 counts itself, the code, the status and the 14 bytes of the block. Taking off the first
    // three gives the 14 expected below.
    Bytes plain = Cat({{0xAA, 17, 0x21, 0x00}, block, {0x55}});
    Connect();
    ReplyWire(uhfsim::Stuff(plain));
    Args a;
    a.SetData(1);
    Outs o;
    EXPECT_EQ(UHFWriteDataSingle(a.password.data(), 3, 0, 1, a.data.data(), o.pcEpc.data(),
                                 o.pcEpcLength.data(), o.err()),
              1);
    ExpectHolds(o.pcEpc, block, "pcEpc");
    ExpectHolds(o.pcEpcLength, {14}, "pcEpcLength");
    // The CRC form adds two bytes to the length value, which is why 5 and not 3 must be taken off:
    // 19 - 5 is again 14.
    EXPECT_EQ(RawFrame(0xA1, Cat({{0x00}, block}))[1], 19);
}

// Answers whose length value leaves no room for a status byte.
TEST_F(AccessTest, WriteDataSingleRefusesAnswersWithoutRoomForAStatus) {
    for (bool crc : {false, true}) {
        ResetLibrary();
        Connect(crc);
        SCOPED_TRACE(crc ? "crc" : "plain");
        const std::uint8_t code = crc ? 0xA1 : 0x21;
        // Plain L = 2; CRC L = 4: the code and the CRC only.
        Bytes frame = crc ? Bytes{0xAA, 0x04, code} : Bytes{0xAA, 0x02, code};
        // The CRC is computed over the length and code bytes, so the frame is valid and only its
        // missing status can cause the refusal. Taking 3 from L = 2, or 5 from L = 4, gives -1,
        // which as an unsigned length would be huge; the check has to come before the subtraction
        // is used.
        if (crc) {
            std::uint8_t c[2];
            uhf::link::FrameCrc16(frame.data() + 1, 2, c);
            frame.insert(frame.end(), {c[0], c[1]});
        }
        frame.push_back(0x55);
        ReplyWire(uhfsim::Stuff(frame));
        ExpectWriteSingleRefused();
    }
}

// A reported block longer than a one-byte length answer can hold does not
// fit the caller's buffer: refused.
TEST_F(AccessTest, WriteDataSingleRefusesALongAnswerBeyond124Bytes) {
    Connect();
    // Code, status and 125 bytes need a length value above 127, so this answer arrives with the
    // two-byte length field.
    Reply(0x21, Cat({{0x00}, Bytes(125, 0x21)}));
    ExpectWriteSingleRefused();
}

// Answers with the two-byte length field to the counted operations: their
// fields are read one byte later, never misread.
TEST_F(AccessTest, LongFormAnswersAreReadOneByteLater) {
    for (bool crc : {false, true}) {
        ResetLibrary();
        Connect(crc);
        for (const Op& op : Ops()) {
            SCOPED_TRACE(std::string(op.name) + (crc ? " crc" : " plain"));
            Args a;
            a.SetData(a.count);
            const Success s = SuccessFor(op, a);
            // The last argument asks for the two-byte length field although these short answers
            // would fit the one-byte form, so the shift can be tested on its own.
            ReplyWire(WireFrame(CodeIn(op, crc), Cat({{0x00}, s.answer}), true));
            Outs o;
            EXPECT_EQ(op.call(a, o), 1);
            ExpectSuccess(o, s);

            // The error code must be found behind the longer field too. Read one byte too early,
            // it would be the status 0x81 and not 0x0B.
            ReplyWire(WireFrame(CodeIn(op, crc), {0x81, 0x0B}, true));
            Outs e;
            EXPECT_EQ(op.call(a, e), 0);
            ExpectFailed(e, 0x0B);
        }
    }
}

// A counted read long enough to need the two-byte length field.
TEST_F(AccessTest, LongCountedReads) {
    Connect();
    Bytes words(2 * 100);
    // Steps of 7 modulo 256 do not repeat within 200 bytes, so a shifted copy is noticed. They
    // also reach the bytes that need escapes: 73 * 7 gives FF, 134 * 7 gives AA and 195 * 7 gives
    // 55.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(i * 7);
    Reply(0x13, Cat({{0x00}, words}));
    Args a;
    Outs o;
    EXPECT_EQ(UHFReadData(a.password.data(), 3, 0, 100, a.pcEpc.data(), o.data.data(), o.err()), 1);
    ExpectHolds(o.data, words, "data");

    const Bytes block = Reported(0x30);
    // The block now starts after 200 data bytes, so the length at its first byte has to be looked
    // up far into the answer.
    Reply(0x20, Cat({{0x00}, words, block}));
    Outs s;
    EXPECT_EQ(UHFReadDataSingle(a.password.data(), 3, 0, 100, s.data.data(), s.pcEpc.data(),
                                s.pcEpcLength.data(), s.err()),
              1);
    ExpectHolds(s.data, words, "data");
    ExpectHolds(s.pcEpc, block, "pcEpc");
    ExpectHolds(s.pcEpcLength, {14}, "pcEpcLength");
}

// The PC+EPC the caller passes is read exactly as long as its first byte
// says: the bytes after it are never sent.
TEST_F(AccessTest, ByEpcRequestsSendExactlyTheCallersBlock) {
    Connect();
    for (const Op& op : Ops()) {
        if (!op.byEpc) continue;
        for (std::uint8_t first : {0x00, 0x30, 0xF8, 0xFF}) {
            SCOPED_TRACE(std::string(op.name) + " " + std::to_string(first));
            ForgetWritten();
            Args a;
            a.SetData(a.count);
            a.SetPcEpc(first);
            Outs o;
            op.call(a, o);
            const Bytes frame = WrittenFrame();
            // The comparison below steps back from the end by the block's length and one byte
            // more, which is only valid if the frame is that long.
            ASSERT_GE(frame.size(), a.m() + 1);
            // In plain form the block is the last thing before the end byte. Any of the 0xEE bytes
            // behind the caller's block would shift it and break the match.
            EXPECT_EQ(Bytes(frame.end() - 1 - static_cast<std::ptrdiff_t>(a.m()), frame.end() - 1),
                      a.Block());
            // The length value must agree as well: payload plus 2 for the length and code bytes.
            EXPECT_EQ(std::size_t{frame[1]}, op.RequestPayload(a).size() + 2);
        }
    }
}

}  // namespace
}  // namespace uhftest
