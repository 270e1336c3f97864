// The simulated module's command table: every command the library sends is
// answered, in the form of the request, with a status its judgement rule
// takes for success when the request is well formed; every other code gets
// the unknown-command status; an unpowered module answers nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module.h"
#include "tagfile.h"
#include "test_bytes.h"

namespace {

using uhfsim::Bytes;
using uhfsim::Frame;
using uhfsim::Module;
using uhfsim::Tag;
using uhftest::Cat;

// How the library judges the answer to each command.
enum class Rule { HighBit, Zero, One, TagError, Inventory };

// Restates the library's success rules so that the simulator's answers can be judged without the
// library. It looks at the status byte only, which is why HighBit and TagError share one test.
bool Passes(Rule rule, std::uint8_t status) {
    switch (rule) {
        case Rule::HighBit:
        case Rule::TagError:
            return (status & 0x80) == 0;
        case Rule::Zero:
            return status == 0x00;
        case Rule::One:
            return status == 0x01;
        case Rule::Inventory:
            // Both bits are tested at once: bit 0 must be set and bit 7 clear. 0x01 and 0x03 pass,
            // 0x00 and 0x81 fail.
            return (status & 0x81) == 0x01;
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return false;
}

const Bytes kEpc{0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01};
// The PC word 0x3000 has to fit the EPC: its top five bits give the length in words, 6 here, for
// twelve bytes. kEpc must stay defined above, as this initialiser reads it.
const Bytes kPcEpc = [] {
    Bytes b{0x30, 0x00};
    b.insert(b.end(), kEpc.begin(), kEpc.end());
    return b;
}();
const Bytes kZeroPw{0, 0, 0, 0};
// Must equal the kill password OneTag() sets, 0x8765ABCD, high byte first, or the kill requests
// would not be well formed for that tag.
const Bytes kKillPw{0x87, 0x65, 0xAB, 0xCD};
const Bytes kUserSecured{0x00, 0x0C, 0x02};  // lock payload: user memory secured

struct Command {
    // Plain code, below 0x80; the tests add the form bit. It also serves as an index into a table
    // of 128 entries.
    std::uint8_t code;
    const char* name;
    Bytes payload;  // a well-formed request
    Rule rule;
};

// The library's command index, each with a request as the library builds it.
const std::vector<Command>& Index() {
    // Codes may repeat: 0x13 and 0x20 each appear with a word count and with a count of zero.
    // Requests that address a tag end with kPcEpc, while their Single counterparts leave it out.
    static const std::vector<Command> commands = {
        {0x00, "handshake", {}, Rule::Zero},
        {0x01, "GetPower", {}, Rule::HighBit},
        {0x02, "SetPower", {0x01, 0x1A}, Rule::HighBit},
        {0x05, "GetFrequency", {}, Rule::HighBit},
        {0x06, "SetFrequency", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, Rule::HighBit},
        {0x07, "GetVersion", {}, Rule::HighBit},
        {0x08, "ReadCommand", {}, Rule::Zero},
        {0x09, "ReadStatus", {}, Rule::Zero},
        {0x10, "Inventory", {}, Rule::Inventory},
        {0x11, "Inventory with argument", {0x20}, Rule::Inventory},
        {0x12, "StopGet", {}, Rule::HighBit},
        {0x13, "ReadData", Cat({kZeroPw, {0x02, 0x00, 0x02}, kPcEpc}), Rule::TagError},
        {0x13, "ReadDataNoCnt", Cat({kZeroPw, {0x03, 0x00, 0x00}, kPcEpc}), Rule::TagError},
        {0x14, "WriteData", Cat({kZeroPw, {0x03, 0x00, 0x01, 0x12, 0x34}, kPcEpc}), Rule::TagError},
        {0x15, "EraseData", Cat({kZeroPw, {0x03, 0x00, 0x01}, kPcEpc}), Rule::TagError},
        {0x16, "LockMem", Cat({kZeroPw, kUserSecured, kPcEpc}), Rule::TagError},
        {0x17, "KillTag", Cat({kKillPw, kPcEpc}), Rule::TagError},
        {0x18, "InventorySingle", {}, Rule::HighBit},
        {0x20, "ReadDataSingle", Cat({kZeroPw, {0x02, 0x00, 0x02}}), Rule::TagError},
        {0x20, "ReadDataSingleNoCnt", Cat({kZeroPw, {0x03, 0x00, 0x00}}), Rule::TagError},
        {0x21, "WriteDataSingle", Cat({kZeroPw, {0x03, 0x00, 0x01, 0x12, 0x34}}), Rule::TagError},
        {0x22, "EraseDataSingle", Cat({kZeroPw, {0x03, 0x00, 0x01}}), Rule::TagError},
        {0x23, "LockMemSingle", Cat({kZeroPw, kUserSecured}), Rule::TagError},
        {0x24, "KillTagSingle", kKillPw, Rule::TagError},
        // Slot 0, target S0, action 0, EPC bank, bit 0x20, 16 mask bits, truncate 0.
        {0x38,
         "AddSelect",
         {0x00, 0x0A, 0x00, 0x00, 0x01, 0x20, 0x10, 0x30, 0x08, 0x00},
         Rule::Zero},
        {0x39, "DeleteSelect", {0xFF}, Rule::Zero},
        {0x3A, "GetSelect", {0x00, 0x00}, Rule::One},
        {0x3B, "ChooseSelect", {0x00, 0x00}, Rule::Zero},
        {0x40, "InventoryAdvanced", {0x00, 0x00, 0x00, 0x00}, Rule::One},
        {0x42, "ReadBuffer", {0x00, 0x00, 0x00, 0x00}, Rule::One},
    };
    return commands;
}

// One tag that suits the requests in Index(): its EPC is the one they name, its access password is
// zero like kZeroPw, and its kill password is kKillPw.
uhfsim::ModuleConfig OneTag() {
    uhfsim::ModuleConfig c;
    Tag t = Tag::Make(kEpc, Bytes{0xE2, 0x80, 0x11, 0x05, 0x20, 0x00, 0x41, 0x42}, 8);
    t.SetPasswords(0x8765ABCD, 0);
    c.tags.push_back(t);
    return c;
}

// Hands the frame straight to the module, with no encoding, stuffing or CRC in between. Bit 7 of
// `code` is all that tells the module which form was asked for.
std::vector<uhfsim::Outgoing> Send(Module& m, std::uint8_t code, const Bytes& payload) {
    Frame f;
    f.code = code;
    f.payload = payload;
    return m.Handle(f, uhfsim::Clock::now());
}

TEST(SimModule, EveryCommandOfTheIndexIsAnsweredInTheFormOfItsRequest) {
    for (const Command& c : Index()) {
        for (std::uint8_t form : {0x00, 0x80}) {
            SCOPED_TRACE(std::string(c.name) + (form ? " CRC" : " plain"));
            // A new module for each request, because some change the tag: after KillTag the only
            // tag would be dead and later requests could not succeed.
            Module m(OneTag());
            const std::uint8_t code = static_cast<std::uint8_t>(c.code | form);
            EXPECT_TRUE(m.Knows(code));
            const auto out = Send(m, code, c.payload);
            // Stops here if there is no answer, since front() on an empty vector is undefined.
            ASSERT_FALSE(out.empty()) << "no answer";
            // Only the first frame is judged. The number of frames is left open, as a command may
            // produce more than one.
            const Frame& answer = out.front().frame;
            EXPECT_EQ(answer.code, code);
            ASSERT_FALSE(answer.payload.empty()) << "no status byte";
            EXPECT_TRUE(Passes(c.rule, answer.payload[0]))
                << "status " << int(answer.payload[0]) << " fails the library's rule";
            EXPECT_NE(answer.payload[0], uhfsim::kStatusUnknownCommand);
        }
    }
}

TEST(SimModule, EveryOtherCodeGetsTheUnknownCommandStatus) {
    // Indexed by plain code, hence 128 entries; bit 7 is the form and is added in the inner loop.
    // Codes listed twice simply set the same entry again.
    std::vector<bool> known(128, false);
    for (const Command& c : Index()) known[c.code] = true;
    // One module takes all the unknown codes in turn, so the check after the loop can show that
    // none of them disturbed it.
    Module m(OneTag());
    for (unsigned plain = 0; plain < 128; ++plain) {
        if (known[plain]) continue;
        for (std::uint8_t form : {0x00, 0x80}) {
            const auto code = static_cast<std::uint8_t>(plain | form);
            SCOPED_TRACE(code);
            EXPECT_FALSE(m.Knows(code));
            // Tried with and without a payload, because the answer must depend on the code alone.
            for (const Bytes& payload : {Bytes{}, Bytes{0x01, 0x02, 0x03}}) {
                const auto out = Send(m, code, payload);
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0].frame.code, code);
                EXPECT_EQ(out[0].frame.payload, Bytes{uhfsim::kStatusUnknownCommand});
            }
        }
    }
    // The unknown command changed nothing: the module still answers as before.
    const auto out = Send(m, 0x01, {});
    ASSERT_EQ(out.size(), 1u);
    // Expects success followed by the module's current power. The outer parentheses are needed:
    // the macro would otherwise split its arguments at the comma inside the braces.
    EXPECT_EQ(out[0].frame.payload, (Bytes{0x00, m.state().settings.power}));
    // The failure status fails every rule the library applies.
    for (Rule r : {Rule::HighBit, Rule::Zero, Rule::One, Rule::TagError, Rule::Inventory})
        EXPECT_FALSE(Passes(r, uhfsim::kStatusUnknownCommand));
}

