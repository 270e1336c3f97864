// inventory (continuous, or --single) and buffered.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>

#include "commands.h"
#include "report.h"
#include "uhf.h"

namespace uhftool {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string Fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A PC+EPC block as PC and EPC in hexadecimal.
struct TagName {
    std::string pc, epc;
};

TagName NameOf(const std::uint8_t* block, std::size_t n) {
    if (n < 2) return {Hex(block, n), ""};
    return {Hex(block, 2), Hex(block + 2, n - 2)};
}

struct SeenTag {
    TagName name;
    std::uint64_t seen = 0;
    double first = 0, last = 0;
    std::size_t order = 0;
};

// The live table of a continuous inventory on a terminal, redrawn in place.
class LiveTable {
  public:
    void Draw(const std::vector<const SeenTag*>& rows, std::uint64_t reports, double elapsed,
              double rate, bool final) {
        std::string out;
        if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A\r";
        std::size_t lines = 0;
        auto line = [&](const std::string& text) {
            out += "\x1b[2K" + text + "\n";
            ++lines;
        };
        line(std::to_string(rows.size()) + " tags, " + std::to_string(reports) + " reports, " +
             Fixed(rate, 1) + " tags/s, " + Fixed(elapsed, 1) + " s" +
             (final ? "" : "   (Ctrl-C stops)"));
        char head[160];
        std::snprintf(head, sizeof head, "%-32s %-4s %8s %9s %9s", "EPC", "PC", "seen", "first s",
                      "last s");
        line(head);
        winsize ws{};
        std::size_t room = 20;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 6) room = ws.ws_row - 5;
        if (final) room = rows.size();
        std::size_t shown = 0;
        for (const SeenTag* t : rows) {
            if (shown == room) {
                line("... and " + std::to_string(rows.size() - shown) + " more");
                break;
            }
            char row[200];
            std::snprintf(row, sizeof row, "%-32s %-4s %8llu %9.2f %9.2f", t->name.epc.c_str(),
                          t->name.pc.c_str(), static_cast<unsigned long long>(t->seen), t->first,
                          t->last);
            line(row);
            ++shown;
        }
        // Lines left over from a longer table before.
        for (std::size_t i = lines; i < drawn_; ++i) out += "\x1b[2K\n";
        if (drawn_ > lines) out += "\x1b[" + std::to_string(drawn_ - lines) + "A";
        drawn_ = lines;
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

  private:
    std::size_t drawn_ = 0;
};

int SingleInventory(const Settings& settings) {
    Session s(settings);
    s.Connect();
    std::uint8_t length = 0;
    std::uint8_t block[UHF_PC_EPC_MAX] = {};
    if (!UHFInventorySingle(&length, block)) {
        throw OperationFailed("inventory --single", "UHFInventorySingle", -1,
                              "no tag answered, or the module refused");
    }
    const TagName n = NameOf(block, length);
    if (settings.json) {
        PrintJson(
            Json().Str("command", "inventory").Bool("ok", true).Str("pc", n.pc).Str("epc", n.epc));
    } else {
        PrintLine("tag pc=" + n.pc + " epc=" + n.epc);
    }
    return kExitOk;
}

}  // namespace

void InstallStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // `uhf inventory | head`: a closed pipe ends the inventory like Ctrl-C,
    // so that the module is told to stop, instead of killing the tool.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool StopRequested() {
    return g_stop != 0;
}

