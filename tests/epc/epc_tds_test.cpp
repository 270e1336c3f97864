// UHFEpcToUri against an independent implementation of the tag data
// standard, the npm package epc-tds 1.4.1 run by node: thousands of random
// valid EPCs of each scheme, over every partition, whose URI the test also
// writes itself from the fields it drew. The package is installed into the
// build tree by the test; without the registry the tests skip, saying so.
//
// Where epc-tds departs from the standard's URI grammar the standard holds:
// each such case is named in kDepartures, with what each side gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "epc_blocks.h"
#include "epc_schemes.h"
#include "uhf.h"

namespace {

using epctest::BitWriter;
using epctest::Block;
using epctest::Bytes;
using epctest::FromHex;
using epctest::Hex;
using epctest::kSchemes;
using epctest::Row;
using epctest::Scheme;
using epctest::UriOf;

constexpr char kPackage[] = "epc-tds@1.4.1";

struct Finished {
    int status = -1;  // exit status; -1 when it did not exit by itself
    std::string out;  // standard output and standard error
};

// Runs `argv` (the program looked up on PATH) with `input` on its standard
// input until it exits, and collects what it writes. The child dies with
// this process; one that runs past `limit` is killed by its pid.
Finished RunToEnd(const std::vector<std::string>& argv, const std::string& input,
                  std::chrono::seconds limit) {
    Finished result;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    int toChild = in[1];
    if (input.empty()) {
        close(toChild);
        toChild = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
        poll(fds, 2, 100);
        if (fds[1].revents != 0) {
            const ssize_t n = write(toChild, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(toChild);
                toChild = -1;
            }
        }
        if (fds[0].revents != 0) {
            char buf[65536];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    if (toChild >= 0) close(toChild);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The lines of npm's error that say what failed: its code and its reason.
std::string Gist(const std::string& npm) {
    const std::regex telling("(code|reason|FetchError|request to)");
    std::string gist;
    std::istringstream in(npm);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, telling) && gist.size() < 1000) gist += line + "\n";
    return gist.empty() ? npm.substr(0, 1000) : gist;
}

// Installs the package into the build tree once (one test process at a
// time, under a lock), unless it is there. Returns why the tests must skip,
// empty when they can run; fails the test where npm failed for another
// reason than the registry.
std::string InstallEpcTds() {
    const std::string dir = UHF_EPC_TDS_DIR;
    const int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    std::string why;
    std::ifstream manifest(dir + "/node_modules/epc-tds/package.json");
    std::stringstream text;
    text << manifest.rdbuf();
    if (!std::regex_search(text.str(), std::regex("\"version\"\\s*:\\s*\"1\\.4\\.1\""))) {
        const Finished npm = RunToEnd({"npm", "install", "--prefix", dir, "--no-audit", "--no-fund",
                                       "--fetch-retries=0", "--fetch-timeout=30000", kPackage},
                                      "", std::chrono::seconds(240));
        if (npm.status == 127) {
            ADD_FAILURE() << "npm is not installed (scripts/install-deps installs it)";
        } else if (npm.status != 0) {
            const std::regex unreachable(
                "E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH|HOSTUNREACH|"
                "SOCKETTIMEOUT)|network|fetch failed");
            if (std::regex_search(npm.out, unreachable))
                why = std::string("the npm registry cannot be reached to install ") + kPackage +
                      ", so the URIs are not compared with it. npm said:\n" + Gist(npm.out);
            else
                ADD_FAILURE() << "npm install " << kPackage << " failed (" << npm.status << "):\n"
                              << npm.out;
        }
    }
    if (lock >= 0) close(lock);
    return why;
}

// epc-tds's pure identity URI of each EPC (hex), or "error: " and what it
// threw.
std::vector<std::string> EpcTdsUris(const std::vector<std::string>& hexes) {
    std::string input;
    for (const std::string& h : hexes) input += h + "\n";
    const Finished node =
        RunToEnd({"node", UHF_EPC_TDS_SCRIPT, UHF_EPC_TDS_DIR}, input, std::chrono::seconds(120));
    EXPECT_EQ(node.status, 0) << node.out.substr(0, 2000);
    std::vector<std::string> lines;
    std::istringstream in(node.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), hexes.size()) << node.out.substr(0, 2000);
    lines.resize(hexes.size());
    return lines;
}

class EpcTds : public testing::Test {
  protected:
    static void SetUpTestSuite() { skip_ = InstallEpcTds(); }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static inline std::string skip_;
};

std::string Decimal(std::uint64_t value, int digits) {
    if (digits == 0) return "";
    char text[24];
    std::snprintf(text, sizeof text, "%0*" PRIu64, digits, value);
    return text;
}

struct Drawn {
    std::string hex;
    std::string uri;      // the standard's, written from the fields drawn
    bool emptyReference;  // a reference of no digits (see kDepartures)
};

// A random valid EPC of `scheme`: a random partition, and each field with a
// random number of digits (or bits) up to what the partition allows, so
// that short, long and zero values all come.
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : random_(seed) {}