TEST(SimModule, UnpoweredModuleAnswersNothingUntilPoweredAndRouted) {
    uhfsim::ModuleConfig config = OneTag();
    config.requirePower = true;
    Module m(config);
    // Uses the handshake as a probe: it needs no payload and no tag, so silence can only mean that
    // the module is not reachable.
    auto answers = [&] { return !Send(m, 0x00, {}).empty(); };
    EXPECT_FALSE(answers());
    EXPECT_FALSE(Send(m, 0x7F, {}).size()) << "an unknown command is answered unpowered";
    // UHFInit's records: start-up, line 1 on, port switched to channel 1.
    m.DriverRecord(4, 0, 0);
    m.DriverRecord(10, 1, 0x02);
    EXPECT_FALSE(answers()) << "answered before the port was routed to it";
    m.DriverRecord(6, 1, 1);
    EXPECT_TRUE(answers());
    m.DriverRecord(10, 1, 0x00);  // line 1 off again
    // The port is still routed to the module here; losing power is enough to silence it.
    EXPECT_FALSE(answers());
}

TEST(SimModule, UnpoweredModulePlansNothingUntilPoweredAgain) {
    uhfsim::ModuleConfig config = OneTag();
    config.requirePower = true;
    Module m(config);
    // Repeats the routing record after each change of the line, so power is the only thing that
    // differs between the two states.
    auto power = [&](bool on) {
        m.DriverRecord(10, 1, on ? 0x02 : 0x00);
        m.DriverRecord(6, 1, 1);
    };
    power(true);
    // Times are passed in explicitly, counted from t0, so the test moves a second ahead without
    // waiting.
    const auto t0 = uhfsim::Clock::now();
    // Exactly one frame comes back at once; the status frame that belongs to the command is left
    // scheduled for later.
    ASSERT_EQ(m.Handle(Frame{0x40, {0, 0, 0, 0}}, t0).size(), 1u);
    ASSERT_TRUE(m.NextDue().has_value());
    // Unpowered, the status frame is not due: a server waiting for it would
    // wake again at once, and for ever.
    power(false);
    EXPECT_FALSE(m.NextDue().has_value());
    EXPECT_TRUE(m.Poll(t0 + std::chrono::seconds(1)).empty());
    power(true);
    ASSERT_TRUE(m.NextDue().has_value());
    // Polls at the same moment that gave nothing while unpowered. The frame was held back, not
    // dropped, and is delivered once.
    const auto status = m.Poll(t0 + std::chrono::seconds(1));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].frame.code, 0x40);
}

