// Why a call failed, on the platform test double: one table of situations
// (what the line, the backend, the module, a tag or the caller does wrong)
// with the reason and the system error each must leave for UHFLastFailure
// and UHFLastOsError; the texts; the device-path setter's own checks.
#include "link/failure.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fake_link.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
// What a void call returns in the table.
constexpr int kVoid = -1;

// The reason a call leaves when it has not set one: every call must
// replace it.
void MakeStale() {
    // The value 99 matters as much as the reason. A row that expects the Tag reason would pass on
    // a stale entry if only the reason were compared, but it also expects system error 0 and so
    // notices a call that set nothing.
    uhf::link::CurrentFailure() = {uhf::link::Failure::Tag, 99};
}

// The next write fails (the handshake and earlier writes have happened).
void FailNextWrite() {
    // The double numbers writes from zero, so the count of writes made so far is the number of the
    // next one. This is why it has to run after the connection is made.
    fake::Get().failWritesFrom = fake::Get().writes;
}

// Scripts `wire` as the answer to the next request.
void Answer(const Bytes& wire) {
    fake::ReplyAfterTransmit(wire);
}

// A call without a result, with its arguments, as a row of the table runs it.
template <auto call, auto... arguments>
int VoidCall() {
    // The function and its arguments are template parameters, so each use, such as
    // VoidCall<SerialPortControl_Ex, 3, 2>, is a plain function without parameters that fits
    // Case::call. kVoid tells the test that there is no result to compare.
    call(arguments...);
    return kVoid;
}

int GetPower() {
    std::uint8_t power = kCanary;
    return UHFGetPower(&power);
}

int GetReceived() {
    std::int32_t length = 0;
    std::uint8_t block[UHF_PC_EPC_MAX];
    return UHFGetReceived(&length, block);
}

int ReadTwoWords(std::int32_t wordPointer = 0, std::uint8_t words = 2) {
    const std::uint8_t block[2] = {0x00, 0x00};
    // Room for the largest count that the one-byte words argument can hold, 255 words of two
    // bytes, so no row can ask for more than fits.
    std::uint8_t data[2 * 255];
    std::uint8_t errorCode = kCanary;
    return UHFReadData(kZero, UHF_BANK_USER, wordPointer, words, block, data, &errorCode);
}

// This takes no arguments and is the call under test in the rows about connecting. The fixture's
// own Connect(bool), which prepares a connection beforehand, is a different function.
int Connect() {
    std::uint8_t status = kCanary;
    return UHFOpenAndConnect(UHF_BAUD_115200, &status);
}

// The test uses a row in a fixed order: connect if asked, run the script, plant the stale reason,
// make the call. Fields left out keep their defaults, so a row without failure and osError expects
// success and no system error.
struct Case {
    const char* name = "";
    bool connected = false;  // connected (plain form, or CRC form with `crc`) first
    bool crc = false;
    std::function<void()> script = [] {};  // what the double does
    // It has no usable default: running an empty std::function throws, so a new row must set it.
    std::function<int()> call;             // one exported call; its result, or kVoid
    std::int32_t failure = UHF_OK;
    std::int32_t osError = 0;
};

