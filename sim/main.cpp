// uhf-sim: the simulated reader module on a pseudo-terminal.
//
// Prints the environment assignments a client of the library needs, one a
// line on stdout, then serves the module until SIGINT, SIGTERM or SIGHUP,
// and removes everything it created.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server.h"
#include "standard_streams.h"
#include "tagfile.h"
#include "uhf.h"  // the project's version

namespace {

// Exit status for a bad command line, told apart from the 1 that Fail() uses for a tag file or a
// start that did not work out, so a script can distinguish the two.
constexpr int kUsageError = 2;

// Writes the help in three steps: fixed text, the fault table built from FaultName() and
// FaultHelp(), then fixed text again. The options and defaults named here are plain literals, tied
// to nothing in the parser or in ServerOptions, so a change there needs the same change here.
void Usage(FILE* out) {
    std::fputs(
        "usage: uhf-sim [options]\n"
        "\n"
        "Plays a UHF RFID reader module (EPC Gen-2 tags) on a pseudo-terminal until\n"
        "interrupted (SIGINT, SIGTERM or SIGHUP), then removes everything it created.\n"
        "Once ready it prints the environment a client of libuhf needs, one\n"
        "assignment a line on stdout:\n"
        "\n"
        "  UHF_DEVICE_COM4=/dev/pts/N   the serial device (the library's \"COM4:\")\n"
        "  UHF_DEVICE_MIO1=PATH         the I/O driver substitute (with --driver)\n"
        "\n"
        "Tags:\n"
        "  --tags N            N random tags (default 5)\n"
        "  --seed S            seed of the random tags (default 1); the same seed\n"
        "                      gives the same tags\n"
        "  --tag-file PATH     the tags listed in PATH instead (format below)\n"
        "  --print-tags        print the population in the tag-file format and exit\n"
        "\n"
        "Module:\n"
        "  --pace MS           milliseconds between the reports of a continuous\n"
        "                      inventory (default 10)\n"
        "  --repeat            a continuous inventory starts over after the last tag\n"
        "                      and reports until stopped (default: each tag once)\n"
        "  --driver [PATH]     also create the I/O driver substitute, a FIFO, at PATH\n"
        "                      (default: in a private directory); the module then\n"
        "                      answers only once powered up and routed (UHFInit)\n"
        "\n"
        "Line:\n"
        "  --baud RATE         pace the module's bytes as a line at RATE baud would\n"
        "                      (10 bits a byte; default: as fast as the pty takes them);\n"
        "                      reports come no faster than the line takes them\n"
        "  --link [PATH]       a symbolic link that always points at the current\n"
        "                      pseudo-terminal, printed instead of it (default: in a\n"
        "                      private directory); made anyway when an unplug fault\n"
        "                      is planned, since an unplugged line comes back as a\n"
        "                      new pseudo-terminal\n"
        "\n"
        "Faults (on the frames the module sends):\n"
        "  --fault RULE        add a fault rule; repeatable\n"
        "  --fault-seed N      seed of the faults' random choices (default 1)\n"
        "\n"
        "  RULE is KIND[:every=N][:p=P][:skip=N][:times=N][:value=N]: the fault hits\n"
        "  every Nth frame the rule sees (every=1: each frame), or each frame with\n"
        "  probability P; skip leaves the first N frames alone, times stops after N\n"
        "  hits; value is the fault's own amount. Without every and p: each frame.\n"
        "  KIND is one of:\n",
        out);
    // Counts through the enum by number, which works because the Fault values run from 0 without
    // gaps. A new fault shows up here only once kFaultKinds has been raised with it.
    for (std::size_t i = 0; i < uhfsim::kFaultKinds; ++i) {
        const auto f = static_cast<uhfsim::Fault>(i);
        std::fprintf(out, "    %-12s %s\n", uhfsim::FaultName(f), uhfsim::FaultHelp(f));
    }
    std::fputs(
        "  e.g. --fault crc:every=10 --fault noise:p=0.2:value=3 --fault unplug:skip=50:times=1\n"
        "\n"
        "Trace (on stderr):\n"
        "  --trace             print every frame both ways, the command decoded\n"
        "  --show-passwords    show access and kill passwords (and reserved-bank words)\n"
        "                      in the trace instead of ********\n"
        "  --stats             print the counters when stopping\n"
        "\n"
        "  -h, --help          this text\n"
        "  -V, --version       the version, and exit\n"
        "\n"
        "Tag file: one tag a line, '#' starts a comment. The EPC first, in hex (whole\n"
        "16-bit words, at most 31; '-' for none), then any of\n"
        "  pc=HHHH             the PC word (default: the EPC's word count, no flags)\n"
        "  tid=HEX             the TID bank (default: E2801105 and a serial)\n"
        "  user=HEX            the user bank's first words (the rest zero)\n"
        "  user-words=N        the user bank's size in words (default 32)\n"
        "  access=HHHHHHHH     the access password (default 00000000)\n"
        "  kill=HHHHHHHH       the kill password (default 00000000)\n"
        "  lock=AREA:STATE,... AREA kill, access, epc, tid or user; STATE open, secured,\n"
        "                      permaopen or permalocked\n"
        "  killed              the tag is dead and never answers\n"
        "  ignores-writes      the tag acknowledges writes and erases but keeps its\n"
        "                      old words\n"
        "e.g.\n"
        "  E2001122334455667788AABB\n"
        "  300833B2DDD9014000000000 user=DEADBEEF access=12345678 lock=user:secured\n"
        "\n"
        "Example, in bash: start it, wait for its two lines and export them, then\n"
        "run a program that calls UHFInit and UHFOpenAndConnect:\n"
        "  exec 3< <(exec uhf-sim --driver --trace); sim=$!\n"
        "  read -r com4 <&3; read -r mio1 <&3; export \"$com4\" \"$mio1\"\n"
        "  uhf power-up; uhf info\n"
        "  kill $sim\n"
        "See sim/README.md.\n",
        out);
}

// For failures after the command line has been accepted. It does not return, so callers go on
// without an else branch, knowing the failed case is gone.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "uhf-sim: %s\n", message.c_str());
    std::exit(1);
}