int CmdInventory(const CommonOptions& common, const InventoryOptions& o) {
    const Settings settings = CheckCommon(common);
    const double duration = o.duration.empty() ? 0 : ParseSeconds(o.duration, "--duration", 86400);
    const std::size_t count = o.count.empty() ? 0 : ParseUnsigned(o.count, "--count", 1, 1000000);
    const bool withArgument = !o.argument.empty();
    const auto argument =
        withArgument ? static_cast<std::uint8_t>(ParseUnsigned(o.argument, "--argument", 0, 255))
                     : 0;
    if (o.single) {
        if (duration > 0 || count > 0 || withArgument)
            throw UsageError("inventory --single takes no --duration, --count or --argument");
        return SingleInventory(settings);
    }

    Session s(settings);
    s.Connect();
    s.SimulateRepeatingInventory();
    InstallStopSignals();
    const bool live = !settings.json && isatty(STDOUT_FILENO);
    if (!UHFInventory(withArgument ? 1 : 0, argument))
        throw OperationFailed("inventory", "UHFInventory");

    const Clock::time_point start = Clock::now();
    std::map<std::string, SeenTag> tags;
    std::deque<Clock::time_point> recent;  // reports of the last second, for the rate
    std::uint64_t reports = 0;
    LiveTable table;
    Clock::time_point lastDraw{};
    auto rows = [&] {
        std::vector<const SeenTag*> r;
        for (const auto& [key, t] : tags) r.push_back(&t);
        std::sort(r.begin(), r.end(),
                  [](const SeenTag* a, const SeenTag* b) { return a->order < b->order; });
        return r;
    };
    auto rate = [&](Clock::time_point now) {
        while (!recent.empty() && now - recent.front() > std::chrono::seconds(1))
            recent.pop_front();
        const double window = std::min(1.0, Seconds(now - start));
        return window > 0 ? static_cast<double>(recent.size()) / window : 0.0;
    };
    auto timeUp = [&] { return duration > 0 && Seconds(Clock::now() - start) >= duration; };

    while (!StopRequested() && !OutputBroken() && !timeUp() &&
           (count == 0 || tags.size() < count)) {
        std::int32_t length = 0;
        std::uint8_t block[UHF_PC_EPC_MAX] = {};
        if (UHFGetReceived(&length, block)) {
            const Clock::time_point now = Clock::now();
            const double t = Seconds(now - start);
            const std::string key = Hex(block, static_cast<std::size_t>(length));
            SeenTag& tag = tags[key];
            if (tag.seen == 0) {
                tag.name = NameOf(block, static_cast<std::size_t>(length));
                tag.first = t;
                tag.order = tags.size();
            }
            ++tag.seen;
            tag.last = t;
            ++reports;
            recent.push_back(now);
            if (settings.json) {
                PrintJson(Json()
                              .Str("event", "tag")
                              .Str("pc", tag.name.pc)
                              .Str("epc", tag.name.epc)
                              .Int("seen", static_cast<long long>(tag.seen))
                              .Num("time", t));
            } else if (!live) {
                PrintLine("tag pc=" + tag.name.pc + " epc=" + tag.name.epc +
                          " seen=" + std::to_string(tag.seen) + " time=" + Fixed(t, 3));
            }
        } else if (!StopRequested() && !OutputBroken() && !timeUp()) {
            // Nothing came within the deadline: the module ended its round
            // (or no tag is in the field). Start a new round.
            UHFStopGet();
            if (!UHFInventory(withArgument ? 1 : 0, argument))
                throw OperationFailed("inventory", "UHFInventory", -1, "restarting the inventory");
        }
        const Clock::time_point now = Clock::now();
        if (live && now - lastDraw >= std::chrono::milliseconds(200)) {
            table.Draw(rows(), reports, Seconds(now - start), rate(now), false);
            lastDraw = now;
        }
    }
    const Clock::time_point end = Clock::now();
    const double elapsed = Seconds(end - start);
    // A report may still overtake the stop's answer; the stop is then
    // asked for again.
    bool stopped = false;
    for (int i = 0; i < 3 && !stopped; ++i) stopped = UHFStopGet() != 0;
    const double average = elapsed > 0 ? static_cast<double>(reports) / elapsed : 0;

    if (live) table.Draw(rows(), reports, elapsed, average, true);
    if (settings.json) {
        std::string list = "[";
        for (const SeenTag* t : rows()) {
            if (list.size() > 1) list += ",";
            list += Json()
                        .Str("pc", t->name.pc)
                        .Str("epc", t->name.epc)
                        .Int("seen", static_cast<long long>(t->seen))
                        .Num("first", t->first)
                        .Num("last", t->last)
                        .str();
        }
        list += "]";
        PrintJson(Json()
                      .Str("event", "summary")
                      .Str("command", "inventory")
                      .Bool("ok", stopped)
                      .Int("unique", static_cast<long long>(tags.size()))
                      .Int("reports", static_cast<long long>(reports))
                      .Num("seconds", elapsed)
                      .Num("rate", average)
                      .Raw("tags", list));
    } else {
        PrintLine("summary: " + std::to_string(tags.size()) + " unique tags, " +
                  std::to_string(reports) + " reports in " + Fixed(elapsed, 2) + " s (" +
                  Fixed(average, 1) + " tags/s)");
    }
    if (!stopped)
        throw OperationFailed("inventory", "UHFStopGet", -1, "the inventory may still run");
    return kExitOk;
}

