// Output power, frequency record, version and status queries against the
// simulated module over a pseudo-terminal, in the plain and the CRC form.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "canary.h"
#include "settings_frames.h"
#include "sim_checks.h"
#include "sim_fixture.h"

namespace uhfit {
namespace {

using Bytes = std::vector<std::uint8_t>;
using uhftest::kCanary;

// Lets a test look at both ends of a call: what the library returned, and what the simulated
// module stored or received.
class SettingsTest : public SimTest {
  protected:
    // Returns a copy, so a value kept from before a call does not follow later changes. Call it
    // again after each command.
    uhfsim::Settings Settings() {
        return sim().With([](uhfsim::Module& m) { return m.state().settings; });
    }

    // Forgets the frames the module received so far.
    void Mark() { mark_ = uhftest::LastReceived(sim()); }
    // The wire bytes of every frame the module received since Mark().
    std::vector<Bytes> Wire() { return uhftest::ReceivedWire(sim(), mark_); }

  private:
    // Position in the module's log of received frames. Wire() returns only what came after it.
    std::uint64_t mark_ = 0;
};

TEST_F(SettingsTest, RequestsGoOutAsTheirWorkedFrames) {
    Connect();
    // Plain has to come first: the CRC switch stays on once set, and nothing in this loop turns it
    // off. TearDown() does that for the next test.
    for (bool crc : {false, true}) {
        if (crc) UHFFlagCrcOn();
        for (const uhftest::WorkedFrame& c : uhftest::SettingsWorkedFrames()) {
            const Bytes& want = crc ? c.crc : c.plain;
            // An empty entry means the worked frame has no bytes for this form, so the call is not
            // made.
            if (want.empty()) continue;
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            // Marking right before the call keeps the frames of Connect() and of earlier cases out
            // of the comparison.
            Mark();
            EXPECT_EQ(c.call(), 1);
            // Comparing the whole list also proves the count: a repeated or additional frame fails
            // just like a wrong byte.
            EXPECT_EQ(Wire(), std::vector<Bytes>{want});
        }
    }
    // No record for plans 4 to 255: nothing at all goes out.
    Mark();
    // The first number past the last plan, the first with the top bit set, and the largest a byte
    // holds.
    for (int plan : {4, 0x80, 0xFF})
        EXPECT_EQ(UHFSetFrequency_EX(static_cast<std::uint8_t>(plan)), 0);
    EXPECT_TRUE(Wire().empty());
}

// The getters with canary-filled out-parameters one byte wider than each.
struct Getter {
    const char* name;
    // Gets six buffers of 10 bytes. A getter with fewer out-parameters uses the first ones, and
    // the rest must stay untouched.
    std::function<std::uint8_t(std::array<std::array<std::uint8_t, 10>, 6>&)> call;
};

const Getter kGetters[] = {
    {"GetPower", [](auto& o) { return UHFGetPower(o[0].data()); }},
    {"GetFrequency",
     [](auto& o) {
         return UHFGetFrequency(o[0].data(), o[1].data(), o[2].data(), o[3].data(), o[4].data(),
                                o[5].data());
     }},
    {"GetVersion", [](auto& o) { return UHFGetVersion(o[0].data(), o[1].data()); }},
    {"ReadCommand", [](auto& o) { return UHFReadCommand(o[0].data()); }},
    {"ReadStatus", [](auto& o) { return UHFReadStatus(o[0].data()); }},
};

TEST_F(SettingsTest, AnAnswerThatFailsWritesNoOutParameter) {
    struct FaultCase {
        const char* name = "";
        // The form the request is sent in, which decides what WrongForm means: with true the
        // answer comes back plain, with false in the CRC form.
        bool crc = false;
        uhfsim::Fault fault = uhfsim::Fault::Noise;
    };
    const FaultCase faults[] = {
        {.name = "another code echoed", .fault = uhfsim::Fault::WrongCode},
        {.name = "plain answer to a CRC-form request",
         .crc = true,
         .fault = uhfsim::Fault::WrongForm},
        {.name = "CRC-form answer to a plain request", .fault = uhfsim::Fault::WrongForm},
        {.name = "CRC wrong", .crc = true, .fault = uhfsim::Fault::CorruptCrc},
    };
    Connect();
    for (const FaultCase& f : faults) {
        // Set both ways for each case, because the table alternates between plain and CRC and the
        // switch keeps its last value.
        if (f.crc)
            UHFFlagCrcOn();
        else
            UHFFlafCrcOff();
        for (const Getter& g : kGetters) {
            SCOPED_TRACE(std::string(g.name) + ": " + f.name);
            uhfsim::FaultRule rule;
            rule.fault = f.fault;
            // Spoils a single answer, so the second call below gets a good one and can succeed.
            rule.times = 1;
            // Installed after Connect(), so the fault hits the getter's answer and not the
            // connection's, and anew for each getter because the previous rule is used up.
            sim().SetFaults(uhfsim::FaultPlan{{rule}});
            std::array<std::array<std::uint8_t, 10>, 6> out;
            for (auto& o : out) o.fill(kCanary);
            Mark();
            EXPECT_EQ(g.call(out), 0);
            // Checks all 60 bytes, so a partly copied answer or a write to the wrong buffer shows
            // up too.
            for (const auto& o : out)
                for (std::uint8_t b : o) ASSERT_EQ(b, kCanary);
            // Must come before the second call, whose request would be counted as well. One frame
            // means the failed answer was not followed by a retry.
            EXPECT_EQ(Wire().size(), 1u) << "not exactly one request";
            // The next answer is whole again and is taken.
            EXPECT_EQ(g.call(out), 1);
        }
    }
    sim().ClearFaults();
}

TEST_F(SettingsTest, PowerRoundTrip) {
    Connect();
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        if (crc) UHFFlagCrcOn();
        // Values that need escapes on the wire go through unchanged.
        for (std::uint8_t power : {0x21, 0xAA, 0x55, 0xFF, 0x00}) {
            // The cast makes the trace show a number instead of a raw character.
            SCOPED_TRACE(int(power));
            ASSERT_EQ(UHFSetPower(power), 1);
            // Asks the module directly, since a set and a get with matching mistakes would still
            // agree with each other.
            EXPECT_EQ(Settings().power, power);
            std::uint8_t read[2] = {kCanary, kCanary};
            ASSERT_EQ(UHFGetPower(read), 1);
            EXPECT_EQ(read[0], power);
            EXPECT_EQ(read[1], kCanary);
        }
    }
}

TEST_F(SettingsTest, RefusedPowerChangesNothing) {
    // Puts the limit between the two values tried below: 0x21 is refused and 0x20, the limit
    // itself, is accepted.
    sim().With([](uhfsim::Module& m) { m.state().settings.maxPower = 0x20; });
    Connect();
    const std::uint8_t before = Settings().power;
    EXPECT_EQ(UHFSetPower(0x21), 0);
    EXPECT_EQ(Settings().power, before);
    EXPECT_EQ(UHFSetPower(0x20), 1);
    EXPECT_EQ(Settings().power, 0x20);
}

TEST_F(SettingsTest, FrequencyRecordRoundTrip) {
    Connect();
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        if (crc) UHFFlagCrcOn();
        const std::uint8_t pair[2] = {0xFF, 0xAA};
        // The arguments fill the seven-byte record in order, with the pair at indexes 2 and 3. No
        // two neighbouring bytes are equal, so swapping neighbours would be noticed.
        ASSERT_EQ(UHFSetFrequency(0xAA, 0x55, pair, 0x55, 0xFF, 0x12), 1);
        EXPECT_EQ(Settings().frequency,
                  (std::array<std::uint8_t, 7>{0xAA, 0x55, 0xFF, 0xAA, 0x55, 0xFF, 0x12}));

        // Three bytes each: the pair fills two and the single values one, so at least one canary
        // is left behind every value.
        std::array<std::array<std::uint8_t, 3>, 6> out;
        for (auto& o : out) o.fill(kCanary);
        ASSERT_EQ(UHFGetFrequency(out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                                  out[4].data(), out[5].data()),
                  1);
        const std::array<std::array<std::uint8_t, 3>, 6> expected{{
            {0xAA, kCanary, kCanary},
            {0x55, kCanary, kCanary},
            {0xFF, 0xAA, kCanary},  // the pair in wire order
            {0x55, kCanary, kCanary},
            {0xFF, kCanary, kCanary},
            {0x12, kCanary, kCanary},
        }};
        EXPECT_EQ(out, expected);
    }
}