    Drawn Of(const Scheme& scheme) {
        BitWriter bits;
        bits.Put(scheme.header, 8);
        std::string uri = std::string("urn:epc:id:") + scheme.name + ":";
        bool empty = false;
        const char* separator = "";
        if (!scheme.partitions.empty()) {
            const int partition = static_cast<int>(Below(scheme.partitions.size()));
            const Row& row = scheme.partitions[static_cast<std::size_t>(partition)];
            bits.Put(Below(8), 3);  // the filter value
            bits.Put(static_cast<std::uint64_t>(partition), 3);
            const std::uint64_t prefix = WithDigits(row.companyDigits);
            bits.Put(prefix, row.companyBits);
            uri += Decimal(prefix, row.companyDigits) + ".";
            if (scheme.plainReference) {
                const std::uint64_t reference = WithBits(row.referenceBits);
                bits.Put(reference, row.referenceBits);
                uri += std::to_string(reference);
            } else {
                const std::uint64_t reference = WithDigits(row.referenceDigits);
                bits.Put(reference, row.referenceBits);
                uri += Decimal(reference, row.referenceDigits);
                empty = row.referenceDigits == 0;
            }
            separator = ".";
        }
        for (int width : scheme.integers) {
            const std::uint64_t value = WithBits(width);
            bits.Put(value, width);
            uri += separator + std::to_string(value);
            separator = ".";
        }
        bits.Put(0, scheme.unallocated);
        EXPECT_EQ(bits.bytes().size(), 12u) << scheme.name;
        return {Hex(bits.bytes()), uri, empty};
    }

  private:
    std::uint64_t Below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
    }
    // A value of 0 to `digits` digits (0 for none), evenly by length.
    std::uint64_t WithDigits(int digits) {
        const int length = static_cast<int>(Below(static_cast<std::uint64_t>(digits) + 1));
        if (length == 0) return 0;
        std::uint64_t low = 1;
        for (int i = 1; i < length; ++i) low *= 10;
        return std::uniform_int_distribution<std::uint64_t>(low, low * 10 - 1)(random_);
    }
    // A value of 0 to `bits` significant bits, evenly by length.
    std::uint64_t WithBits(int bits) {
        const int length = static_cast<int>(Below(static_cast<std::uint64_t>(bits) + 1));
        if (length == 0) return 0;
        const std::uint64_t low = std::uint64_t{1} << (length - 1);
        return low | (Below(low));
    }
    std::mt19937_64 random_;
};

// epc-tds writes a reference of no digits (SGLN-96 and GRAI-96 at
// partition 0) as "0"; the grammar's component is empty there.
std::string EmptyComponentAsZero(const std::string& uri) {
    const std::size_t at = uri.find("..");
    return at == std::string::npos ? uri : uri.substr(0, at) + ".0." + uri.substr(at + 2);
}

constexpr int kEpcsPerScheme = 4000;

// One process for every scheme, so that a run installs the package once.
TEST_F(EpcTds, RandomValidEpcsOfEachSchemeGiveTheSameUri) {
    for (std::size_t s = 0; s < kSchemes.size(); ++s) {
        const Scheme& scheme = kSchemes[s];
        SCOPED_TRACE(scheme.name);
        Draw draw(0x5EED0000u + s);
        std::vector<Drawn> drawn;
        std::vector<std::string> hexes;
        for (int i = 0; i < kEpcsPerScheme; ++i) {
            drawn.push_back(draw.Of(scheme));
            hexes.push_back(drawn.back().hex);
        }
        const std::vector<std::string> theirs = EpcTdsUris(hexes);
        // The first few EPCs that differ are reported, not thousands.
        int differing = 0;
        for (std::size_t i = 0; i < drawn.size() && differing < 10; ++i) {
            const Drawn& d = drawn[i];
            SCOPED_TRACE(d.hex);
            const std::string ours = UriOf(Block(FromHex(d.hex)));
            const std::string expected = d.emptyReference ? EmptyComponentAsZero(d.uri) : d.uri;
            if (ours != d.uri || theirs[i] != expected) ++differing;
            EXPECT_EQ(ours, d.uri);
            EXPECT_EQ(theirs[i], expected);
        }
    }
}

