// inventory on several readers at once (--device given several times): each
// reader's reports carry its device, the run's limits hold for all of them,
// a lost reader is reported while the others go on, Ctrl-C stops them all.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace tooltest {
namespace {

// Simulated readers, each with tags of its own (its own seed).
struct Readers {
    // `extra` goes to the first simulator only, so a fault passed there hits one reader. The seeds
    // are 10, 11, 12 and so on. A simulator that fails to start is not reported here; callers
    // check ok() before Args().
    explicit Readers(std::size_t n, std::vector<std::string> extra = {}) {
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::string> args = {"--repeat", "--tags", "2", "--seed",
                                             std::to_string(10 + i)};
            if (i == 0) args.insert(args.end(), extra.begin(), extra.end());
            sims.push_back(std::make_unique<ExternalSim>(args));
        }
    }
    bool ok() const {
        for (const auto& s : sims)
            if (!s->ok()) return false;
        return true;
    }
    // Gives "--device A --device B" in the order of `sims`. The tests put it in front of the
    // subcommand.
    std::vector<std::string> Args() const {
        std::vector<std::string> args;
        for (const auto& s : sims) args.insert(args.end(), {"--device", s->device()});
        return args;
    }
    // Held by pointer because ExternalSim can be neither copied nor moved, which a vector of the
    // objects themselves would need in order to grow.
    std::vector<std::unique_ptr<ExternalSim>> sims;
};

// The EPCs of each device's tag lines.
std::map<std::string, std::set<std::string>> EpcsByDevice(
    const std::vector<nlohmann::json>& lines) {
    // The sets fold repeated reports of one tag together, so their sizes count distinct tags.
    // Lines without an "event" are passed over.
    std::map<std::string, std::set<std::string>> epcs;
    for (const auto& j : lines)
        if (j.value("event", "") == "tag") epcs[j["device"]].insert(j["epc"].get<std::string>());
    return epcs;
}

TEST(ToolReaders, EachReportCarriesItsReaderAndTheSummaryCountsEach) {
    for (const std::size_t n : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(n) + " readers");
        Readers readers(n);
        ASSERT_TRUE(readers.ok());
        const Result r = Uhf(Join(readers.Args(), {"--json", "inventory", "--duration", "1"}));
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = r.Json();
        ASSERT_FALSE(lines.empty()) << r.out;
        // Tag lines counted by device, to be compared with the summary's own "reports". A device
        // without any tag line counts as 0 there.
        std::map<std::string, std::size_t> reports;
        for (const auto& j : lines) {
            ASSERT_TRUE(j.contains("device") || j["event"] == "summary") << j.dump();
            if (j["event"] == "tag") ++reports[j["device"]];
        }
        const auto epcs = EpcsByDevice(lines);
        ASSERT_EQ(epcs.size(), n) << r.out;
        std::set<std::string> every;
        for (const auto& [device, set] : epcs) {
            EXPECT_EQ(set.size(), 2u) << device;
            every.insert(set.begin(), set.end());
        }
        // The union reaches 2 * n only when the sets have no EPC in common: with 3 readers, 6
        // distinct tags. A tag also listed under another device would make the union smaller than
        // the sum of the sets.
        EXPECT_EQ(every.size(), 2 * n);  // no report under another reader's name
        const auto& summary = lines.back();
        EXPECT_EQ(summary["event"], "summary");
        EXPECT_EQ(summary["unique"], 2 * n);
        ASSERT_EQ(summary["readers"].size(), n);
        for (const auto& reader : summary["readers"]) {
            EXPECT_EQ(reader["reports"], reports[reader["device"]]) << reader.dump();
            EXPECT_EQ(reader["lost"], false);
        }
        // Every module was stopped at the end.
        for (const auto& sim : readers.sims)
            EXPECT_TRUE(Has(sim->Requests().back(), "StopGet")) << sim->Trace();
    }
}