TEST_F(SettingsTest, PresetPlans) {
    // Indexed by plan number, which is also the first byte of each record.
    const std::array<std::array<std::uint8_t, 7>, 4> presets{{
        {0x00, 0x01, 0x69, 0x05, 0x10, 0x02, 0x00},
        {0x01, 0x01, 0x73, 0x05, 0x10, 0x02, 0x00},
        {0x02, 0x00, 0x6C, 0x21, 0x0C, 0x04, 0x00},
        {0x03, 0x01, 0x72, 0x60, 0x01, 0x00, 0x00},
    }};
    Connect();
    for (bool crc : {false, true}) {
        if (crc) UHFFlagCrcOn();
        // Counts down so that the last plan set is 0, which the final check relies on. Going from
        // 0 back to 3 for the CRC round also changes the record.
        for (std::uint8_t plan : {3, 2, 1, 0}) {
            SCOPED_TRACE(testing::Message() << "plan " << int(plan) << (crc ? " crc" : ""));
            ASSERT_EQ(UHFSetFrequency_EX(plan), 1);
            EXPECT_EQ(Settings().frequency, presets[plan]);
        }
    }
    // No record for plan 4: nothing reaches the module.
    const std::size_t requests = sim().requests();
    EXPECT_EQ(UHFSetFrequency_EX(4), 0);
    // An unchanged request count shows that the refusal came from the library and not from the
    // module.
    EXPECT_EQ(sim().requests(), requests);
    EXPECT_EQ(Settings().frequency, presets[0]);
}