int CmdBuffered(const CommonOptions& common, const BufferedOptions& o) {
    const Settings settings = CheckCommon(common);
    const Bytes args = ParseHexExact(o.arguments, "--arguments", 4);
    const auto first = static_cast<std::int32_t>(ParseUnsigned(o.first, "--first", 0, 0xFFFF));
    const bool countGiven = !o.count.empty();
    const auto count =
        countGiven ? static_cast<std::int32_t>(ParseUnsigned(o.count, "--count", 0, 0xFFFF)) : 0;
    const double wait = ParseSeconds(o.wait, "--wait", 600);

    Session s(settings);
    s.Connect();
    if (!UHFInventoryAdvanced(args[0], args[1], args[2], args[3]))
        throw OperationFailed("buffered", "UHFInventoryAdvanced");
    std::uint8_t status = 0xFF;
    std::int32_t value = 0;
    const Clock::time_point start = Clock::now();
    bool gotStatus = false;
    while (!gotStatus && Seconds(Clock::now() - start) < wait)
        gotStatus = UHFGetInventoryAdvancedStatus(&status, &value) != 0;
    if (!gotStatus) {
        throw OperationFailed("buffered", "UHFGetInventoryAdvancedStatus", -1,
                              "no status frame within " + o.wait + " s");
    }
    const std::int32_t wanted = countGiven ? count : value;
    if (!settings.json) PrintLine("buffered inventory: status value " + std::to_string(value));

    std::size_t records = 0;
    if (wanted > 0 || countGiven) {
        std::uint8_t readStatus = 0xFF;
        if (!UHFReadBuffer(first, wanted, &readStatus)) {
            char st[8];
            std::snprintf(st, sizeof st, "%02X", readStatus);
            throw OperationFailed("buffered", "UHFReadBuffer", -1, std::string("status ") + st);
        }
        for (;;) {
            BufferRecord record{};
            std::uint8_t st = 0xFF;
            const bool ok = UHFGetBuffer(&record, &st) != 0;
            if (ok && st == 3) break;  // the end of the buffer
            if (!ok) {
                char code[8];
                std::snprintf(code, sizeof code, "%02X", st);
                throw OperationFailed("buffered", "UHFGetBuffer", -1,
                                      std::string("status ") + code + " after " +
                                          std::to_string(records) + " records");
            }
            ++records;
            const std::size_t bytes = std::min<std::size_t>(
                (static_cast<std::size_t>(record.bitCount) + 7) / 8, UHF_BUFFER_DATA_MAX);
            Json j;
            j.Str("event", "record").Int("leading", record.leading).Int("bits", record.bitCount);
            std::string text = "record " + std::to_string(record.leading) +
                               " bits=" + std::to_string(record.bitCount);
            // A record that holds exactly a PC and the EPC it announces.
            if (bytes >= 2 && bytes == static_cast<std::size_t>((record.data[0] >> 3) * 2 + 2)) {
                const TagName n = NameOf(record.data, bytes);
                j.Str("pc", n.pc).Str("epc", n.epc);
                text += " pc=" + n.pc + " epc=" + n.epc;
            } else {
                j.Str("data", Hex(record.data, bytes));
                text += " data=" + Hex(record.data, bytes);
            }
            if (settings.json) {
                PrintJson(j);
            } else {
                PrintLine(text);
            }
        }
    }
    if (settings.json) {
        PrintJson(Json()
                      .Str("event", "summary")
                      .Str("command", "buffered")
                      .Bool("ok", true)
                      .Int("value", value)
                      .Int("records", static_cast<long long>(records)));
    } else {
        PrintLine("summary: " + std::to_string(records) + " records read back");
    }
    return kExitOk;
}

}  // namespace uhftool