const Case kCases[] = {
    // No port, and the port itself.
    {.name = "request without a port", .call = GetPower, .failure = UHF_FAILURE_NOT_CONNECTED},
    {.name = "receive-only call without a port",
     .call = GetReceived,
     .failure = UHF_FAILURE_NOT_CONNECTED},
    {.name = "no such port",
     .script = [] { fake::Get().serialDevice.clear(); },
     .call = Connect,
     .failure = UHF_FAILURE_DEVICE,
     .osError = ENOENT},
    {.name = "port not permitted",
     .script =
         [] {
             // With the device cleared the open fails. The row above shows that this gives ENOENT
             // by default, and openErrno replaces that value, so the two rows prove the system
             // error is passed on and not fixed.
             fake::Get().serialDevice.clear();
             fake::Get().openErrno = EACCES;
         },
     .call = Connect,
     .failure = UHF_FAILURE_DEVICE,
     .osError = EACCES},
    {.name = "baud index outside the table",
     .call =
         [] {
             // Index 4 is the first one past the four baud rates. The refusal is the library's
             // own, so the system error stays 0.
             std::uint8_t status = kCanary;
             return UHFOpenAndConnect(4, &status);
         },
     .failure = UHF_FAILURE_REFUSED},
    {.name = "connect while connected",
     .connected = true,
     .call = Connect,
     .failure = UHF_FAILURE_REFUSED},
    {.name = "handshake unanswered", .call = Connect, .failure = UHF_FAILURE_NO_ANSWER},
    {.name = "handshake refused",
     .script = [] { Answer(WireFrame(0x00, {0x01})); },
     .call = Connect,
     .failure = UHF_FAILURE_STATUS},
    {.name = "line settings refused, handshake unanswered",
     .script = [] { fake::Get().lineSettingsErrno = EINVAL; },
     .call = Connect,
     .failure = UHF_FAILURE_DEVICE,
     .osError = EINVAL},
    {.name = "line settings refused, the module answers all the same",
     .script =
         [] {
             // Refused line settings do not end the connect; the handshake decides. If the module
             // answers, the earlier EINVAL is dropped and the call reports success. In the row
             // above, where nothing answers, EINVAL is reported as a device failure instead of a
             // missing answer.
             fake::Get().lineSettingsErrno = EINVAL;
             Answer(WireFrame(0x00, {0x00}));
         },
     .call = Connect,
     .failure = UHF_OK},
    {.name = "connected",
     .script = [] { Answer(WireFrame(0x00, {0x00})); },
     .call = Connect,
     .failure = UHF_OK},

    // The line.
    {.name = "a write fails",
     .connected = true,
     .script = FailNextWrite,
     .call = GetPower,
     .failure = UHF_FAILURE_DEVICE,
     .osError = EIO},
    {.name = "the request does not leave",
     .connected = true,
     .script = [] { fake::Get().failDrain = true; },
     .call = GetPower,
     .failure = UHF_FAILURE_DEVICE,
     .osError = ETIMEDOUT},
    {.name = "a read fails inside the answer",
     .connected = true,
     .script =
         [] {
             Answer(WireFrame(0x01, {0x00, 0x1E}));
             // Reads are numbered like writes, so this lets two reads of the call succeed and
             // fails the third, after the answer has begun. The failure is then final, even though
             // the rest of the answer was scripted.
             fake::Get().failReadAt = {fake::Get().reads + 2};
         },
     .call = GetPower,
     .failure = UHF_FAILURE_DEVICE,
     .osError = EIO},
    {.name = "reads fail until the deadline",
     .connected = true,
     .script = [] { fake::Get().failReadsFrom = fake::Get().reads; },
     .call = GetPower,
     .failure = UHF_FAILURE_DEVICE,
     .osError = EIO},
    {.name = "a read fails, then the answer comes",
     .connected = true,
     .script =
         [] {
             Answer(WireFrame(0x01, {0x00, 0x1E}));
             // Here it is the very first read that fails, before any byte of the answer was taken.
             // The call goes on reading, gets the whole frame and succeeds, and the passing error
             // must not remain in either the reason or the system error.
             fake::Get().failReadAt = {fake::Get().reads};
         },
     .call = GetPower,
     .failure = UHF_OK},
    {.name = "nothing arrives",
     .connected = true,
     .call = GetPower,
     .failure = UHF_FAILURE_NO_ANSWER},
    {.name = "nothing arrives for a receive-only call",
     .connected = true,
     .call = GetReceived,
     .failure = UHF_FAILURE_NO_ANSWER},
    {.name = "half an answer",
     .connected = true,
     .script =
         [] {
             // Length 4 promises the length, the code and two more bytes, then the end byte. Only
             // three of the six bytes arrive, so the deadline passes. An unfinished frame counts
             // as no answer, not as a bad one.
             Answer({0xAA, 0x04, 0x01});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_NO_ANSWER},

    // Bytes that are not a sound frame.
    {.name = "CRC does not match",
     .connected = true,
     .crc = true,
     .script =
         [] {
             Bytes wire = WireFrame(0x81, {0x00, 0x1E});
             // The final CRC byte sits just before the end byte. Changing one bit leaves the
             // length and both markers right, so only the CRC check can refuse the frame.
             wire[wire.size() - 2] ^= 0x01;
             Answer(wire);
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},
    {.name = "CRC of a short frame in the long length form does not match",
     .connected = true,
     .crc = true,
     .script =
         [] {
             // The third argument asks for the long length form although the frame is short enough
             // for the other one. The CRC check has to find the CRC in both forms.
             Bytes raw = RawFrame(0x81, {0x00, 0x1E}, true);
             raw[raw.size() - 2] ^= 0x01;
             // The CRC is damaged in the raw bytes and stuffed afterwards, so the escapes on the
             // wire stay correct and cannot be the cause of the refusal.
             Answer(uhfsim::Stuff(raw));
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},
    {.name = "start byte inside the frame",
     .connected = true,
     .script =
         [] {
             // A 0xAA as data would have to be escaped on the wire. Bare inside the frame, it
             // spoils it, although length and end byte fit.
             Answer({0xAA, 0x04, 0x01, 0xAA, 0x1E, 0x55});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},
    {.name = "broken escape",
     .connected = true,
     .script =
         [] {
             // 0xFF introduces an escape, and 0x12 does not complete one.
             Answer({0xAA, 0x04, 0x01, 0xFF, 0x12, 0x55});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},
    {.name = "no end byte where the length puts it",
     .connected = true,
     .script =
         [] {
             // Length 4 puts the end byte in sixth place, after 0xAA and four counted bytes.
             // Finding 0x77 there makes the frame bad at once; the reader does not go on looking
             // for a later 0x55.
             Answer({0xAA, 0x04, 0x01, 0x00, 0x1E, 0x77});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},
    {.name = "length beyond the buffer",
     .connected = true,
     .script =
         [] {
             // No end byte is ever sent, yet the result is a bad frame and not a missing answer.
             // The announced length is therefore judged on its own, before waiting for that many
             // bytes.
             Answer({0xAA, 0x90, 0x34, 0x01, 0x00});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},
    {.name = "length too short for any frame",
     .connected = true,
     .script =
         [] {
             // The length counts itself and the code, so 2 is the smallest possible value and 1
             // cannot describe a frame.
             Answer({0xAA, 0x01, 0x55});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_BAD_FRAME},

    // Sound frames that are not this command's answer.
    {.name = "another command's code",
     .connected = true,
     .script =
         [] {
             // The frame is sound and even has the two data bytes expected of a power answer. Only
             // its code 0x02, where the request sent 0x01, makes it unexpected.
             Answer(WireFrame(0x02, {0x00, 0x1E}));
         },
     .call = GetPower,
     .failure = UHF_FAILURE_UNEXPECTED},
    {.name = "plain answer to a CRC-form request",
     .connected = true,
     .crc = true,
     .script =
         [] {
             // In CRC mode the request goes out as 0x81, so an answer with 0x01 belongs to the
             // other form. It is sound as a plain frame, which is why the reason is an unexpected
             // answer and not a bad frame.
             Answer(WireFrame(0x01, {0x00, 0x1E}));
         },
     .call = GetPower,
     .failure = UHF_FAILURE_UNEXPECTED},
    {.name = "no status byte",
     .connected = true,
     .script =
         [] {
             // The shortest sound frame: length 2 covers the length and code 0x01, with no status
             // behind them.
             Answer({0xAA, 0x02, 0x01, 0x55});
         },
     .call = GetPower,
     .failure = UHF_FAILURE_UNEXPECTED},
    {.name = "no data byte",
     .connected = true,
     .script = [] { Answer(WireFrame(0x01, {0x00})); },
     .call = GetPower,
     .failure = UHF_FAILURE_UNEXPECTED},
    {.name = "tag report shorter than its PC says",
     .connected = true,
     .script =
         [] {
             // Incoming() is used because UHFGetReceived sends no request that an answer could
             // follow. After status 0x00 comes the PC 0x3000, whose top five bits give an EPC of
             // six words, so twelve more bytes should follow, and none do.
             fake::Incoming(WireFrame(0x10, {0x00, 0x30, 0x00}));
         },
     .call = GetReceived,
     .failure = UHF_FAILURE_UNEXPECTED},
    {.name = "Select record frame too short",
     .connected = true,
     .script =
         [] {
             fake::Incoming(WireFrame(0x3A, {0x00, 0x01, 0x02, 0x03}));
         },
     .call =
         [] {
             std::uint8_t status = kCanary;
             SelectRecord record;
             return UHFGetSelectReceived(&status, &record);
         },
     .failure = UHF_FAILURE_UNEXPECTED},
    {.name = "single write reports more than its block holds",
     .connected = true,
     .script =
         [] {
             // The status and 125 further bytes form a sound frame with the right code. What is
             // wrong is the size: the caller's block of UHF_WRITE_SINGLE_PC_EPC_MAX bytes cannot
             // take the report, so the call has to fail.
             Answer(WireFrame(0x21, Cat({{0x00}, Bytes(125, 0x30)}), true));
         },
     .call =
         [] {
             std::uint8_t block[UHF_WRITE_SINGLE_PC_EPC_MAX];
             std::uint8_t length = kCanary, errorCode = kCanary;
             return UHFWriteDataSingle(kZero, UHF_BANK_USER, 0, 0, nullptr, block, &length,
                                       &errorCode);
         },
     .failure = UHF_FAILURE_UNEXPECTED},

    // The module's status refuses.
    {.name = "status bit 7",
     .connected = true,
     .script =
         [] {
             // The data byte is present, so the frame would pass every length check. Bit 7 of the
             // status alone turns it into a refusal.
             Answer(WireFrame(0x01, {0x80, 0x1E}));
         },
     .call = GetPower,
     .failure = UHF_FAILURE_STATUS},
    {.name = "zero rule, status 1",
     .connected = true,
     .script =
         [] {
             // Bit 7 is clear in status 0x01, and the call must still fail: it accepts only zero.
             // A shared status check that looked at bit 7 alone would break this row.
             Answer(WireFrame(0x09, {0x01, 0x00}));
         },
     .call =
         [] {
             std::uint8_t status = kCanary;
             return UHFReadStatus(&status);
         },
     .failure = UHF_FAILURE_STATUS},
    {.name = "inventory not started",
     .connected = true,
     .script = [] { Answer(WireFrame(0x10, {0x00})); },
     .call = [] { return UHFInventory(0, 0); },
     .failure = UHF_FAILURE_STATUS},
    {.name = "buffer frame with status bit 7",
     .connected = true,
     .script = [] { fake::Incoming(WireFrame(0x42, {0x81})); },
     .call =
         [] {
             // Static storage keeps the record off the stack. The call is expected to fail, so
             // nothing reads it afterwards.
             static BufferRecord record;
             std::uint8_t status = kCanary;
             return UHFGetBuffer(&record, &status);
         },
     .failure = UHF_FAILURE_STATUS},
    {.name = "tag access refused without a tag error",
     .connected = true,
     .script =
         [] {
             // Compare this with the tag error row below: the second byte is 0x03 in both, and
             // only the status differs. 0x80 is the module's refusal, while 0x81 reports a tag's
             // error, so the second byte must not be used to tell them apart.
             Answer(WireFrame(0x13, {0x80, 0x03}));
         },
     .call = [] { return ReadTwoWords(); },
     .failure = UHF_FAILURE_STATUS},

    // A tag's error.
    {.name = "tag error",
     .connected = true,
     .script =
         [] {
             // Status 0x81 marks an error from the tag, with its code in the next byte. The row
             // after this one sends 0x83 without a code and expects the same reason, so the status
             // alone is enough.
             Answer(WireFrame(0x13, {0x81, 0x03}));
         },
     .call = [] { return ReadTwoWords(); },
     .failure = UHF_FAILURE_TAG},
    {.name = "tag error without its code",
     .connected = true,
     .script = [] { Answer(WireFrame(0x13, {0x83})); },
     .call = [] { return ReadTwoWords(); },
     .failure = UHF_FAILURE_TAG},
    {.name = "tag error on a write",
     .connected = true,
     .script =
         [] {
             // The same status rule holds for writes: code 0x14 echoes the write request, and 0x81
             // is again a tag error.
             Answer(WireFrame(0x14, {0x81, 0x04}));
         },
     .call =
         [] {
             const std::uint8_t block[2] = {0x00, 0x00};
             const std::uint8_t data[2] = {0x12, 0x34};
             std::uint8_t errorCode = kCanary;
             return UHFWriteData(kZero, UHF_BANK_USER, 0, 1, block, data, &errorCode);
         },
     .failure = UHF_FAILURE_TAG},
    {.name = "tag access",
     .connected = true,
     .script =
         [] {
             // After the status come four bytes, exactly the two words that ReadTwoWords() asks
             // for. A tag access that succeeds must also clear the planted Tag reason.
             Answer(WireFrame(0x13, {0x00, 1, 2, 3, 4}));
         },
     .call = [] { return ReadTwoWords(); },
     .failure = UHF_OK},

    // Arguments refused before anything is sent.
    {.name = "read of no words",
     .connected = true,
     .call = [] { return ReadTwoWords(0, 0); },
     .failure = UHF_FAILURE_REFUSED},
    {.name = "word pointer beyond the pointer forms",
     .connected = true,
     .call = [] { return ReadTwoWords(UHF_WORD_POINTER_MAX + 1); },
     .failure = UHF_FAILURE_REFUSED},
    {.name = "write too long for one request",
     .connected = true,
     .call =
         [] {
             // Sixty words are 120 bytes of data, too many for a single request. No answer is
             // scripted, so a call that sent the request anyway would report a missing answer
             // instead of a refusal.
             const std::uint8_t data[2 * 60] = {};
             std::uint8_t block[UHF_WRITE_SINGLE_PC_EPC_MAX];
             std::uint8_t length = kCanary, errorCode = kCanary;
             return UHFWriteDataSingle(kZero, UHF_BANK_USER, 0, 60, data, block, &length,
                                       &errorCode);
         },
     .failure = UHF_FAILURE_REFUSED},
    {.name = "frequency plan without a preset",
     .connected = true,
     .call = [] { return UHFSetFrequency_EX(UHF_FREQUENCY_PRESET_COUNT); },
     .failure = UHF_FAILURE_REFUSED},
    {.name = "line outside 0..15",
     .call = VoidCall<SerialPortControl_Ex, UHF_LINE_COUNT, UHF_LINE_ON>,
     .failure = UHF_FAILURE_REFUSED},
    {.name = "line state other than on or off",
     .call = VoidCall<SerialPortControl_Ex, 3, 2>,
     .failure = UHF_FAILURE_REFUSED},
    {.name = "port channel outside 0..3",
     .call = VoidCall<SerialPortSwitch_Ex, UHF_CHANNEL_COUNT>,
     .failure = UHF_FAILURE_REFUSED},

    // The I/O control driver.
    {.name = "driver absent",
     .script = [] { fake::Get().driverPresent = false; },
     .call = VoidCall<UHFInit>,
     .failure = UHF_FAILURE_DEVICE,
     .osError = ENOENT},
    {.name = "driver takes no requests",
     .script = [] { fake::Get().driverControlErrno = EPIPE; },
     .call = VoidCall<SerialPortControl_Ex, 3, UHF_LINE_ON>,
     .failure = UHF_FAILURE_DEVICE,
     .osError = EPIPE},
    {.name = "module powered up", .call = VoidCall<UHFInit>, .failure = UHF_OK},
    {.name = "module powered down", .call = VoidCall<UHFFree>, .failure = UHF_OK},
    {.name = "port routed",
     .call = VoidCall<SerialPortSwitch_Ex, UHF_CHANNEL_MODULE>,
     .failure = UHF_OK},

    // The calls that cannot fail.
    {.name = "CRC form on", .call = VoidCall<UHFFlagCrcOn>, .failure = UHF_OK},
    {.name = "CRC form off",
     .connected = true,
     .crc = true,
     .call = VoidCall<UHFFlafCrcOff>,
     .failure = UHF_OK},
    {.name = "disconnect",
     .connected = true,
     .call = VoidCall<UHFCloseAndDisconnect>,
     .failure = UHF_OK},
    {.name = "disconnect without a port",
     .call = VoidCall<UHFCloseAndDisconnect>,
     .failure = UHF_OK},
};

// GoogleTest finds this function by its name and the parameter type and uses it in messages.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FailureTest : public FakeLinkTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FailureTest, LeavesItsReason) {
    const Case& c = GetParam();
    // Inside the test this name means the fixture's Connect(bool), which hides the function
    // without arguments used by the table.
    if (c.connected) Connect(c.crc);
    // A failed ASSERT in a helper only leaves that helper. Without this check the row would
    // continue on a connection that was never made.
    ASSERT_FALSE(HasFatalFailure());
    if (!c.connected && c.crc) UHFFlagCrcOn();
    // The script has to follow the connect. It reads the double's current write and read counts,
    // and a failure or answer set earlier would be used up by the handshake.
    c.script();
    // Planted last before the call, so that whatever is found afterwards was left by the call
    // itself and not by the connect.
    MakeStale();
    const int result = c.call();
    if (result != kVoid) {
        // Calls with a result return 1 or 0, and this must agree with the reason: 1 goes with
        // UHF_OK and 0 with everything else.
        EXPECT_EQ(result, c.failure == UHF_OK ? 1 : 0);
    }
    EXPECT_EQ(UHFLastFailure(), c.failure) << UHFFailureText(UHFLastFailure());
    EXPECT_EQ(UHFLastOsError(), c.osError);
    // Asking does not change the answer.
    EXPECT_EQ(UHFLastFailure(), c.failure);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "line outside 0..15"
// becomes line_outside_0__15. They must also be unique: two rows whose names differ only in
// punctuation would collide.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    // The cast to unsigned char in the loop is needed because isalnum is undefined for negative
    // values, which a plain char can hold.
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Each row becomes a test of its own, for example
// Situations/FailureTest.LeavesItsReason/tag_error, so one failing row does not stop the rest and
// a single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Situations, FailureTest, ::testing::ValuesIn(kCases), CaseName);

TEST(FailureTextTest, EveryReasonHasItsOwnTextAndOtherValuesOneForAll) {
    std::set<std::string> texts;
    // The loop relies on the reasons being numbered without gaps from UHF_OK to UHF_FAILURE_BUSY.
    // A reason added after the last one needs both this bound and the count of 10 below raised.
    for (std::int32_t failure = UHF_OK; failure <= UHF_FAILURE_BUSY; ++failure) {
        const char* text = UHFFailureText(failure);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 8u) << failure;
        texts.insert(text);
    }
    // The set drops duplicates, so two reasons with the same text would leave fewer than ten
    // entries.
    EXPECT_EQ(texts.size(), 10u) << "two reasons share a text";
    EXPECT_STREQ(UHFFailureText(UHF_FAILURE_NO_ANSWER),
                 "no answer from the module before the deadline");
    // The values just outside both ends of the range catch a bounds check that is off by one; the
    // extremes catch an index computed from the value without a check.
    for (const std::int32_t other : {-1, UHF_FAILURE_BUSY + 1, 1000, INT32_MIN, INT32_MAX}) {
        ASSERT_NE(UHFFailureText(other), nullptr);
        EXPECT_STREQ(UHFFailureText(other), "unknown failure reason") << other;
    }
}

TEST(FailureTextTest, TagErrorCodesHaveTheirGen2Meaning) {
    const struct {
        std::uint8_t code;
        const char* text;
    } known[] = {
        {UHF_TAG_ERROR_OTHER, "other error"},
        {UHF_TAG_ERROR_MEMORY_OVERRUN, "memory overrun"},
        {UHF_TAG_ERROR_MEMORY_LOCKED, "memory locked"},
        {UHF_TAG_ERROR_INSUFFICIENT_POWER, "insufficient power"},
        {UHF_TAG_ERROR_NON_SPECIFIC, "non-specific error"},
        {UHF_TAG_ERROR_NONE, "no tag error code"},
    };
    for (const auto& k : known) {
        // Converted to int because a uint8_t would be printed as a character in the message.
        EXPECT_STREQ(UHFTagErrorText(k.code), k.text) << int{k.code};
    }
    // The counter is an int on purpose: a uint8_t would wrap from 0xFF to 0, and the loop would
    // not end.
    for (int code = 0; code <= 0xFF; ++code) {
        const char* text = UHFTagErrorText(static_cast<std::uint8_t>(code));
        ASSERT_NE(text, nullptr) << code;
        // Codes 0x00 to 0x08, 0x0B, 0x0F and 0xFF must have a text of their own. The gaps must
        // not: 0x09, for example, gives "unknown error code".
        const bool gen2 = code <= 0x08 || code == 0x0B || code == 0x0F || code == 0xFF;
        EXPECT_EQ(std::strcmp(text, "unknown error code") != 0, gen2) << code;
    }
}

class DevicePathTest : public FakeLinkTest {};

TEST_F(DevicePathTest, OnlyTheTwoNamesTheLibraryOpensTakeAPath) {
    // The rows run in order against the same double, and the final check depends on that. COM4: is
    // given a path and then a null one, which is accepted and removes it. The name has to match
    // exactly, so lower case or a missing colon is refused, and so is an empty path.
    struct {
        const char* name;
        const char* path;
        std::uint8_t result;
    } calls[] = {
        {"COM4:", "/dev/ttyUSB0", 1}, {"MIO1:", "/run/mio1", 1},
        {"COM4:", nullptr, 1},        {"COM3:", "/dev/ttyUSB0", 0},
        {"com4:", "/dev/ttyUSB0", 0}, {"COM4", "/dev/ttyUSB0", 0},
        {nullptr, "/dev/ttyUSB0", 0}, {"MIO1:", "", 0},
    };
    for (const auto& call : calls) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined, and some rows pass null on purpose.
        SCOPED_TRACE(std::string(call.name ? call.name : "(null)") + " " +
                     (call.path ? call.path : "(null)"));
        // Planted before every row, so an accepted path has to clear the old reason and a refused
        // one has to replace it.
        MakeStale();
        EXPECT_EQ(UHFSetDevicePath(call.name, call.path), call.result);
        EXPECT_EQ(UHFLastFailure(), call.result ? UHF_OK : UHF_FAILURE_REFUSED);
        EXPECT_EQ(UHFLastOsError(), 0);
    }
    // The refusals changed nothing the backend holds.
    const std::map<std::string, std::string> expected{{"MIO1:", "/run/mio1"}};
    // Only MIO1: is left, since the null path took COM4: out again. Its value is still /run/mio1,
    // so the later refused call with an empty path neither erased nor replaced it.
    EXPECT_EQ(fake::Get().devicePaths, expected);
}

}  // namespace
}  // namespace uhftest
