// uhf-bench: runs every benchmark, then prints the figures next to their
// goals. The figures come from this one run: each ratio is taken between
// benchmarks of the same process, on the same machine, minutes apart at most.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace {

// Keeps every run for the table, and shows them as the console reporter does.
class Collector : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // The library calls this for each batch of finished runs. Runs are stored under the function
    // name alone, without suffixes such as "/iterations:3" or "/real_time", so "llrp/paired" is
    // found under that plain name. A later run of the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates such as a mean are left out, and so are failed runs, which then show up
            // as missing figures. Requiring iterations above zero keeps the per-iteration
            // divisions below defined.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                runs_[r.run_name.function_name] = r;
        }
        // The base class still prints the live console output; without this call only the final
        // table would appear.
        ConsoleReporter::ReportRuns(runs);
    }

    // Null when the benchmark did not run, for example because a filter excluded it, or when its
    // run was not kept. The pointer refers to the map's own entry, so it must not outlive the
    // collector.
    const Run* Find(const std::string& name) const {
        const auto it = runs_.find(name);
        return it == runs_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Run> runs_;
};

// A figure that the run did not produce.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// NaN compares unequal even to itself, so a comparison with kNone could not detect a missing
// figure.
bool Have(double v) {
    return !std::isnan(v);
}

// Looks figures up by benchmark name. Whatever is missing comes back as kNone, which passes
// through later arithmetic as NaN and ends as "-" in the value column and "no figure" in the
// verdict. It holds only a reference, so the collector must outlive it.
struct Figures {
    const Collector& runs;

    // Seconds of real time per iteration.
    double RealPerIteration(const char* name) const {
        const auto* r = runs.Find(name);
        if (!r) return kNone;
        // The accumulated time covers all iterations of the run, hence the division.
        return r->real_accumulated_time / static_cast<double>(r->iterations);
    }
    // Seconds of the benchmark thread's CPU time per iteration.
    double CpuPerIteration(const char* name) const {
        const auto* r = runs.Find(name);
        if (!r) return kNone;
        return r->cpu_accumulated_time / static_cast<double>(r->iterations);
    }
    // Gives kNone both when the benchmark has no kept run and when it ran without setting this
    // counter.
    double Counter(const char* name, const char* counter) const {
        const auto* r = runs.Find(name);
        if (!r) return kNone;
        const auto it = r->counters.find(counter);
        if (it == r->counters.end()) return kNone;
        return it->second.value;
    }
};

// The goal itself still counts as met in both directions: 1.30 against "<= 1.30x" passes. NaN is
// handled first, because its comparisons are all false and would read as "MISSED".
const char* Verdict(double value, bool atMost, double goal) {
    if (!Have(value)) return "no figure";
    return (atMost ? value <= goal : value >= goal) ? "met" : "MISSED";
}

// The widths are minimums: a longer text is printed whole and pushes the later columns to the
// right.
void Row(const char* figure, const std::string& value, const char* goal, const char* verdict) {
    std::printf("%-46s %-50s %-15s %s\n", figure, value.c_str(), goal, verdict);
}

std::string Format(double v, const char* format, double scale = 1) {
    if (!Have(v)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, v * scale);
    return text;
}

// ", 3 failed" when collections of the run failed (each waited out the
// receive deadline, and its time counts in the figure), ", 2 wrong" when
// collected reports were not the ones sent.
std::string Failed(const Figures& f, const char* name) {
    std::string s;
    // Each word is both the counter's name and the text shown, so 3 and 2 give ", 3 failed, 2
    // wrong".
    for (const char* what : {"failed", "wrong"}) {
        const double n = f.Counter(name, what);
        // NaN != 0 is true, so a counter that was never set has to be ruled out separately.
        if (Have(n) && n != 0) s += ", " + Format(n, "%.0f") + " " + what;
    }
    return s;
}