// A tag that ignores writes answers every write and erase it would carry
// out as done, and keeps its words; one it would refuse is refused as ever.
TEST(SimModule, ATagThatIgnoresWritesAcknowledgesThemAndKeepsItsWords) {
    struct Case {
        const char* name;
        std::uint8_t code;
        Bytes payload;
        std::uint8_t status;  // of the answer
    } cases[] = {
        {"WriteData", 0x14, Cat({kZeroPw, {0x03, 0x00, 0x01, 0x12, 0x34}, kPcEpc}), 0x00},
        {"WriteDataSingle", 0x21, Cat({kZeroPw, {0x03, 0x00, 0x01, 0x12, 0x34}}), 0x00},
        {"EraseData", 0x15, Cat({kZeroPw, {0x03, 0x00, 0x01}, kPcEpc}), 0x00},
        {"WriteData of the EPC", 0x14, Cat({kZeroPw, {0x01, 0x02, 0x01, 0xAB, 0xCD}, kPcEpc}),
         0x00},
        {"WriteData past the bank", 0x14, Cat({kZeroPw, {0x03, 0x08, 0x01, 0x12, 0x34}, kPcEpc}),
         0x81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uhfsim::ModuleConfig config = OneTag();
        config.tags[0].banks[uhfsim::kUserBank][0] = 0xCAFE;
        config.tags[0].ignoresWrites = true;
        Module m(config);
        const auto before = m.state().tags[0].banks;
        const auto out = Send(m, c.code, c.payload);
        ASSERT_FALSE(out.empty());
        ASSERT_FALSE(out[0].frame.payload.empty());
        EXPECT_EQ(out[0].frame.payload[0], c.status);
        EXPECT_EQ(m.state().tags[0].banks, before);
        EXPECT_EQ(m.state().tags[0].banks[uhfsim::kUserBank][0], 0xCAFE);
    }
}

}  // namespace