// For mistakes in the command line itself. It points to --help instead of printing the long text,
// which would push the message out of sight.
[[noreturn]] void UsageFail(const std::string& message) {
    std::fprintf(stderr, "uhf-sim: %s (uhf-sim --help lists the options)\n", message.c_str());
    std::exit(kUsageError);
}

// Reads the whole of `text` as a decimal number within low and high, both included, or ends the
// program with a usage error. T is named at each call, since the bare literals passed as limits
// would otherwise deduce a different type.
template <class T>
T Number(const std::string& option, std::string_view text, T low, T high) {
    T v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end pointer must reach the end of the text, or "12x" would pass as 12. A number too
    // large for T is reported through r.ec, and for the unsigned types used here a minus sign is
    // refused rather than wrapped round.
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || v < low ||
        v > high)
        UsageFail(option + " needs a number from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", not \"" + std::string(text) + "\"");
    return v;
}

// The casts make each argument match %llu whatever integer type the counter has.
void PrintCounters(const uhfsim::ServerCounters& c) {
    std::fprintf(
        stderr,
        "uhf-sim: %llu requests (%llu unknown), %llu malformed frames received; "
        "%llu frames produced, %llu sent whole, %llu altered by faults; %llu unplugs\n",
        static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.unknown),
        static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.produced),
        static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.altered),
        static_cast<unsigned long long>(c.unplugs));
    // The fault counters are indexed by the Fault value. Kinds that were not applied are left out,
    // so a run without faults prints the first line alone.
    for (std::size_t i = 0; i < uhfsim::kFaultKinds; ++i)
        if (c.faults[i])
            std::fprintf(stderr, "uhf-sim: fault %s applied %llu times\n",
                         uhfsim::FaultName(static_cast<uhfsim::Fault>(i)),
                         static_cast<unsigned long long>(c.faults[i]));
}

}  // namespace