// CPU time of the benchmark's thread per collected report.
double CpuPerReport(const Figures& f, const char* name) {
    const auto* r = f.runs.Find(name);
    const double reports = f.Counter(name, "reports");
    // The division takes "reports" as the total over the whole run, to match the accumulated CPU
    // time. A run that collected nothing yields no figure instead of an infinite one.
    if (!r || !Have(reports) || reports == 0) return kNone;
    return r->cpu_accumulated_time / reports;
}

// The call counts of one run: "6: read 1, write 1, poll 1, ioctl 3".
std::string Calls(const Figures& f, const char* name) {
    const double total = f.Counter(name, "calls");
    if (!Have(total)) return "-";
    std::string s = Format(total, "%.3g");
    std::string parts;
    // Only the counters that the benchmark set are listed, and one set to 0 still appears. If none
    // is set, the total stands alone.
    for (const char* c : {"read", "write", "poll", "ioctl", "nanosleep"}) {
        if (const double v = f.Counter(name, c); Have(v)) {
            if (!parts.empty()) parts += ", ";
            parts += std::string(c) + " " + Format(v, "%.3g");
        }
    }
    return parts.empty() ? s : s + ": " + parts;
}

// Size of the shared library and of a stripped copy of it.
std::optional<long> FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long>(st.st_size);
}

// Strips into a temporary copy, so the library itself is not changed. Empty when the temporary
// file cannot be made, or when the strip command fails.
std::optional<long> StrippedSize(const std::string& library, const std::string& strip) {
    // mkstemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char copy[] = "/tmp/uhf-bench-strip.XXXXXX";
    const int fd = mkstemp(copy);
    if (fd < 0) return std::nullopt;
    // Only the name is needed from here on; the file already exists and the strip command writes
    // to it by path.
    close(fd);
    const std::string command =
        "'" + strip + "' --strip-all -o '" + copy + "' '" + library + "' 2>/dev/null";
    std::optional<long> size;
    if (std::system(command.c_str()) == 0) size = FileSize(copy);
    // Runs whether or not stripping worked, so no copy stays behind in /tmp.
    unlink(copy);
    return size;
}

// The 1-minute load average, or NaN.
double LoadAverage() {
    double load[1] = {0};
    // getloadavg returns the number of samples it obtained, or -1, so anything but 1 means that
    // there is no value.
    return getloadavg(load, 1) == 1 ? load[0] : kNone;
}

// The libraries the shared library needs, as readelf lists them: "libc.so.6".
std::string NeededLibraries(const std::string& library, const std::string& readelf) {
    const std::string command = "'" + readelf + "' -d '" + library + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string needed;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string l(line);
        const auto open = l.find("(NEEDED)");
        const auto from = l.find('[');
        const auto to = l.find(']');
        // Other entries of the dynamic section, such as the library's own SONAME, also carry a
        // name in brackets, so the "(NEEDED)" tag decides which lines count.
        if (open == std::string::npos || from == std::string::npos || to < from) continue;
        if (!needed.empty()) needed += " ";
        needed += l.substr(from + 1, to - from - 1);
    }
    pclose(pipe);
    return needed;
}

// Time of `counter` (microseconds) per byte of `bytes`, in nanoseconds.
double NsPerByte(const Figures& f, const char* name, const char* counter, double bytes) {
    // 30 us over 2000 bytes is 30 * 1000 / 2000 = 15 ns per byte. A missing counter stays NaN.
    return f.Counter(name, counter) * 1e3 / bytes;
}

// Reads the closing load average itself, so it has to be called after the benchmarks have
// finished. An unset and an empty commit variable both print as "unknown".
void PrintHeader(double loadAtStart) {
    const char* commit = std::getenv("UHF_BENCH_COMMIT");
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf(
        "\nlibuhf benchmark figures, %s, commit %s, %ld cores, load average %s at the "
        "start, %s at the end\n\n",
        date, commit && *commit ? commit : "unknown", sysconf(_SC_NPROCESSORS_ONLN),
        Format(loadAtStart, "%.1f").c_str(), Format(LoadAverage(), "%.1f").c_str());
    Row("figure", "value", "goal", "verdict");
    Row("------", "-----", "----", "-------");
}