// Tags with presence windows answer only inside them, counted from the
// module's start, and a running inventory is due again when a tag comes or
// goes, so that it reports the newcomer without waiting for a request.
TEST(SimModule, TagsAnswerOnlyInsideTheirPresenceWindows) {
    using std::chrono::milliseconds;
    std::vector<uhfsim::Tag> tags;
    ASSERT_TRUE(uhfsim::ParseTags("E2001111\nE2002222 present=1-3,5.5-6\nE2003333 present=2-4\n",
                                  &tags, nullptr));
    uhfsim::ModuleConfig config;
    config.tags = tags;
    config.reportPace = milliseconds(1);
    Module m(config);
    const auto start = m.startedAt();
    struct Case {
        int ms;
        std::vector<std::size_t> visible;
    };
    const std::vector<Case> cases = {
        {0, {0}},       {999, {0}},  {1000, {0, 1}}, {2500, {0, 1, 2}}, {2999, {0, 1, 2}},
        {3000, {0, 2}}, {4000, {0}}, {5500, {0, 1}}, {6000, {0}},       {60000, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        (void)m.Poll(start + milliseconds(c.ms));
        EXPECT_EQ(m.state().VisibleTags(), c.visible);
    }

    // One report per tag in the field; then, with nothing left to report,
    // the module is due at the next time a tag comes or goes.
    Frame inventory{0x10, {}};
    ASSERT_EQ(m.Handle(inventory, start + milliseconds(500)).size(), 1u);
    const auto reports = m.Poll(start + milliseconds(600));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(m.NextDue(), start + milliseconds(1000));
    // The newcomer is reported when it comes, then the next edge is due.
    const auto later = m.Poll(start + milliseconds(1000));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].frame.payload, (Bytes{0x00, 0x10, 0x00, 0xE2, 0x00, 0x22, 0x22}));
    EXPECT_EQ(m.NextDue(), start + milliseconds(2000));
}