TEST(ToolReaders, CountAndDurationHoldForTheWholeRun) {
    // Two tags on each of three readers make six, so a count of 5 can be reached only by adding
    // the readers up. No duration is given: if the count did not end the run, Run would kill the
    // tool at its timeout and the status would be -1.
    Readers readers(3);
    ASSERT_TRUE(readers.ok());
    const Result r = Uhf(Join(readers.Args(), {"--json", "inventory", "--count", "5"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = r.Json();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["unique"], 5) << r.out;
    std::set<std::string> seen;
    for (const auto& j : lines)
        if (j.value("event", "") == "tag") seen.insert(j["epc"].get<std::string>());
    EXPECT_EQ(seen.size(), 5u);
}

TEST(ToolReaders, ALostReaderIsReportedWhileTheOthersGoOn) {
    // The first reader is unplugged after some reports.
    Readers readers(3, {"--fault", "unplug:skip=20:times=1"});
    ASSERT_TRUE(readers.ok());
    const std::string gone = readers.sims[0]->device();
    const Result r = Uhf(Join(readers.Args(), {"--json", "inventory", "--duration", "2"}));
    EXPECT_EQ(r.status, 3) << r.err;
    const auto lines = r.Json();
    // Starts one past the last index, so that the ASSERT_LT below fails when no "lost" event was
    // found.
    std::size_t lostAt = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].value("event", "") == "lost") {
            EXPECT_EQ(lines[i]["device"], gone);
            EXPECT_EQ(lines[i]["error"]["kind"], "device");
            lostAt = i;
        }
    ASSERT_LT(lostAt, lines.size()) << r.out;
    // The others still reported after it.
    std::set<std::string> after;
    for (std::size_t i = lostAt + 1; i < lines.size(); ++i)
        if (lines[i].value("event", "") == "tag")
            after.insert(lines[i]["device"].get<std::string>());
    // Equality checks both sides: the two remaining readers each reported a tag after the loss,
    // and the lost one reported none.
    EXPECT_EQ(after, (std::set<std::string>{readers.sims[1]->device(), readers.sims[2]->device()}));
    const auto& summary = lines.back();
    EXPECT_EQ(summary["ok"], false);
    // Exactly the unplugged reader may be marked lost; for the others the right-hand side is
    // false.
    for (const auto& reader : summary["readers"])
        EXPECT_EQ(reader["lost"], reader["device"] == gone) << reader.dump();
    EXPECT_TRUE(Has(r.err, "reader lost: " + gone)) << r.err;
}

// On a terminal the live table has a reader column: the readers that saw
// each tag.
TEST(ToolReaders, TheLiveTableNamesTheReaders) {
    Readers readers(2);
    ASSERT_TRUE(readers.ok());
    RunOptions o;
    // Only stdout is the terminal, so the table arrives in r.tty while errors still come through
    // the pipe into r.err.
    o.terminal.out = true;
    o.terminal.columns = 200;
    const Result r = Uhf(Join(readers.Args(), {"inventory", "--duration", "1"}), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.tty, "\x1b[2K")) << "redrawn in place";
    EXPECT_FALSE(Has(r.tty, "tag pc=")) << "no per-report lines on a terminal";
    std::size_t rows = 0;
    for (const std::string& line : Lines(r.tty)) {
        // Keeps what follows the last erase sequence of the line, which is 4 bytes long:
        // "\x1b[2Kreader  EPC" becomes "reader  EPC". A line without the sequence is kept whole.
        const std::string plain =
            line.substr(line.rfind("\x1b[2K") == std::string::npos ? 0 : line.rfind("\x1b[2K") + 4);
        if (plain.rfind("reader ", 0) == 0) {
            EXPECT_TRUE(Has(plain, "EPC")) << plain;
        }
        // A row counts when it starts with the device and a space. The indented lines checked at
        // the end of the test start with blanks and so do not count. Redrawn rows are counted
        // again, which is why the total is only a lower bound.
        for (const auto& sim : readers.sims)
            if (plain.rfind(sim->device() + " ", 0) == 0) ++rows;
    }
    EXPECT_GE(rows, 4u) << r.tty;  // two tags of each reader, in the final table at least
    for (const auto& sim : readers.sims) EXPECT_TRUE(Has(r.tty, "  " + sim->device() + ": "));
}

TEST(ToolReaders, CtrlCStopsEveryReader) {
    Readers readers(2);
    ASSERT_TRUE(readers.ok());
    const Result r = UhfInterruptedAfterFirstLine(Join(readers.Args(), {"inventory"}));
    // r.status would be that of the bash script. The tool's exit status is the number in the
    // "status N" line the script writes to stderr.
    EXPECT_TRUE(Has(r.err, "status 0\n")) << r.err;
    // The script echoes the line it waited for, so r.out holds that line as well as what the tool
    // wrote after the signal.
    ASSERT_GE(r.OutLines().size(), 2u) << r.out;
    EXPECT_TRUE(Has(r.out, "summary: ")) << r.out;
    for (const auto& sim : readers.sims) {
        EXPECT_TRUE(Has(r.out, "  " + sim->device() + ": ")) << r.out;
        // back() needs at least one request. The last one being StopGet shows that the reader was
        // told to stop and was asked nothing afterwards.
        EXPECT_TRUE(Has(sim->Requests().back(), "StopGet")) << sim->Trace();
    }
}

}  // namespace
}  // namespace tooltest
