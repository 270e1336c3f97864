// Reader handles on the platform test double: every operation of the
// operation table, called on a handle, sends the bytes its single-reader
// call sends, writes the same out-parameters and returns the reason that
// call records (UHF_OK where it gives 1); handles on different devices each
// reach only their own; and the open, close and argument checks.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "canary.h"
#include "fake_link.h"
#include "operations.h"

namespace uhftest {
namespace {

const Bytes kHandshakeAnswer = WireFrame(0x00, {0x00});
const Bytes kStopRequest{0xAA, 0x02, 0x12, 0x55};
const Bytes kHandshakeRequest{0xAA, 0x02, 0x00, 0x55};

// Scripts what a handle's open meets on `device`: the stop's answer, then
// the handshake's (both in the CRC form with `crc`).
void ScriptOpen(std::size_t device, bool crc = false) {
    fake::ReplyAfterTransmit(
        crc ? WireFrame(0x92, {0x00, 0x00, 0x00}) : WireFrame(0x12, {0x00, 0x00, 0x00}), 0, device);
    fake::ReplyAfterTransmit(crc ? WireFrame(0x80, {0x00}) : kHandshakeAnswer, 0, device);
}

// What one call did: the bytes it wrote, its out-parameters, its reason.
struct Outcome {
    Bytes written;
    uhfops::Outs outs;
    std::int32_t reason = -1;
};

// The answers a call meets: frames with the operation's own code and other
// codes, statuses of every rule, data too short and long enough for every
// copy, and silence.
struct Script {
    const char* name;
    std::int32_t codeDelta;  // added to the request's code
    std::uint8_t status;
    std::size_t dataBytes;  // 0xFF: no frame at all
};
constexpr std::size_t kSilence = 0xFF;
constexpr Script kScripts[] = {
    {"status 0, no data", 0, 0x00, 0},
    {"status 0, two bytes", 0, 0x00, 2},
    {"status 0, a PC+EPC and more", 0, 0x00, 40},
    {"status 1, a PC+EPC and more", 0, 0x01, 40},
    {"status 3, a PC+EPC", 0, 0x03, 16},
    {"status 0x80", 0, 0x80, 0},
    {"tag error 0x81 with a code", 0, 0x81, 1},
    {"another command's code", 1, 0x00, 40},
    {"no answer", 0, 0x00, kSilence},
};

Bytes ScriptedFrame(const uhfops::Operation& op, const uhfops::Args& a, const Script& s) {
    Bytes payload{s.status};
    // A PC of 0x3000 (a 96-bit EPC: 14 bytes with the PC) opens the data,
    // then counting bytes, so that every position copied is told apart.
    for (std::size_t i = 0; i < s.dataBytes; ++i)
        payload.push_back(i == 0 ? 0x30 : i == 1 ? 0x00 : static_cast<std::uint8_t>(0x40 + i));
    const auto code = static_cast<std::uint8_t>(uhfops::RequestCode(op, a) + s.codeDelta);
    return WireFrame(code, payload);
}

// Scripts the answer the call meets: after its request, or waiting for a
// call that only receives.
void Arrange(const uhfops::Operation& op, const uhfops::Args& a, const Script& s,
             std::size_t device) {
    if (s.dataBytes == kSilence) return;
    const Bytes frame = ScriptedFrame(op, a, s);
    if (op.receiveOnly)
        fake::Incoming(frame, device);
    else
        fake::ReplyAfterTransmit(frame, 0, device);
}

Outcome OnDefaultReader(const uhfops::Operation& op, const uhfops::Args& a, const Script& s) {
    ResetLibrary();
    fake::ReplyAfterTransmit(kHandshakeAnswer);
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 1);
    fake::Get().written.clear();
    Arrange(op, a, s, 0);
    Outcome o{.written = {}, .outs = op.outs(a)};
    const std::uint8_t result = op.call(a, o.outs);
    o.reason = result == 1 ? UHF_OK : UHFLastFailure();
    EXPECT_EQ(result == 1, UHFLastFailure() == UHF_OK);
    o.written = fake::Get().written;
    UHFCloseAndDisconnect();
    return o;
}

Outcome OnHandle(const uhfops::Operation& op, const uhfops::Args& a, const Script& s) {
    ResetLibrary();
    fake::AddDevice("/dev/reader1");
    ScriptOpen(1);
    UHFReader* r = nullptr;
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFReaderOpen("/dev/reader1", 3, 0, &r, &status, nullptr), UHF_OK);
    EXPECT_EQ(status, 0);
    fake::GetDevice(1).written.clear();
    Arrange(op, a, s, 1);
    Outcome o{.written = {}, .outs = op.outs(a)};
    o.reason = op.callOn(r, a, o.outs);
    o.written = fake::GetDevice(1).written;
    // The default reader has neither sent nor recorded anything.
    EXPECT_TRUE(fake::Get().written.empty());
    EXPECT_EQ(UHFLastFailure(), UHF_OK);
    EXPECT_EQ(UHFReaderClose(r), UHF_OK);
    return o;
}