// A paired comparison's two sides: real and CPU time per unit of work.
void PairedSides(const Figures& f, const char* name, const char* what, const char* ideal) {
    // The joined label is a temporary that lives until the end of the full statement, which is
    // long enough for Row to print it.
    Row((std::string("  ") + what + ", library").c_str(),
        Format(f.Counter(name, "library_us"), "%.1f us"), "", "");
    Row((std::string("  same bytes, ") + ideal).c_str(),
        Format(f.Counter(name, "ideal_us"), "%.1f us"), "", "");
    Row("  client CPU, library", Format(f.Counter(name, "library_cpu_us"), "%.2f us"), "", "");
    Row((std::string("  client CPU, ") + ideal).c_str(),
        Format(f.Counter(name, "ideal_cpu_us"), "%.2f us"), "", "");
}

void PrintExchange(const Figures& f) {
    // The ratio is the benchmark's own counter, not the quotient of the two times printed beneath
    // it.
    const double ratio = f.Counter("exchange/paired", "ratio");
    Row("exchange: library / ideal round trip", Format(ratio, "%.2fx"), "<= 1.30x",
        Verdict(ratio, true, 1.30));
    PairedSides(f, "exchange/paired", "UHFGetPower round trip", "minimal client");

    // The verdict uses only the total; the breakdown by call in the value column is for the
    // reader.
    const double calls = f.Counter("calls/short/library", "calls");
    Row("system calls per exchange, short answer", Calls(f, "calls/short/library"), "<= 5",
        Verdict(calls, true, 5));
    Row("  minimal client", Calls(f, "calls/short/ideal"), "", "");

    const double longRatio = f.Counter("long/paired", "ratio");
    Row("2000-byte answer: library / minimal client", Format(longRatio, "%.2fx"), "<= 1.30x",
        Verdict(longRatio, true, 1.30));
    PairedSides(f, "long/paired", "round trip", "minimal client");
    // The size comes from the benchmark's counter, so the per-byte figures do not depend on the
    // 2000 in the label.
    const double bytes = f.Counter("long/paired", "answer_bytes");
    const double perByte = NsPerByte(f, "long/paired", "library_cpu_us", bytes);
    Row("  CPU per answer byte, library", Format(perByte, "%.1f ns"), "<= 20 ns",
        Verdict(perByte, true, 20));
    Row("  CPU per answer byte, minimal client",
        Format(NsPerByte(f, "long/paired", "ideal_cpu_us", bytes), "%.1f ns"), "", "");
    Row("system calls per exchange, 2000-byte answer", Calls(f, "calls/long/library"), "", "");
    Row("  minimal client", Calls(f, "calls/long/ideal"), "", "");

    const double late = f.Counter("drain/line", "late_us");
    Row("drain, 115200 line: late past the last byte", Format(late, "%.0f us") + " median",
        "<= 250 us", Verdict(late, true, 250));
    Row("  latest", Format(f.Counter("drain/line", "late_max_us"), "%.0f us"), "", "");
    Row("  line time of the request", Format(f.Counter("drain/line", "line_us"), "%.0f us"), "",
        "");
    Row("  system calls per exchange", Calls(f, "drain/line"), "", "");
}

