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

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                runs_[r.run_name.function_name] = r;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const Run* Find(const std::string& name) const {
        const auto it = runs_.find(name);
        return it == runs_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Run> runs_;
};

// A figure that the run did not produce.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
bool Have(double v) {
    return !std::isnan(v);
}

struct Figures {
    const Collector& runs;

    // Seconds of real time per iteration.
    double RealPerIteration(const char* name) const {
        const auto* r = runs.Find(name);
        if (!r) return kNone;
        return r->real_accumulated_time / static_cast<double>(r->iterations);
    }
    // Seconds of the benchmark thread's CPU time per iteration.
    double CpuPerIteration(const char* name) const {
        const auto* r = runs.Find(name);
        if (!r) return kNone;
        return r->cpu_accumulated_time / static_cast<double>(r->iterations);
    }
    double Counter(const char* name, const char* counter) const {
        const auto* r = runs.Find(name);
        if (!r) return kNone;
        const auto it = r->counters.find(counter);
        if (it == r->counters.end()) return kNone;
        return it->second.value;
    }
};

const char* Verdict(double value, bool atMost, double goal) {
    if (!Have(value)) return "no figure";
    return (atMost ? value <= goal : value >= goal) ? "met" : "MISSED";
}

void Row(const char* figure, const std::string& value, const char* goal, const char* verdict) {
    std::printf("%-46s %-36s %-14s %s\n", figure, value.c_str(), goal, verdict);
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
    for (const char* what : {"failed", "wrong"}) {
        const double n = f.Counter(name, what);
        if (Have(n) && n != 0) s += ", " + Format(n, "%.0f") + " " + what;
    }
    return s;
}

// CPU time of the benchmark's thread per collected report.
double CpuPerReport(const Figures& f, const char* name) {
    const auto* r = f.runs.Find(name);
    const double reports = f.Counter(name, "reports");
    if (!r || !Have(reports) || reports == 0) return kNone;
    return r->cpu_accumulated_time / reports;
}

// The call counts of one run: "6: read 1, write 1, poll 1, ioctl 3".
std::string Calls(const Figures& f, const char* name) {
    const double total = f.Counter(name, "calls");
    if (!Have(total)) return "-";
    std::string s = Format(total, "%.3g");
    std::string parts;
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

std::optional<long> StrippedSize(const std::string& library, const std::string& strip) {
    char copy[] = "/tmp/uhf-bench-strip.XXXXXX";
    const int fd = mkstemp(copy);
    if (fd < 0) return std::nullopt;
    close(fd);
    const std::string command =
        "'" + strip + "' --strip-all -o '" + copy + "' '" + library + "' 2>/dev/null";
    std::optional<long> size;
    if (std::system(command.c_str()) == 0) size = FileSize(copy);
    unlink(copy);
    return size;
}

// The 1-minute load average, or NaN.
double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : kNone;
}

void PrintTable(const Collector& runs, double loadAtStart) {
    const Figures f{runs};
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

    const double ratio = f.Counter("exchange/paired", "ratio");
    Row("exchange: library / ideal round trip", Format(ratio, "%.2fx"), "<= 1.30x",
        Verdict(ratio, true, 1.30));
    Row("  UHFGetPower round trip, library",
        Format(f.Counter("exchange/paired", "library_us"), "%.1f us"), "", "");
    Row("  same bytes, minimal client", Format(f.Counter("exchange/paired", "ideal_us"), "%.1f us"),
        "", "");
    Row("  client CPU per round trip, library",
        Format(f.Counter("exchange/paired", "library_cpu_us"), "%.1f us"), "", "");
    Row("  client CPU per round trip, minimal client",
        Format(f.Counter("exchange/paired", "ideal_cpu_us"), "%.1f us"), "", "");

    const double wRate = f.Counter("inventory/writer", "reports_per_s");
    Row("inventory: reports/s collected, fast writer",
        Format(wRate, "%.0f /s") + Failed(f, "inventory/writer"), ">= 100000 /s",
        Verdict(wRate, false, 100000));
    const double wCpu = CpuPerReport(f, "inventory/writer");
    Row("  CPU per report (one core: reports/s)",
        Format(wCpu, "%.2f us", 1e6) + (Have(wCpu) ? " (" + Format(1 / wCpu, "%.0f /s") + ")" : ""),
        "", "");
    Row("  system calls per report", Format(f.Counter("inventory/writer", "calls"), "%.2f"), "",
        "");
    const double sRate = f.Counter("inventory/simulator", "reports_per_s");
    Row("inventory: reports/s collected, simulator",
        Format(sRate, "%.0f /s") + Failed(f, "inventory/simulator"), ">= 100000 /s",
        Verdict(sRate, false, 100000));
    Row("  CPU per report", Format(CpuPerReport(f, "inventory/simulator"), "%.2f us", 1e6), "", "");
    Row("  system calls per report", Format(f.Counter("inventory/simulator", "calls"), "%.2f"), "",
        "");

    const double lineSim = f.Counter("line/simulator", "line_fraction");
    const double lineWriter = f.Counter("line/writer", "line_fraction");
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
    Row("  CPU per report at line rate, library",
        Format(f.CpuPerIteration("line/writer"), "%.1f us", 1e6), "", "");
    Row("  same line, minimal reader",
        Format(f.Counter("line/writer/ideal", "line_fraction"), "%.3f") +
            Failed(f, "line/writer/ideal"),
        "", "");
    Row("  CPU per report at line rate, minimal reader",
        Format(f.CpuPerIteration("line/writer/ideal"), "%.1f us", 1e6), "", "");

    Row("system calls per exchange, short answer", Calls(f, "calls/short/library"), "(none)", "");
    Row("  minimal client", Calls(f, "calls/short/ideal"), "", "");
    Row("system calls per exchange, 2000-byte answer", Calls(f, "calls/long/library"), "(none)",
        "");
    Row("  minimal client", Calls(f, "calls/long/ideal"), "", "");
    Row("  2000-byte round trip, library",
        Format(f.RealPerIteration("calls/long/library"), "%.1f us", 1e6), "", "");
    Row("  2000-byte round trip, minimal client",
        Format(f.RealPerIteration("calls/long/ideal"), "%.1f us", 1e6), "", "");
    Row("  2000-byte round trip CPU, library",
        Format(f.CpuPerIteration("calls/long/library"), "%.1f us", 1e6), "", "");
    Row("  2000-byte round trip CPU, minimal client",
        Format(f.CpuPerIteration("calls/long/ideal"), "%.1f us", 1e6), "", "");

    const double crc = f.Counter("crc16/library", "bytes_per_second");
    Row("FrameCrc16 throughput", Format(crc, "%.0f MB/s", 1e-6), "(none)", "");
    Row("  table-driven CRC (simulator's), reference",
        Format(f.Counter("crc16/table", "bytes_per_second"), "%.0f MB/s", 1e-6), "", "");

    const auto size = StrippedSize(UHF_BENCH_LIBRARY, UHF_BENCH_STRIP);
    const auto full = FileSize(UHF_BENCH_LIBRARY);
    Row("libuhf.so size, stripped", size ? std::to_string(*size) + " bytes" : "-", "(none)", "");
    Row("  as built", full ? std::to_string(*full) + " bytes" : "-", "", "");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const double loadAtStart = LoadAverage();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    PrintTable(collector, loadAtStart);
    benchmark::Shutdown();
    return 0;
}
