// Frame building and the frame CRC: the worked values, agreement with the
// simulated module's own table-driven CRC and encoder, and the length limit
// of the one-byte length field.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "canary.h"
#include "fake_link.h"
#include "link/frame.h"
#include "protocol.h"

namespace uhftest {
namespace {

using uhf::link::BuildRequest;
using uhf::link::FrameBuffer;
using uhf::link::FrameCrc16;

// The result goes to out[1], so one canary stands on each side of the two CRC bytes and a store
// one byte too early or too late shows. The pair comes back in buffer order, the order in which
// the CRC stands in a frame.
Bytes Crc(const Bytes& bytes) {
    std::uint8_t out[4] = {kCanary, kCanary, kCanary, kCanary};
    FrameCrc16(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &out[1]);
    // Exactly the two output bytes are written.
    EXPECT_EQ(out[0], kCanary);
    EXPECT_EQ(out[3], kCanary);
    return {out[1], out[2]};
}

TEST(FrameCrc16Test, WorkedValues) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes crc;
    };
    // An empty input must give 00 00. The handshake row feeds just the length byte and the code,
    // 04 80, and its result BF BC is what stands in the worked CRC frame further down, so the
    // start byte is not part of the CRC.
    const Case cases[] = {
        {"check value", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {0xD6, 0x4E}},
        {"no bytes", {}, {0x00, 0x00}},
        {"handshake in CRC form", {0x04, 0x80}, {0xBF, 0xBC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crc(c.input), c.crc);
    }
}

TEST(FrameCrc16Test, AgreesWithTheSimulatorsTableDrivenCrc) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // 125 bytes is what the CRC covers in the longest CRC request: length byte, code and 123
    // payload bytes. 2044 is a full 2048-byte frame less the start byte, the end byte and the two
    // CRC bytes.
    for (std::size_t size : {1u, 2u, 3u, 17u, 125u, 256u, 2044u}) {
        for (int round = 0; round < 8; ++round) {
            Bytes bytes(size);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
            const std::uint16_t want = uhfsim::Crc16(bytes);
            SCOPED_TRACE(size);
            // High byte first: a CRC of 0xD64E is stored as D6 4E.
            EXPECT_EQ(Crc(bytes), (Bytes{static_cast<std::uint8_t>(want >> 8),
                                         static_cast<std::uint8_t>(want & 0xFF)}));
        }
    }
}

// The request in the buffer, checked against the worked frames and against
// the simulator's encoder; nothing is written past the frame's last byte.
Bytes Build(std::uint8_t code, const Bytes& payload, bool crc) {
    FrameBuffer frame;
    frame.fill(kCanary);
    const std::uint32_t total = BuildRequest(frame, code, payload, crc);
    // A total of 0 means the request was refused. The buffer must then be untouched, and the empty
    // result lets callers compare the size with 0.
    if (total == 0) {
        EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](auto b) { return b == kCanary; }))
            << "a refused request left bytes in the buffer";
        return {};
    }
    EXPECT_TRUE(std::all_of(frame.begin() + total, frame.end(), [](auto b) {
        return b == kCanary;
    })) << "bytes written past the frame";
    return Bytes(frame.begin(), frame.begin() + total);
}

TEST(BuildRequestTest, WorkedFrames) {
    struct Case {
        const char* name;
        std::uint8_t code;
        Bytes payload;
        bool crc;
        Bytes frame;
    };
    // The length value counts the bytes between start and end, itself included: the plain
    // handshake has length byte and code, so 2, and the CRC form adds two bytes for 4. A payload
    // byte FF stays single here, because escapes are added on transmission and not in the built
    // frame.
    const Case cases[] = {
        {"handshake, plain", 0x00, {}, false, {0xAA, 0x02, 0x00, 0x55}},
        {"handshake, CRC", 0x00, {}, true, {0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55}},
        {"set power FF, plain", 0x02, {0x01, 0xFF}, false, {0xAA, 0x04, 0x02, 0x01, 0xFF, 0x55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Build(c.code, c.payload, c.crc), c.frame);
    }
    // In the CRC form the code differs only in bit 7.
    EXPECT_EQ(Build(0x42, {}, true).at(2), 0xC2);
    EXPECT_EQ(Build(0x42, {}, false).at(2), 0x42);
    EXPECT_EQ(Build(0x00, {}, true).at(2), 0x80);
}

TEST(BuildRequestTest, BothFormsMatchTheSimulatorsEncoder) {
    std::mt19937 random(11);
    // The three byte values that need an escape on the wire, used as the six-byte payload to show
    // that building leaves them as they are.
    const Bytes specials = {0xAA, 0x55, 0xFF, 0xAA, 0x55, 0xFF};
    for (bool crc : {false, true}) {
        // 83 bytes in plain form and 81 in CRC form both give the length value 85, which is 0x55,
        // the end byte's own value. 123 is the largest payload that the CRC form can carry.
        for (std::size_t size : {0u, 1u, 2u, 6u, 30u, 81u, 83u, 123u}) {
            for (std::uint8_t code : {0x00, 0x13, 0x3A, 0x42, 0x7F}) {
                Bytes payload(size);
                for (auto& b : payload) b = static_cast<std::uint8_t>(random());
                if (size == 6) payload = specials;
                SCOPED_TRACE(std::string(crc ? "CRC" : "plain") + " size " + std::to_string(size) +
                             " code " + std::to_string(code));
                const Bytes got = Build(code, payload, crc);
                uhfsim::Frame f;
                // The simulator's frame gets no separate CRC flag here; bit 7 of the code carries
                // the choice.
                f.code = crc ? static_cast<std::uint8_t>(code | 0x80) : code;
                f.payload = payload;
                EXPECT_EQ(got, uhfsim::Encode(f));
                // Length value and total length: P + 2 / P + 4, total L + 2.
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got[1], size + (crc ? 4 : 2));
                EXPECT_EQ(got.size(), got[1] + 2u);
            }
        }
    }
}

TEST(BuildRequestTest, LengthValueStaysInTheOneByteField) {
    struct Case {
        bool crc = false;
        std::size_t payload = 0;
        std::uint32_t total = 0;  // 0: refused
    };
    // The limit is a length value of 127: 125 + 2 in plain form, 123 + 4 in CRC form. One payload
    // byte more reaches 128 and is refused.
    const Case cases[] = {
        {.payload = 125, .total = 129},  // length value 127
        {.payload = 126, .total = 0},    // 128 would need the two-byte field
        {.payload = 2000, .total = 0},
        {.crc = true, .payload = 123, .total = 129},
        {.crc = true, .payload = 124, .total = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.crc ? "CRC" : "plain") + " payload " +
                     std::to_string(c.payload));
        const Bytes payload(c.payload, 0x11);
        const Bytes got = Build(0x14, payload, c.crc);
        // Covers refusals too, since Build returns no bytes for them and the expected total is 0.
        EXPECT_EQ(got.size(), c.total);
        if (c.total) {
            EXPECT_EQ(got[1], 127);
            EXPECT_EQ(got.back(), 0x55);
        }
    }
}

}  // namespace
}  // namespace uhftest