void PrintFlood(const Figures& f) {
    const double ratio = f.Counter("flood/paired", "cpu_ratio");
    // Failed and wrong collections are shown beside the value but do not enter the verdict.
    Row("flood: CPU per report, library / ideal",
        Format(ratio, "%.2fx") + Failed(f, "flood/paired"), "<= 2.50x", Verdict(ratio, true, 2.50));
    const double cpu = f.Counter("flood/paired", "library_cpu_us");
    // Microseconds per report become reports per second: 0.5 us gives 2000000 /s. Zero is excluded
    // because it would give infinity, which would count as met.
    const double rate = Have(cpu) && cpu > 0 ? 1e6 / cpu : kNone;
    Row("  library: reports/s on one core", Format(rate, "%.0f /s"), ">= 1500000 /s",
        Verdict(rate, false, 1.5e6));
    Row("  CPU per report, library", Format(cpu, "%.3f us"), "", "");
    Row("  CPU per report, ideal receiver",
        Format(f.Counter("flood/paired", "ideal_cpu_us"), "%.3f us"), "", "");
    const double calls = f.Counter("flood/paired", "library_calls");
    Row("  system calls per report, library", Format(calls, "%.4f"), "<= 0.01",
        Verdict(calls, true, 0.01));
    Row("  system calls per report, ideal receiver",
        Format(f.Counter("flood/paired", "ideal_calls"), "%.4f"), "", "");
    Row("  clock reads per report, library",
        Format(f.Counter("flood/paired", "library_clock_reads"), "%.4f"), "", "");

    const double wRate = f.Counter("inventory/writer", "reports_per_s");
    Row("inventory: reports/s collected, fast writer",
        Format(wRate, "%.0f /s") + Failed(f, "inventory/writer"), ">= 100000 /s",
        Verdict(wRate, false, 100000));
    // In seconds, unlike the "_us" counters, hence the scale of 1e6 and the plain reciprocal:
    // 0.0000025 prints as "2.50 us (400000 /s)".
    const double wCpu = CpuPerReport(f, "inventory/writer");
    Row("  CPU per report (one core: reports/s)",
        Format(wCpu, "%.2f us", 1e6) + (Have(wCpu) ? " (" + Format(1 / wCpu, "%.0f /s") + ")" : ""),
        "", "");
    Row("  system calls per report", Format(f.Counter("inventory/writer", "calls"), "%.4f"), "",
        "");
    const double sRate = f.Counter("inventory/simulator", "reports_per_s");
    Row("inventory: reports/s collected, simulator",
        Format(sRate, "%.0f /s") + Failed(f, "inventory/simulator"), ">= 100000 /s",
        Verdict(sRate, false, 100000));
    Row("  CPU per report", Format(CpuPerReport(f, "inventory/simulator"), "%.2f us", 1e6), "", "");
    Row("  system calls per report", Format(f.Counter("inventory/simulator", "calls"), "%.4f"), "",
        "");
}

// Only the two ratios have goals; the indented rows show the CPU times behind them.
void PrintBackground(const Figures& f) {
    const double ratio = f.Counter("background/paired", "ratio");
    Row("background: CPU per report / foreground loop", Format(ratio, "%.2fx"), "<= 1.20x",
        Verdict(ratio, true, 1.20));
    Row("  background, library's thread",
        Format(f.Counter("background/paired", "background_cpu_us"), "%.3f us"), "", "");
    Row("  foreground UHFReaderGetReceived loop",
        Format(f.Counter("background/paired", "foreground_cpu_us"), "%.3f us"), "", "");
    const double readers = f.Counter("background/readers", "ratio");
    Row("four readers at once: CPU per report / one", Format(readers, "%.2fx"), "<= 1.20x",
        Verdict(readers, true, 1.20));
    Row("  four readers", Format(f.Counter("background/readers", "four_cpu_us"), "%.3f us"), "",
        "");
    Row("  one reader", Format(f.Counter("background/readers", "one_cpu_us"), "%.3f us"), "", "");
}

