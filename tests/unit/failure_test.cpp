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
    uhf::link::g_failure = {uhf::link::Failure::Tag, 99};
}

// The next write fails (the handshake and earlier writes have happened).
void FailNextWrite() {
    fake::Get().failWritesFrom = fake::Get().writes;
}

// Scripts `wire` as the answer to the next request.
void Answer(const Bytes& wire) {
    fake::ReplyAfterTransmit(wire);
}

// A call without a result, with its arguments, as a row of the table runs it.
template <auto call, auto... arguments>
int VoidCall() {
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
    std::uint8_t data[2 * 255];
    std::uint8_t errorCode = kCanary;
    return UHFReadData(kZero, UHF_BANK_USER, wordPointer, words, block, data, &errorCode);
}

int Connect() {
    std::uint8_t status = kCanary;
    return UHFOpenAndConnect(UHF_BAUD_115200, &status);
}

struct Case {
    const char* name;
    bool connected;  // connected (plain form, or CRC form with `crc`) first
    bool crc;
    std::function<void()> script;  // what the double does
    std::function<int()> call;     // one exported call; its result, or kVoid
    std::int32_t failure;
    std::int32_t osError = 0;
};

const Case kCases[] = {
    // No port, and the port itself.
    {"request without a port", false, false, [] {}, GetPower, UHF_FAILURE_NOT_CONNECTED},
    {"receive-only call without a port", false, false, [] {}, GetReceived,
     UHF_FAILURE_NOT_CONNECTED},
    {"no such port", false, false, [] { fake::Get().serialDevices.clear(); }, Connect,
     UHF_FAILURE_DEVICE, ENOENT},
    {"port not permitted", false, false,
     [] {
         fake::Get().serialDevices.clear();
         fake::Get().openErrno = EACCES;
     },
     Connect, UHF_FAILURE_DEVICE, EACCES},
    {"baud index outside the table", false, false, [] {},
     [] {
         std::uint8_t status = kCanary;
         return UHFOpenAndConnect(4, &status);
     },
     UHF_FAILURE_REFUSED},
    {"connect while connected", true, false, [] {}, Connect, UHF_FAILURE_REFUSED},
    {"handshake unanswered", false, false, [] {}, Connect, UHF_FAILURE_NO_ANSWER},
    {"handshake refused", false, false, [] { Answer(WireFrame(0x00, {0x01})); }, Connect,
     UHF_FAILURE_STATUS},
    {"line settings refused, handshake unanswered", false, false,
     [] { fake::Get().lineSettingsErrno = EINVAL; }, Connect, UHF_FAILURE_DEVICE, EINVAL},
    {"line settings refused, the module answers all the same", false, false,
     [] {
         fake::Get().lineSettingsErrno = EINVAL;
         Answer(WireFrame(0x00, {0x00}));
     },
     Connect, UHF_OK},
    {"connected", false, false, [] { Answer(WireFrame(0x00, {0x00})); }, Connect, UHF_OK},

    // The line.
    {"a write fails", true, false, FailNextWrite, GetPower, UHF_FAILURE_DEVICE, EIO},
    {"the request does not leave", true, false, [] { fake::Get().failDrain = true; }, GetPower,
     UHF_FAILURE_DEVICE, ETIMEDOUT},
    {"a read fails inside the answer", true, false,
     [] {
         Answer(WireFrame(0x01, {0x00, 0x1E}));
         fake::Get().failReadAt = {fake::Get().reads + 2};
     },
     GetPower, UHF_FAILURE_DEVICE, EIO},
    {"reads fail until the deadline", true, false,
     [] { fake::Get().failReadsFrom = fake::Get().reads; }, GetPower, UHF_FAILURE_DEVICE, EIO},
    {"a read fails, then the answer comes", true, false,
     [] {
         Answer(WireFrame(0x01, {0x00, 0x1E}));
         fake::Get().failReadAt = {fake::Get().reads};
     },
     GetPower, UHF_OK},
    {"nothing arrives", true, false, [] {}, GetPower, UHF_FAILURE_NO_ANSWER},
    {"nothing arrives for a receive-only call", true, false, [] {}, GetReceived,
     UHF_FAILURE_NO_ANSWER},
    {"half an answer", true, false,
     [] {
         Answer({0xAA, 0x04, 0x01});
     },
     GetPower, UHF_FAILURE_NO_ANSWER},

    // Bytes that are not a sound frame.
    {"CRC does not match", true, true,
     [] {
         Bytes wire = WireFrame(0x81, {0x00, 0x1E});
         wire[wire.size() - 2] ^= 0x01;
         Answer(wire);
     },
     GetPower, UHF_FAILURE_BAD_FRAME},
    {"CRC of a short frame in the long length form does not match", true, true,
     [] {
         Bytes raw = RawFrame(0x81, {0x00, 0x1E}, true);
         raw[raw.size() - 2] ^= 0x01;
         Answer(uhfsim::Stuff(raw));
     },
     GetPower, UHF_FAILURE_BAD_FRAME},
    {"start byte inside the frame", true, false,
     [] {
         Answer({0xAA, 0x04, 0x01, 0xAA, 0x1E, 0x55});
     },
     GetPower, UHF_FAILURE_BAD_FRAME},
    {"broken escape", true, false,
     [] {
         Answer({0xAA, 0x04, 0x01, 0xFF, 0x12, 0x55});
     },
     GetPower, UHF_FAILURE_BAD_FRAME},
    {"no end byte where the length puts it", true, false,
     [] {
         Answer({0xAA, 0x04, 0x01, 0x00, 0x1E, 0x77});
     },
     GetPower, UHF_FAILURE_BAD_FRAME},
    {"length beyond the buffer", true, false,
     [] {
         Answer({0xAA, 0x90, 0x34, 0x01, 0x00});
     },
     GetPower, UHF_FAILURE_BAD_FRAME},
    {"length too short for any frame", true, false,
     [] {
         Answer({0xAA, 0x01, 0x55});
     },
     GetPower, UHF_FAILURE_BAD_FRAME},

    // Sound frames that are not this command's answer.
    {"another command's code", true, false,
     [] {
         Answer(WireFrame(0x02, {0x00, 0x1E}));
     },
     GetPower, UHF_FAILURE_UNEXPECTED},
    {"plain answer to a CRC-form request", true, true,
     [] {
         Answer(WireFrame(0x01, {0x00, 0x1E}));
     },
     GetPower, UHF_FAILURE_UNEXPECTED},
    {"no status byte", true, false,
     [] {
         Answer({0xAA, 0x02, 0x01, 0x55});
     },
     GetPower, UHF_FAILURE_UNEXPECTED},
    {"no data byte", true, false, [] { Answer(WireFrame(0x01, {0x00})); }, GetPower,
     UHF_FAILURE_UNEXPECTED},
    {"tag report shorter than its PC says", true, false,
     [] {
         fake::Incoming(WireFrame(0x10, {0x00, 0x30, 0x00}));
     },
     GetReceived, UHF_FAILURE_UNEXPECTED},
    {"Select record frame too short", true, false,
     [] {
         fake::Incoming(WireFrame(0x3A, {0x00, 0x01, 0x02, 0x03}));
     },
     [] {
         std::uint8_t status = kCanary;
         SelectRecord record;
         return UHFGetSelectReceived(&status, &record);
     },
     UHF_FAILURE_UNEXPECTED},
    {"single write reports more than its block holds", true, false,
     [] {
         Answer(WireFrame(0x21, Cat({{0x00}, Bytes(125, 0x30)}), true));
     },
     [] {
         std::uint8_t block[UHF_WRITE_SINGLE_PC_EPC_MAX];
         std::uint8_t length = kCanary, errorCode = kCanary;
         return UHFWriteDataSingle(kZero, UHF_BANK_USER, 0, 0, nullptr, block, &length, &errorCode);
     },
     UHF_FAILURE_UNEXPECTED},

    // The module's status refuses.
    {"status bit 7", true, false,
     [] {
         Answer(WireFrame(0x01, {0x80, 0x1E}));
     },
     GetPower, UHF_FAILURE_STATUS},
    {"zero rule, status 1", true, false,
     [] {
         Answer(WireFrame(0x09, {0x01, 0x00}));
     },
     [] {
         std::uint8_t status = kCanary;
         return UHFReadStatus(&status);
     },
     UHF_FAILURE_STATUS},
    {"inventory not started", true, false, [] { Answer(WireFrame(0x10, {0x00})); },
     [] { return UHFInventory(0, 0); }, UHF_FAILURE_STATUS},
    {"buffer frame with status bit 7", true, false, [] { fake::Incoming(WireFrame(0x42, {0x81})); },
     [] {
         static BufferRecord record;
         std::uint8_t status = kCanary;
         return UHFGetBuffer(&record, &status);
     },
     UHF_FAILURE_STATUS},
    {"tag access refused without a tag error", true, false,
     [] {
         Answer(WireFrame(0x13, {0x80, 0x03}));
     },
     [] { return ReadTwoWords(); }, UHF_FAILURE_STATUS},

    // A tag's error.
    {"tag error", true, false,
     [] {
         Answer(WireFrame(0x13, {0x81, 0x03}));
     },
     [] { return ReadTwoWords(); }, UHF_FAILURE_TAG},
    {"tag error without its code", true, false, [] { Answer(WireFrame(0x13, {0x83})); },
     [] { return ReadTwoWords(); }, UHF_FAILURE_TAG},
    {"tag error on a write", true, false,
     [] {
         Answer(WireFrame(0x14, {0x81, 0x04}));
     },
     [] {
         const std::uint8_t block[2] = {0x00, 0x00};
         const std::uint8_t data[2] = {0x12, 0x34};
         std::uint8_t errorCode = kCanary;
         return UHFWriteData(kZero, UHF_BANK_USER, 0, 1, block, data, &errorCode);
     },
     UHF_FAILURE_TAG},
    {"tag access", true, false,
     [] {
         Answer(WireFrame(0x13, {0x00, 1, 2, 3, 4}));
     },
     [] { return ReadTwoWords(); }, UHF_OK},

    // Arguments refused before anything is sent.
    {"read of no words", true, false, [] {}, [] { return ReadTwoWords(0, 0); },
     UHF_FAILURE_REFUSED},
    {"word pointer beyond the pointer forms", true, false, [] {},
     [] { return ReadTwoWords(UHF_WORD_POINTER_MAX + 1); }, UHF_FAILURE_REFUSED},
    {"write too long for one request", true, false, [] {},
     [] {
         const std::uint8_t data[2 * 60] = {};
         std::uint8_t block[UHF_WRITE_SINGLE_PC_EPC_MAX];
         std::uint8_t length = kCanary, errorCode = kCanary;
         return UHFWriteDataSingle(kZero, UHF_BANK_USER, 0, 60, data, block, &length, &errorCode);
     },
     UHF_FAILURE_REFUSED},
    {"frequency plan without a preset", true, false, [] {},
     [] { return UHFSetFrequency_EX(UHF_FREQUENCY_PRESET_COUNT); }, UHF_FAILURE_REFUSED},
    {"line outside 0..15", false, false, [] {},
     VoidCall<SerialPortControl_Ex, UHF_LINE_COUNT, UHF_LINE_ON>, UHF_FAILURE_REFUSED},
    {"line state other than on or off", false, false, [] {}, VoidCall<SerialPortControl_Ex, 3, 2>,
     UHF_FAILURE_REFUSED},
    {"port channel outside 0..3", false, false, [] {},
     VoidCall<SerialPortSwitch_Ex, UHF_CHANNEL_COUNT>, UHF_FAILURE_REFUSED},

    // The I/O control driver.
    {"driver absent", false, false, [] { fake::Get().driverPresent = false; }, VoidCall<UHFInit>,
     UHF_FAILURE_DEVICE, ENOENT},
    {"driver takes no requests", false, false, [] { fake::Get().driverControlErrno = EPIPE; },
     VoidCall<SerialPortControl_Ex, 3, UHF_LINE_ON>, UHF_FAILURE_DEVICE, EPIPE},
    {"module powered up", false, false, [] {}, VoidCall<UHFInit>, UHF_OK},
    {"module powered down", false, false, [] {}, VoidCall<UHFFree>, UHF_OK},
    {"port routed", false, false, [] {}, VoidCall<SerialPortSwitch_Ex, UHF_CHANNEL_MODULE>, UHF_OK},

    // The calls that cannot fail.
    {"CRC form on", false, false, [] {}, VoidCall<UHFFlagCrcOn>, UHF_OK},
    {"CRC form off", true, true, [] {}, VoidCall<UHFFlafCrcOff>, UHF_OK},
    {"disconnect", true, false, [] {}, VoidCall<UHFCloseAndDisconnect>, UHF_OK},
    {"disconnect without a port", false, false, [] {}, VoidCall<UHFCloseAndDisconnect>, UHF_OK},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FailureTest : public FakeLinkTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FailureTest, LeavesItsReason) {
    const Case& c = GetParam();
    if (c.connected) Connect(c.crc);
    ASSERT_FALSE(HasFatalFailure());
    if (!c.connected && c.crc) UHFFlagCrcOn();
    c.script();
    MakeStale();
    const int result = c.call();
    if (result != kVoid) {
        EXPECT_EQ(result, c.failure == UHF_OK ? 1 : 0);
    }
    EXPECT_EQ(UHFLastFailure(), c.failure) << UHFFailureText(UHFLastFailure());
    EXPECT_EQ(UHFLastOsError(), c.osError);
    // Asking does not change the answer.
    EXPECT_EQ(UHFLastFailure(), c.failure);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Situations, FailureTest, ::testing::ValuesIn(kCases), CaseName);