// The arguments each operation is tried with: the table's defaults, and a
// set that lets the access calls send a word count and a PC+EPC.
std::vector<uhfops::Args> ArgumentSets() {
    uhfops::Args plain;
    uhfops::Args access;
    access.count = 2;
    access.data = uhfops::Block(4, 0x5A);
    access.pcEpc = uhfops::Block(14, 0x11);
    access.pcEpc[0] = 0x30;
    access.pcEpc[1] = 0x00;
    access.wordPointer = 200;  // a two-byte word address
    access.withArgument = 1;
    access.argument = 7;
    // Every other argument told apart from its neighbours.
    access.power = 0x1F;
    access.plan = 2;
    access.frequency = {1, 2, 3, 4, 5};
    access.frequencyPair = {6, 7};
    access.advanced = {8, 9, 10, 11};
    access.first = 1;
    access.second = 5;
    access.password = {0x12, 0x34, 0x56, 0x78};
    access.killPassword = {0x9A, 0xBC, 0xDE, 0xF0};
    access.bank = UHF_BANK_TID;
    access.lock = {0x0A, 0x0B, 0x0C};
    for (std::size_t i = 0; i < access.record.size(); ++i)
        access.record[i] = static_cast<std::uint8_t>(i + 1);
    access.select0 = 1;
    access.select1 = 2;
    return {plain, access};
}

TEST(ReaderHandleTest, EveryOperationOnAHandleDoesWhatItsSingleReaderCallDoes) {
    for (const uhfops::Operation& op : uhfops::Operations()) {
        for (const uhfops::Args& a : ArgumentSets()) {
            for (const Script& s : kScripts) {
                SCOPED_TRACE(std::string(op.name) + ", " + s.name);
                const Outcome legacy = OnDefaultReader(op, a, s);
                const Outcome handle = OnHandle(op, a, s);
                EXPECT_EQ(handle.written, legacy.written);
                EXPECT_EQ(handle.outs.bufs, legacy.outs.bufs);
                EXPECT_EQ(handle.reason, legacy.reason);
            }
        }
    }
    ResetLibrary();
}