void PrintLine(const Figures& f) {
    const double lineSim = f.Counter("line/simulator", "line_fraction");
    const double lineWriter = f.Counter("line/writer", "line_fraction");
    // The goals in this section are lower limits, so Verdict gets false for atMost.
    Row("line rate 115200: fraction, simulator paces",
        Format(lineSim, "%.3f") + Failed(f, "line/simulator"), ">= 0.97",
        Verdict(lineSim, false, 0.97));
    Row("  reports/s", Format(f.Counter("line/simulator", "reports_per_s"), "%.1f /s"), "", "");
    Row("  same line, minimal reader",
        Format(f.Counter("line/simulator/ideal", "line_fraction"), "%.3f") +
            Failed(f, "line/simulator/ideal"),
        "", "");
    Row("line rate 115200: fraction, exact pacing",
        Format(lineWriter, "%.3f") + Failed(f, "line/writer"), ">= 0.97",
        Verdict(lineWriter, false, 0.97));
    Row("  reports/s", Format(f.Counter("line/writer", "reports_per_s"), "%.1f /s"), "", "");
    // Time per iteration is shown as time per report, which holds only while one iteration of this
    // benchmark handles one report.
    Row("  CPU per report at line rate, library",
        Format(f.CpuPerIteration("line/writer"), "%.1f us", 1e6), "", "");
    Row("  same line, minimal reader",
        Format(f.Counter("line/writer/ideal", "line_fraction"), "%.3f") +
            Failed(f, "line/writer/ideal"),
        "", "");
    Row("  CPU per report at line rate, minimal reader",
        Format(f.CpuPerIteration("line/writer/ideal"), "%.1f us", 1e6), "", "");
}

void PrintLlrp(const Figures& f) {
    // The benchmark divides background time by LLRP time. Both cover the same number of tags, so
    // this equals the ratio of the rates: 1.9 s against 2.0 s gives 0.95x, which meets the goal.
    const double ratio = f.Counter("llrp/paired", "ratio");
    Row("LLRP: reports/s at the client / background", Format(ratio, "%.2fx"), ">= 0.90x",
        Verdict(ratio, false, 0.90));
    Row("  reports/s, background inventory",
        Format(f.Counter("llrp/paired", "background_per_s"), "%.0f /s"), "", "");
    Row("  reports/s, LLRP client (N = 1)",
        Format(f.Counter("llrp/paired", "llrp_per_s"), "%.0f /s"), "", "");
}

void PrintLibrary(const Figures& f) {
    const double crc = f.Counter("crc16/library", "bytes_per_second");
    // Scaled by 1e-6, so a MB here is a million bytes. The row has no goal and therefore an empty
    // verdict.
    Row("FrameCrc16 throughput", Format(crc, "%.0f MB/s", 1e-6), "(none)", "");
    Row("  table-driven CRC (simulator's), reference",
        Format(f.Counter("crc16/table", "bytes_per_second"), "%.0f MB/s", 1e-6), "", "");

    const auto size = StrippedSize(UHF_BENCH_LIBRARY, UHF_BENCH_STRIP);
    const auto full = FileSize(UHF_BENCH_LIBRARY);
    // The limit is 48 * 1024 bytes. An unknown size is passed as NaN, since a 0 would count as
    // met.
    Row("libuhf.so size, stripped", size ? std::to_string(*size) + " bytes" : "-", "<= 49152 bytes",
        Verdict(size ? static_cast<double>(*size) : kNone, true, 49152));
    Row("  as built", full ? std::to_string(*full) + " bytes" : "-", "", "");
    const std::string needed = NeededLibraries(UHF_BENCH_LIBRARY, UHF_BENCH_READELF);
    // Verdict compares numbers, so this row decides for itself. The whole string must match: one
    // more library, as in "libm.so.6 libc.so.6", is a miss.
    Row("  libraries it needs", needed.empty() ? "-" : needed, "libc.so.6",
        needed.empty()          ? "no figure"
        : needed == "libc.so.6" ? "met"
                                : "MISSED");
}

void PrintTable(const Collector& runs, double loadAtStart) {
    const Figures f{runs};
    PrintHeader(loadAtStart);
    PrintExchange(f);
    PrintFlood(f);
    PrintBackground(f);
    PrintLine(f);
    PrintLlrp(f);
    PrintLibrary(f);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left is a mistake and ends
    // the program before the long run starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Sampled before the benchmarks add their own load, so the header can show how busy the
    // machine was beforehand.
    const double loadAtStart = LoadAverage();
    Collector collector;
    // Passing the collector puts it in place of the default console reporter; the table can be
    // printed only once this returns.
    benchmark::RunSpecifiedBenchmarks(&collector);
    PrintTable(collector, loadAtStart);
    benchmark::Shutdown();
    return 0;
}