TEST_F(SettingsTest, VersionCommandAndStatus) {
    sim().With([](uhfsim::Module& m) {
        // Nine bytes in one field: the first six come back as the version, the last three as the
        // revision.
        m.state().settings.version = {'R', 'F', 0xAA, 0x55, 0xFF, 'X', 0x02, 0x07, 0x31};
        m.state().settings.commandByte = 0x5A;
        m.state().settings.statusByte = 0xFF;
    });
    Connect();
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        if (crc) UHFFlagCrcOn();
        // One byte more than the six expected, as revision has one more than its three, so that an
        // overrun hits a canary.
        std::array<std::uint8_t, 7> version;
        std::array<std::uint8_t, 4> revision;
        version.fill(kCanary);
        revision.fill(kCanary);
        ASSERT_EQ(UHFGetVersion(version.data(), revision.data()), 1);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(version, (std::array<std::uint8_t, 7>{'R', 'F', 0xAA, 0x55, 0xFF, 'X', kCanary}));
        EXPECT_EQ(revision, (std::array<std::uint8_t, 4>{0x02, 0x07, 0x31, kCanary}));

        std::uint8_t command[2] = {kCanary, kCanary};
        ASSERT_EQ(UHFReadCommand(command), 1);
        EXPECT_EQ(command[0], 0x5A);
        EXPECT_EQ(command[1], kCanary);
        std::uint8_t status[2] = {kCanary, kCanary};
        ASSERT_EQ(UHFReadStatus(status), 1);
        EXPECT_EQ(status[0], 0xFF);
        EXPECT_EQ(status[1], kCanary);
    }
}

}  // namespace
}  // namespace uhfit