TEST(ReaderHandleTest, ReadersOnTwoDevicesEachReachOnlyTheirOwn) {
    ResetLibrary();
    fake::AddDevice("/dev/reader1");
    fake::AddDevice("/dev/reader2");
    ScriptOpen(1);
    ScriptOpen(2, true);
    UHFReader* one = nullptr;
    UHFReader* two = nullptr;
    ASSERT_EQ(UHFReaderOpen("/dev/reader1", 3, 0, &one, nullptr, nullptr), UHF_OK);
    ASSERT_EQ(UHFReaderOpen("/dev/reader2", 3, UHF_READER_CRC, &two, nullptr, nullptr), UHF_OK);
    ASSERT_NE(one, two);
    // Each open stopped its module and ran the handshake; the second in the
    // CRC form, the first not.
    Bytes plain = kStopRequest;
    plain.insert(plain.end(), kHandshakeRequest.begin(), kHandshakeRequest.end());
    EXPECT_EQ(fake::GetDevice(1).written, plain);
    const Bytes crc = Unstuff(fake::GetDevice(2).written);
    ASSERT_EQ(crc.size(), 12u);
    EXPECT_EQ(crc[2], 0x92);
    EXPECT_EQ(Bytes(crc.begin() + 6, crc.end()), (Bytes{0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55}));
    fake::GetDevice(1).written.clear();
    fake::GetDevice(2).written.clear();

    // Each answers its own; a plain answer does not do for the CRC form.
    fake::ReplyAfterTransmit(WireFrame(0x01, {0x00, 0x11}), 0, 1);
    fake::ReplyAfterTransmit(WireFrame(0x01, {0x00, 0x22}), 0, 2);
    std::uint8_t power1 = kCanary, power2 = kCanary;
    EXPECT_EQ(UHFReaderGetPower(one, &power1), UHF_OK);
    EXPECT_EQ(UHFReaderGetPower(two, &power2), UHF_FAILURE_UNEXPECTED);
    EXPECT_EQ(power1, 0x11);
    EXPECT_EQ(power2, kCanary);
    EXPECT_EQ(fake::GetDevice(1).written, (Bytes{0xAA, 0x02, 0x01, 0x55}));
    EXPECT_EQ(Unstuff(fake::GetDevice(2).written)[2], 0x81);

    // CRC off on the second: now its plain answer is taken.
    EXPECT_EQ(UHFReaderSetCrc(two, 0), UHF_OK);
    fake::ReplyAfterTransmit(WireFrame(0x01, {0x00, 0x22}), 0, 2);
    EXPECT_EQ(UHFReaderGetPower(two, &power2), UHF_OK);
    EXPECT_EQ(power2, 0x22);
    EXPECT_TRUE(fake::Get().written.empty()) << "the default reader's device was used";

    EXPECT_EQ(UHFReaderClose(one), UHF_OK);
    EXPECT_FALSE(fake::GetDevice(1).serialOpen);
    EXPECT_TRUE(fake::GetDevice(2).serialOpen);
    EXPECT_EQ(UHFReaderClose(two), UHF_OK);
    EXPECT_FALSE(fake::GetDevice(2).serialOpen);
    ResetLibrary();
}