// The order of the steps matters: parse all options, check them against each other, load the tags,
// perhaps print them and leave, block the signals, start the server, and only then announce the
// paths. Up to the start no server exists, so the early returns have nothing of it to stop.
int main(int argc, char** argv) {
    // Its pseudo-terminal and FIFO never take a closed 0, 1 or 2.
    uhfcommon::OccupyClosedStandardStreams();
    uhfsim::ServerOptions options;
    std::string tagFile;
    // tagsGiven records that --tags or --seed appeared at all, even with its default value, which
    // the stored numbers alone could not show.
    bool tagsGiven = false, printTags = false, stats = false, repeat = false;

    // value() and optionalValue() below also advance `i` when they take the next argument, so call
    // either at most once for an option.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string inlineValue;
        bool hasInline = false;
        // Splits "--name=value" at the first '=', so "--fault=crc:every=10" becomes "--fault" with
        // the value "crc:every=10". Short options are not split. Cutting `a` down to the name lets
        // the comparisons below and the error messages use it as it is.
        if (a.rfind("--", 0) == 0) {
            if (const std::size_t eq = a.find('='); eq != a.npos) {
                inlineValue = a.substr(eq + 1);
                a.resize(eq);
                hasInline = true;
            }
        }
        // The value an option must have: the part after '=' if there was one, otherwise the next
        // argument, even if that begins with a dash.
        auto value = [&]() -> std::string {
            if (hasInline) return inlineValue;
            if (i + 1 >= argc) UsageFail(a + " needs a value");
            return argv[++i];
        };
        // A value that may be left out: uhf-sim takes no other arguments,
        // so a next argument that is not an option belongs to this one.
        auto optionalValue = [&]() -> std::string {
            if (hasInline) return inlineValue;
            // A path that begins with a dash has to be given as --link=PATH or --driver=PATH,
            // since after a space it is taken for the next option.
            if (i + 1 < argc && argv[i + 1][0] != '-') return argv[++i];
            return "";
        };
        // Options without a value call this first, so that "--trace=no" is refused instead of
        // switching the trace on.
        auto flag = [&] {
            if (hasInline) UsageFail(a + " takes no value");
        };
        // Help and version act as soon as they are met: later arguments are not looked at, while a
        // mistake in an earlier one has already ended the program.
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version" || a == "-V") {
            std::printf("uhf-sim %s\n", UHF_VERSION_STRING);
            return 0;
        } else if (a == "--tags") {
            options.module.tagCount = Number<std::size_t>(a, value(), 0, 100000);
            tagsGiven = true;
        } else if (a == "--seed") {
            options.module.seed = Number<std::uint64_t>(a, value(), 0, UINT64_MAX);
            tagsGiven = true;
        } else if (a == "--tag-file") {
            tagFile = value();
            // An empty path is refused because an empty tagFile means further down that the option
            // was not given.
            if (tagFile.empty()) UsageFail("--tag-file needs a path");
        } else if (a == "--print-tags") {
            flag();
            printTags = true;
        } else if (a == "--pace") {
            options.module.reportPace =
                std::chrono::milliseconds(Number<unsigned>(a, value(), 0, 60000));
        } else if (a == "--repeat") {
            flag();
            repeat = true;
        } else if (a == "--driver") {
            // The path may stay empty, which asks for the default place, so a separate flag has to
            // say that the driver is wanted.
            options.driverPath = optionalValue();
            options.driver = true;
        } else if (a == "--link") {
            options.linkPath = optionalValue();
            options.link = true;
        } else if (a == "--baud") {
            // Zero is refused; the unpaced line is had by leaving the option out.
            options.lineBaud = Number<unsigned>(a, value(), 1, 10000000);
        } else if (a == "--fault") {
            // A fresh rule for each --fault, so that nothing carries over from the one before. The
            // first rule that does not parse ends the program with the parser's own message.
            uhfsim::FaultRule rule;
            std::string error;
            if (!uhfsim::ParseFaultRule(value(), &rule, &error)) UsageFail(error);
            options.faults.rules.push_back(rule);
        } else if (a == "--fault-seed") {
            options.faults.seed = Number<std::uint64_t>(a, value(), 0, UINT64_MAX);
        } else if (a == "--trace") {
            flag();
            // The newline is joined to the text first so that a line goes out in a single write()
            // and is not split up by other output to stderr. The result is ignored: a trace that
            // cannot be written must not disturb the simulation.
            options.trace = [](const std::string& line) {
                const std::string text = line + "\n";
                [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
            };
        } else if (a == "--show-passwords") {
            flag();
            options.showPasswords = true;
        } else if (a == "--stats") {
            flag();
            stats = true;
        } else {
            UsageFail("unknown option " + a);
        }
    }
    // Checked after the loop so that the order of the options makes no difference.
    if (!tagFile.empty() && tagsGiven) UsageFail("--tag-file excludes --tags and --seed");

    if (!tagFile.empty()) {
        std::string error;
        if (!uhfsim::LoadTagFile(tagFile, &options.module.tags, &error)) Fail(error);
        // A file with no tags in it means a population of none, so the default count must not
        // remain beside the empty list and ask for random tags.
        if (options.module.tags.empty()) options.module.tagCount = 0;
    }
    if (printTags) {
        // An empty list stands for random tags only if no file was named; an empty file prints an
        // empty population. The same count and seed are used as given in the options.
        const auto tags = options.module.tags.empty() && tagFile.empty()
                              ? uhfsim::RandomTags(options.module.tagCount, options.module.seed)
                              : options.module.tags;
        std::fputs(uhfsim::FormatTags(tags).c_str(), stdout);
        return 0;
    }
    // An unplugged line comes back under another pseudo-terminal name, so the client needs a path
    // that stays the same. linkPath is left alone, and a path given with --link still holds.
    for (const uhfsim::FaultRule& r : options.faults.rules)
        if (r.fault == uhfsim::Fault::Unplug) options.link = true;

    // The signals are taken by sigwait below; blocked before the server's
    // thread starts, so that it inherits the mask and never takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // A stop signal that arrives while the server is starting stays pending until sigwait takes
    // it, so it still leads to an orderly Stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Without this, writing to a pipe whose reader has gone would kill the process before Stop()
    // could run; now the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);

    uhfsim::Server server(options);
    std::string error;
    if (!server.Start(&error)) Fail(error);
    // Set before the paths are printed, so a client that waits for them finds the mode already in
    // place.
    if (repeat) server.With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });

    // The serial device comes first and the driver second; the shell example in the help reads the
    // two lines in that order.
    std::printf("UHF_DEVICE_COM4=%s\n", server.clientPath().c_str());
    if (!server.driverPath().empty())
        std::printf("UHF_DEVICE_MIO1=%s\n", server.driverPath().c_str());
    // Into a pipe stdout is buffered in blocks, and the program now sleeps until a signal: without
    // the flush a script reading these lines would wait for ever.
    std::fflush(stdout);
    // The greeting is for a person at a terminal; with stderr redirected, the output stays free of
    // it. The number of tags is asked of the module, as it may come from a file or from the count.
    if (isatty(STDERR_FILENO)) {
        const std::size_t tags =
            server.With([](uhfsim::Module& m) { return m.state().tags.size(); });
        std::fprintf(stderr, "uhf-sim: ready with %zu tags, %zu fault rules; Ctrl-C stops\n", tags,
                     options.faults.rules.size());
    }

    // From here on this variable hides the signal() function, so handlers have to be set further
    // up. The loop repeats sigwait if it reports an error; which of the three signals came makes
    // no difference.
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // The counters are read after the stop, so that they cover the run up to its end.
    server.Stop();
    if (stats) PrintCounters(server.counters());
    return 0;
}