TEST(FailureTextTest, EveryReasonHasItsOwnTextAndOtherValuesOneForAll) {
    std::set<std::string> texts;
    for (std::int32_t failure = UHF_OK; failure <= UHF_FAILURE_TAG; ++failure) {
        const char* text = UHFFailureText(failure);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 8u) << failure;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 9u) << "two reasons share a text";
    EXPECT_STREQ(UHFFailureText(UHF_FAILURE_NO_ANSWER),
                 "no answer from the module before the deadline");
    for (const std::int32_t other : {-1, UHF_FAILURE_TAG + 1, 1000, INT32_MIN, INT32_MAX}) {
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
        EXPECT_STREQ(UHFTagErrorText(k.code), k.text) << int{k.code};
    }
    for (int code = 0; code <= 0xFF; ++code) {
        const char* text = UHFTagErrorText(static_cast<std::uint8_t>(code));
        ASSERT_NE(text, nullptr) << code;
        const bool gen2 = code <= 0x08 || code == 0x0B || code == 0x0F || code == 0xFF;
        EXPECT_EQ(std::strcmp(text, "unknown error code") != 0, gen2) << code;
    }
}

class DevicePathTest : public FakeLinkTest {};

TEST_F(DevicePathTest, OnlyTheTwoNamesTheLibraryOpensTakeAPath) {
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
        SCOPED_TRACE(std::string(call.name ? call.name : "(null)") + " " +
                     (call.path ? call.path : "(null)"));
        MakeStale();
        EXPECT_EQ(UHFSetDevicePath(call.name, call.path), call.result);
        EXPECT_EQ(UHFLastFailure(), call.result ? UHF_OK : UHF_FAILURE_REFUSED);
        EXPECT_EQ(UHFLastOsError(), 0);
    }
    // The refusals changed nothing the backend holds.
    const std::map<std::string, std::string> expected{{"MIO1:", "/run/mio1"}};
    EXPECT_EQ(fake::Get().devicePaths, expected);
}

}  // namespace
}  // namespace uhftest