// The cases where epc-tds 1.4.1 departs from the standard's URI grammar,
// each with the standard's URI (the library's) and epc-tds's. A value out
// of range for its partition has no pure identity URI: the standard's
// decoding fails, and the EPC is given as its raw URI.
struct Departure {
    const char* what;
    const char* epc;
    const char* standard;
    const char* epcTds;  // a prefix, for what it throws
};
const Departure kDepartures[] = {
    {"SGLN-96 partition 0: the empty location reference is written 0", "322039324330800000000000",
     "urn:epc:id:sgln:061414100000..0", "urn:epc:id:sgln:061414100000.0.0"},
    {"GRAI-96 partition 0: the empty asset type is written 0", "330039324330800000000001",
     "urn:epc:id:grai:061414100000..1", "urn:epc:id:grai:061414100000.0.1"},
    {"SGTIN-96 partition 6: a company prefix of seven digits is written whole",
     "303BD0900000008000000005", "urn:epc:raw:96.x303BD0900000008000000005",
     "urn:epc:id:sgtin:1000000.0000002.5"},
    {"SGTIN-96 partition 0: an item reference of two digits is written whole",
     "302000000000068000000005", "urn:epc:raw:96.x302000000000068000000005",
     "urn:epc:id:sgtin:000000000001.10.5"},
    {"SSCC-96 partition 6: a serial reference of twelve digits is written whole",
     "31180000574876E800000000", "urn:epc:raw:96.x31180000574876E800000000",
     "urn:epc:id:sscc:000001.100000000000"},
    {"SGLN-96 partition 0: a location reference of 1 in no digits is written 1",
     "32600000257BF60000000190", "urn:epc:raw:96.x32600000257BF60000000190",
     "urn:epc:id:sgln:000000614141.1.400"},
    {"GRAI-96 partition 0: an asset type of 3 in no digits is written 3",
     "33600000257BF4C000000190", "urn:epc:raw:96.x33600000257BF4C000000190",
     "urn:epc:id:grai:000000614141.3.400"},
    {"GIAI-96 partition 0: a company prefix of thirteen digits is written whole",
     "3403FFFFFFFFFC0000000000", "urn:epc:raw:96.x3403FFFFFFFFFC0000000000",
     "urn:epc:id:giai:1099511627775.0"},
    {"SGTIN-96 partition 7: epc-tds throws", "303C00004000008000000005",
     "urn:epc:raw:96.x303C00004000008000000005", "error: "},
    {"SSCC-96 partition 7: epc-tds throws", "317C00004000008000000000",
     "urn:epc:raw:96.x317C00004000008000000000", "error: "},
    {"SGLN-96 partition 7: epc-tds throws", "327C00004000008000000000",
     "urn:epc:raw:96.x327C00004000008000000000", "error: "},
    {"GRAI-96 partition 7: epc-tds throws", "337C00004000008000000000",
     "urn:epc:raw:96.x337C00004000008000000000", "error: "},
    {"GIAI-96 partition 7: epc-tds throws", "347C00004000008000000000",
     "urn:epc:raw:96.x347C00004000008000000000", "error: "},
};

TEST_F(EpcTds, DeparturesFromTheStandardAreNamedAndTheStandardHolds) {
    std::vector<std::string> hexes;
    for (const Departure& d : kDepartures) hexes.push_back(d.epc);
    const std::vector<std::string> theirs = EpcTdsUris(hexes);
    for (std::size_t i = 0; i < std::size(kDepartures); ++i) {
        const Departure& d = kDepartures[i];
        SCOPED_TRACE(d.what);
        EXPECT_EQ(UriOf(Block(FromHex(d.epc))), d.standard);
        EXPECT_EQ(theirs[i].rfind(d.epcTds, 0), 0u) << theirs[i];
        EXPECT_NE(theirs[i], d.standard);
    }
}

}  // namespace
