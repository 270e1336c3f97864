// The tool names each tag by its URI as well as its PC and EPC: on every
// inventory line, on a read, and in every JSON object that names a tag.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tooltest {
namespace {

// One expected tag, all as the tool prints it. The top five bits of pc give the EPC length in
// 16-bit words, so pc and epc must agree: 3000 means 6 words, or 24 hex digits, and 2800 means 5
// words, or 20 digits.
struct Named {
    std::string pc, epc, uri;
};
// Tags of the tag data standard's schemes, and one of none.
const std::vector<Named> kTags = {
    {"3000", "3074257BF7194E4000001A85", "urn:epc:id:sgtin:0614141.812345.6789"},
    {"3000", "322039324330800000000000", "urn:epc:id:sgln:061414100000..0"},
    {"2800", "E2801160600002054A6B", "urn:epc:raw:80.xE2801160600002054A6B"},
};

std::string UriOf(const std::string& epc) {
    for (const Named& t : kTags)
        if (t.epc == epc) return t.uri;
    // An unknown EPC must not yield an empty string: callers compare with value("uri", ""), so a
    // missing uri would then pass. This text fails the comparison and shows the EPC.
    return "(no such tag: " + epc + ")";
}

class ToolEpcUri : public testing::Test {
  protected:
    void SetUp() override {
        std::string file;
        // One EPC per line; the PC isn't handed over, though the tests still expect it in the
        // output.
        for (const Named& t : kTags) file += t.epc + "\n";
        sim_ = std::make_unique<ExternalSim>(
            std::vector<std::string>{"--tag-file", dir_.Write("tags", file)});
        ASSERT_TRUE(sim_->ok());
    }
    Result On(const std::vector<std::string>& args) {
        return Uhf(Join({"--device", sim_->device()}, args));
    }

    // Declared before sim_ so that it is destroyed after it, and the tag file's directory outlives
    // the simulator.
    uhftest::TempDir dir_;
    std::unique_ptr<ExternalSim> sim_;
};

TEST_F(ToolEpcUri, InventoryLinesAndObjectsNameEachTag) {
    const Result text = On({"inventory", "--count", "3"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The trailing " seen=" pins the end of the URI, so one with extra characters doesn't match.
    for (const Named& t : kTags)
        EXPECT_TRUE(Has(text.out, "tag pc=" + t.pc + " epc=" + t.epc + " uri=" + t.uri + " seen="))
            << t.uri << "\n"
            << text.out;

    const Result json = On({"--json", "inventory", "--count", "3"});
    EXPECT_EQ(json.status, 0) << json.err;
    // The loops below check only the objects they meet, so these counts are what fails when tags
    // are absent or repeated.
    std::size_t tags = 0, inSummary = 0;
    for (const auto& o : json.Json()) {
        if (o.value("event", "") == "tag") {
            EXPECT_EQ(o.value("uri", ""), UriOf(o["epc"])) << o.dump();
            ++tags;
        }
        if (o.value("event", "") != "summary") continue;
        for (const auto& t : o["tags"]) {
            EXPECT_EQ(t.value("uri", ""), UriOf(t["epc"])) << t.dump();
            ++inSummary;
        }
    }
    EXPECT_EQ(tags, kTags.size()) << json.out;
    EXPECT_EQ(inSummary, kTags.size()) << json.out;

    const Result single = On({"--json", "inventory", "--single"});
    EXPECT_EQ(single.status, 0) << single.err;
    const auto objects = single.Json();
    ASSERT_FALSE(objects.empty()) << single.out;
    EXPECT_EQ(objects[0].value("uri", ""), UriOf(objects[0]["epc"])) << single.out;

    // The module's buffer holds the same tags as records.
    const Result buffered = On({"buffered"});
    EXPECT_EQ(buffered.status, 0) << buffered.err;
    // Here the newline pins the end of the URI, which must close the line.
    for (const Named& t : kTags)
        EXPECT_TRUE(Has(buffered.out, " pc=" + t.pc + " epc=" + t.epc + " uri=" + t.uri + "\n"))
            << t.uri << "\n"
            << buffered.out;
    const Result records = On({"--json", "buffered"});
    std::size_t named = 0;
    for (const auto& o : records.Json()) {
        // Objects without an EPC carry no tag and are passed over; the count below keeps this from
        // hiding a lost record.
        if (!o.contains("epc")) continue;
        EXPECT_EQ(o.value("uri", ""), UriOf(o["epc"])) << o.dump();
        ++named;
    }
    EXPECT_EQ(named, kTags.size()) << records.out;
}

TEST_F(ToolEpcUri, ReadsAndChangesNameTheirTag) {
    const Named& sgtin = kTags[0];
    const Result read = On({"read", "--epc", sgtin.epc, "--bank", "tid"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(Has(read.out, "pc=3000 epc=" + sgtin.epc + " uri=" + sgtin.uri + ": E2"))
        << read.out;

    // Every command that names a tag, by its EPC or as the one that answered.
    const std::vector<std::vector<std::string>> commands = {
        {"read", "--epc", sgtin.epc, "--bank", "tid"},
        {"read", "--single", "--bank", "tid"},
        {"write", "--epc", kTags[1].epc, "--word", "0", "--data", "1234"},
        {"write", "--single", "--word", "0", "--data", "5678"},
        {"erase", "--epc", kTags[2].epc, "--word", "0", "--words", "1"},
        {"lock", "--epc", sgtin.epc, "--rule", "user=open", "--yes"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        const Result r = On(Join({"--json"}, command));
        EXPECT_EQ(r.status, 0) << r.err;
        const auto objects = r.Json();
        // An ASSERT, since objects[0] is read next; a failure also ends the test before the
        // remaining commands.
        ASSERT_EQ(objects.size(), 1u) << r.out;
        EXPECT_EQ(objects[0].value("uri", ""), UriOf(objects[0]["epc"])) << r.out;
    }

    // A new EPC: the old tag's URI and the new one's.
    const std::string gid = "355AB1C60003039000000190";
    // This comes last because it replaces the EPC by which the commands above select the tag.
    const Result moved = On({"--json", "write-epc", "--epc", sgtin.epc, "--new", gid, "--yes"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    const auto objects = moved.Json();
    ASSERT_EQ(objects.size(), 1u) << moved.out;
    EXPECT_EQ(objects[0].value("oldUri", ""), sgtin.uri);
    EXPECT_EQ(objects[0].value("uri", ""), "urn:epc:id:gid:95100000.12345.400");
}

}  // namespace
}  // namespace tooltest