TEST(ReaderHandleTest, OpenRefusesBadArgumentsAndReportsAFailedOpen) {
    const struct {
        const char* name;
        const char* device;
        std::int32_t baudIndex;
        std::uint32_t flags;
        bool handleOut;
        std::int32_t reason;
        std::int32_t osError;
    } cases[] = {
        {"no device", nullptr, 3, 0, true, UHF_FAILURE_REFUSED, 0},
        {"no handle out", "/dev/reader1", 3, 0, false, UHF_FAILURE_REFUSED, 0},
        {"baud index 4", "/dev/reader1", 4, 0, true, UHF_FAILURE_REFUSED, 0},
        {"baud index -1", "/dev/reader1", -1, 0, true, UHF_FAILURE_REFUSED, 0},
        {"baud index 259", "/dev/reader1", 259, 0, true, UHF_FAILURE_REFUSED, 0},
        {"unknown flag", "/dev/reader1", 3, 0x2, true, UHF_FAILURE_REFUSED, 0},
        {"no such device", "/dev/none", 3, 0, true, UHF_FAILURE_DEVICE, ENOENT},
        {"silent module", "/dev/reader1", 3, 0, true, UHF_FAILURE_NO_ANSWER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        fake::AddDevice("/dev/reader1");
        UHFReader* r = reinterpret_cast<UHFReader*>(&r);
        std::uint8_t status = kCanary;
        std::int32_t osError = -1;
        EXPECT_EQ(UHFReaderOpen(c.device, c.baudIndex, c.flags, c.handleOut ? &r : nullptr, &status,
                                &osError),
                  c.reason);
        if (c.handleOut) {
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_EQ(status, kCanary);
        EXPECT_EQ(osError, c.osError);
        EXPECT_FALSE(fake::GetDevice(1).serialOpen) << "a port was left open";
        if (c.reason == UHF_FAILURE_REFUSED) {
            EXPECT_TRUE(fake::GetDevice(1).events.empty());
        }
    }
    ResetLibrary();
}

TEST(ReaderHandleTest, CallsOnNullOrAClosedHandleAreRefusedAndSendNothing) {
    ResetLibrary();
    fake::AddDevice("/dev/reader1");
    ScriptOpen(1);
    UHFReader* r = nullptr;
    ASSERT_EQ(UHFReaderOpen("/dev/reader1", 3, 0, &r, nullptr, nullptr), UHF_OK);
    ASSERT_EQ(UHFReaderClose(r), UHF_OK);
    fake::GetDevice(1).written.clear();
    int notAHandle = 0;
    for (UHFReader* h :
         {static_cast<UHFReader*>(nullptr), r, reinterpret_cast<UHFReader*>(&notAHandle)}) {
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFReaderGetPower(h, &power), UHF_FAILURE_REFUSED);
        EXPECT_EQ(power, kCanary);
        EXPECT_EQ(UHFReaderSetCrc(h, 1), UHF_FAILURE_REFUSED);
        EXPECT_EQ(UHFReaderLastOsError(h), 0);
        EXPECT_EQ(UHFReaderClose(h), UHF_OK);
    }
    EXPECT_TRUE(fake::GetDevice(1).written.empty());
    ResetLibrary();
}

TEST(ReaderHandleTest, LastOsErrorIsTheHandlesLastFailedCall) {
    ResetLibrary();
    fake::AddDevice("/dev/reader1");
    ScriptOpen(1);
    UHFReader* r = nullptr;
    ASSERT_EQ(UHFReaderOpen("/dev/reader1", 3, 0, &r, nullptr, nullptr), UHF_OK);
    EXPECT_EQ(UHFReaderLastOsError(r), 0);
    fake::GetDevice(1).failWritesFrom = 0;
    fake::GetDevice(1).writeErrno = EIO;
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFReaderGetPower(r, &power), UHF_FAILURE_DEVICE);
    EXPECT_EQ(UHFReaderLastOsError(r), EIO);
    // The default reader's record stays its own.
    EXPECT_EQ(UHFLastOsError(), 0);
    // A success keeps it; the next failure without an errno clears it.
    EXPECT_EQ(UHFReaderSetCrc(r, 0), UHF_OK);
    EXPECT_EQ(UHFReaderLastOsError(r), EIO);
    fake::GetDevice(1).failWritesFrom = -1;
    EXPECT_EQ(UHFReaderGetPower(r, &power), UHF_FAILURE_NO_ANSWER);
    EXPECT_EQ(UHFReaderLastOsError(r), 0);
    EXPECT_EQ(UHFReaderClose(r), UHF_OK);
    ResetLibrary();
}

TEST(ReaderHandleTest, EveryHandleOfThePoolOpensAndOneMoreIsRefused) {
    ResetLibrary();
    std::vector<std::string> names;
    for (int i = 0; i <= UHF_READER_MAX; ++i) names.push_back("/dev/reader" + std::to_string(i));
    for (const std::string& n : names) {
        fake::AddDevice(n.c_str());
    }
    std::vector<UHFReader*> open;
    for (int i = 0; i < UHF_READER_MAX; ++i) {
        ScriptOpen(i + 1);
        UHFReader* r = nullptr;
        ASSERT_EQ(UHFReaderOpen(names[i].c_str(), 3, 0, &r, nullptr, nullptr), UHF_OK) << i;
        open.push_back(r);
    }
    UHFReader* extra = nullptr;
    std::int32_t osError = 0;
    EXPECT_EQ(UHFReaderOpen(names.back().c_str(), 3, 0, &extra, nullptr, &osError),
              UHF_FAILURE_DEVICE);
    EXPECT_EQ(osError, EMFILE);
    EXPECT_FALSE(fake::GetDevice(UHF_READER_MAX + 1).serialOpen);
    for (UHFReader* r : open) EXPECT_EQ(UHFReaderClose(r), UHF_OK);
    // Once one is free, the next open is served.
    ScriptOpen(UHF_READER_MAX + 1);
    EXPECT_EQ(UHFReaderOpen(names.back().c_str(), 3, 0, &extra, nullptr, nullptr), UHF_OK);
    EXPECT_EQ(UHFReaderClose(extra), UHF_OK);
    ResetLibrary();
}

}  // namespace
}  // namespace uhftest
