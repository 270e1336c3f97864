// inventory (continuous, or --single) and buffered.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "commands.h"
#include "live_table.h"
#include "report.h"
#include "signals.h"
#include "uhf.h"

namespace uhftool {
namespace {

using Clock = std::chrono::steady_clock;

// Converts through a double, so fractions survive: 250 ms gives 0.25, where a cast to whole
// seconds would give 0.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One report of a tag, as it comes, with the reader that saw it; the
// text names the reader only when there are several.
void PrintSeen(const SeenTag& tag, double t, bool live, const std::string& device,
               bool several = false) {
    Report r = Report::Event("tag");
    r.Set("device", device)
        .Set("pc", tag.pc)
        .Set("epc", tag.epc)
        .Set("uri", tag.uri)
        .Set("seen", tag.seen)
        .Set("time", t);
    // The fields are set either way, but a live run gets no text line, since there the caller's
    // table shows the tag.
    if (!live)
        r.Line(std::string(several ? device + ": " : "") + "tag pc=" + tag.pc + " epc=" + tag.epc +
               " uri=" + tag.uri + " seen=" + std::to_string(tag.seen) + " time=" + Fixed(t, 3));
    Print(r);
}

// The summary that ends every inventory, with its error when it failed.
Report Summary(const Tally& tally, double elapsed) {
    Json tags = Json::array();
    for (const SeenTag* t : tally.Rows()) {
        tags.push_back({{"pc", t->pc},
                        {"epc", t->epc},
                        {"uri", t->uri},
                        {"seen", t->seen},
                        {"first", t->first},
                        {"last", t->last}});
    }
    // Computed once, so that the field and the text rest on the same figure. The field keeps full
    // precision and only the text is rounded, to one decimal.
    const double rate = tally.Rate(elapsed);
    return Report::Event("summary")
        .Set("unique", tally.unique())
        .Set("reports", tally.reports())
        .Set("seconds", elapsed)
        .Set("rate", rate)
        .Set("tags", std::move(tags))
        .Line("summary: " + std::to_string(tally.unique()) + " unique tags, " +
              std::to_string(tally.reports()) + " reports in " + Fixed(elapsed, 2) + " s (" +
              Fixed(rate, 1) + " tags/s)");
}

// Makes one library call for one tag instead of running rounds. No answer is a failure here,
// thrown as OperationFailed, while a continuous inventory that saw nothing still ends with a
// summary of 0 tags.
int SingleInventory(const Settings& settings) {
    Session s(settings);
    s.Connect();
    std::uint8_t length = 0;
    std::uint8_t block[UHF_PC_EPC_MAX] = {};
    // Started after Connect, so that the time of the handshake is not counted.
    const Clock::time_point start = Clock::now();
    if (!UHFInventorySingle(&length, block))
        throw OperationFailed("inventory --single", "UHFInventorySingle",
                              NoteDetail("no tag answered, or the module refused"));
    // Read once: the tally, the tag's event and the summary all use this one value, so their times
    // agree.
    const double t = Seconds(Clock::now() - start);
    Tally tally;
    PrintSeen(tally.Add(block, length, t), t, false, ReaderName());
    // The same stream as a continuous inventory's; for people the tag's
    // line says it all.
    if (JsonOutput()) Print(Summary(tally, t));
    return kExitOk;
}

// What ends an inventory early and what is passed to each round. CmdInventory fills it from the
// options; the loop for one reader and the loop for several both read it.
struct Limits {
    double duration = 0;    // seconds; 0: none
    std::size_t count = 0;  // distinct tags; 0: none
    // Kept apart from the value because 0 is an argument the user may give, so the value alone
    // cannot say whether there was one.
    bool withArgument = false;
    std::uint8_t argument = 0;
};

// Reports until stopped, the time is up, `count` tags were seen or the
// output went away; a new round whenever the module ends one. False when
// the reader was lost.
bool Collect(const Limits& limits, Tally& tally, Clock::time_point start) {
    const bool live = LiveOutput();
    LiveTable table;
    // The clock's zero point, normally long past, so the first pass through the loop draws the
    // table without waiting 200 ms.
    Clock::time_point lastDraw{};
    auto timeUp = [&] {
        return limits.duration > 0 && Seconds(Clock::now() - start) >= limits.duration;
    };
    // Asked in the loop's condition and again after a receive that brought nothing, because a stop
    // or the end of the time may fall within that wait. Without the second test a new round would
    // be started only to be stopped at once.
    auto over = [&] { return StopRequested() || OutputError() != 0 || timeUp(); };
    bool lost = false;
    // Distinct tags count towards the limit, not reports: with a count of 2, the reports A, A, B
    // end the loop after the third.
    while (!over() && !lost && (limits.count == 0 || tally.unique() < limits.count)) {
        std::int32_t length = 0;
        std::uint8_t block[UHF_PC_EPC_MAX] = {};
        if (UHFGetReceived(&length, block)) {
            const double t = Seconds(Clock::now() - start);
            // Add runs first and returns the tag's updated entry, so the line printed already
            // includes this report in its `seen`.
            PrintSeen(tally.Add(block, static_cast<std::size_t>(length), t), t, live, ReaderName());
        } else if (!over()) {
            // Nothing came within the deadline: the module ended its round
            // (or no tag is in the field). What was seen goes out before
            // the next wait; then a new round.
            FlushOutput();
            UHFStopGet();
            // Silence alone does not make a reader lost; only a new round that cannot be started
            // does. The same argument is passed again, so that each round runs like the first.
            lost = !UHFInventory(limits.withArgument ? 1 : 0, limits.argument);
        }
        const Clock::time_point now = Clock::now();
        // Tested after silent passes too, so the elapsed time moves on while no tag answers. The
        // 200 ms limit keeps a fast stream of reports from redrawing the table for each one: at
        // most five draws a second.
        if (live && now - lastDraw >= std::chrono::milliseconds(200)) {
            table.Draw(tally, Seconds(now - start), false);
            lastDraw = now;
        }
    }
    // Drawn outside the 200 ms limit, as reports that came after the last draw would otherwise be
    // missing from the table left on the screen.
    if (live) table.Draw(tally, Seconds(Clock::now() - start), true);
    // True also when a signal, a limit or an output error ended the loop. The module may then
    // still be running a round, and the caller has to stop it.
    return !lost;
}

// Waits for the buffered inventory's status frame; its value. Ctrl-C stops
// the inventory on the module (the stop's answer ends it) and ends the tool.
std::int32_t WaitForStatus(double wait, const std::string& waitText) {
    std::uint8_t status = 0xFF;
    std::int32_t value = 0;
    // The wait can be long, so what is already printed goes out first.
    FlushOutput();
    const Clock::time_point start = Clock::now();
    // The time is checked between calls, not within one, so the wait can run over by the length of
    // the last call.
    while (Seconds(Clock::now() - start) < wait) {
        if (UHFGetInventoryAdvancedStatus(&status, &value)) return value;
        // Looked at only after the status call came back without a frame: a status that arrives
        // together with Ctrl-C is still returned.
        if (StopRequested()) {
            const bool stopped = UHFStopGet() != 0;
            throw Interrupted(std::string("buffered inventory interrupted: ") +
                              (stopped ? "stopped on the module"
                                       : "UHFStopGet returned 0, the module may still run it"));
        }
    }
    throw OperationFailed("buffered", "UHFGetInventoryAdvancedStatus",
                          NoteDetail("no status frame within " + waitText + " s"));
}

void PrintRecord(const BufferRecord& record) {
    // Rounds bits up to whole bytes: 96 bits give (96 + 7) / 8 = 12 bytes, 97 bits give 13. The
    // cap keeps the reads below within UHF_BUFFER_DATA_MAX, whatever bit count the record
    // announces.
    const std::size_t bytes = std::min<std::size_t>(
        (static_cast<std::size_t>(record.bitCount) + 7) / 8, UHF_BUFFER_DATA_MAX);
    Report r = Report::Event("record");
    // The bit count is reported as the record gives it, even where the cap above shortened the
    // data.
    r.Set("leading", record.leading).Set("bits", record.bitCount);
    std::string text =
        "record " + std::to_string(record.leading) + " bits=" + std::to_string(record.bitCount);
    // A record that holds exactly a PC and the EPC it announces.
    if (bytes >= 2 && bytes == UHFPcEpcLength(record.data[0])) {
        const TagName tag = TagNameOf(record.data, bytes);
        r.Set("pc", tag.pc).Set("epc", tag.epc).Set("uri", tag.uri);
        text += " pc=" + tag.pc + " epc=" + tag.epc + " uri=" + tag.uri;
    } else {
        // Anything else is shown as plain hex: a record too short for a PC, or one whose length
        // does not match what its first byte announces.
        r.Set("data", Hex(record.data, bytes));
        text += " data=" + Hex(record.data, bytes);
    }
    Print(r.Line(text));
}

// Asks for `wanted` records from `first` and prints each; how many came.
std::size_t ReadRecords(std::int32_t first, std::int32_t wanted) {
    std::uint8_t readStatus = 0xFF;
    if (!UHFReadBuffer(first, wanted, &readStatus))
        throw OperationFailed("buffered", "UHFReadBuffer", StatusDetail(readStatus));
    std::size_t records = 0;
    // Left only by the return or the throw. `wanted` is not compared with the number of records
    // that came; the library's end status decides.
    for (;;) {
        BufferRecord record{};
        std::uint8_t st = 0xFF;
        const bool ok = UHFGetBuffer(&record, &st) != 0;
        // The end arrives as a successful call with status 3 and carries no record, so it must be
        // tested before the counting and printing below. Otherwise it would add one to the count
        // and print an empty record.
        if (ok && st == 3) return records;  // the end of the buffer
        if (!ok)
            throw OperationFailed(
                "buffered", "UHFGetBuffer",
                StatusDetail(st, "after " + std::to_string(records) + " records"));
        // Counted before the next call, so a failure after five good records says "after 5
        // records".
        ++records;
        PrintRecord(record);
    }
}

// Several readers at once, each with a background inventory of the
// library's own: their reports come to one queue, from which this thread
// prints them in the order they came.
class Readers {
  public:
    // Reports and ends share one type and one queue, so that an end is handled after the reports
    // its reader pushed before it.
    struct Event {
        // Index into runs_, and equally into the caller's per-reader vectors, which have the same
        // size and order.
        std::size_t reader;
        Bytes block;  // a report's PC+EPC; empty for the end of an inventory
        double t;
        // UHF_OK for an ordinary end, and also filled in for reports; another value on an end
        // makes the caller count the reader as lost.
        std::int32_t reason;  // of an end
    };

    // runs_ gets its full size here and is never resized afterwards. Start hands the address of
    // each Run to the library, and growing the vector would leave those pointers dangling.
    Readers(const std::vector<std::string>& devices, Clock::time_point start)
        : start_(start), runs_(devices.size()) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            runs_[i].device = devices[i];
            runs_[i].owner = this;
            runs_[i].index = i;
        }
    }
    // Runs also when Open or Start threw part-way, so readers opened before the failure are
    // closed. The queue, mutex and condition variable are destroyed only after this body, so a
    // callback arriving during a close still finds them.
    ~Readers() {
        for (Run& run : runs_) UHFReaderClose(run.handle);
    }
    // A copy's runs would still name the first object as their owner, and the callbacks hold
    // addresses into that object.
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    std::size_t size() const { return runs_.size(); }
    const std::string& device(std::size_t i) const { return runs_[i].device; }

    // Opens every reader (throws DeviceError naming the one that failed).
    void Open(const Settings& settings) {
        for (Run& run : runs_) {
            std::uint8_t status = 0;
            std::int32_t osError = 0;
            const std::int32_t failure =
                UHFReaderOpen(run.device.c_str(), settings.baudIndex,
                              settings.crc ? UHF_READER_CRC : 0u, &run.handle, &status, &osError);
            // A port that could not be opened is explained by its system error; other failures
            // mean that the port opened but the handshake did not succeed.
            if (failure == UHF_FAILURE_DEVICE)
                throw DeviceError(PortProblem(run.device, osError), failure, osError);
            if (failure != UHF_OK)
                throw DeviceError(
                    "no answer from the module on " + run.device + ": " + UHFFailureText(failure),
                    failure, osError);
        }
    }

    // Starts every reader's background inventory.
    void Start(const Limits& limits) {
        // To be called after Open, which fills the handles. Reports may arrive from the first
        // reader while later ones are still being started; they wait in the queue until Take.
        for (Run& run : runs_) {
            // The callbacks are static functions without an object of their own, so `user` carries
            // the Run, and through its owner and index they find the queue and the reader.
            const UHFInventoryCallbacks callbacks{
                .onTag = OnTag, .onRoundEnd = nullptr, .onEnd = OnEnd, .user = &run};
            const std::int32_t failure = UHFReaderStartInventory(
                run.handle, limits.withArgument ? 1 : 0, limits.argument, &callbacks);
            if (failure != UHF_OK)
                throw DeviceError("inventory on " + run.device +
                                      ": UHFReaderStartInventory failed (" +
                                      UHFFailureText(failure) + ")",
                                  failure, UHFReaderLastOsError(run.handle));
        }
    }

    // The next events, waiting for them up to `wait`; none on a timeout.
    std::deque<Event> Take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // Skips the wait when events are already there. The wait has no predicate, so it may also
        // wake early with nothing to return; the caller has to accept an empty result and ask
        // again.
        if (events_.empty()) arrived_.wait_for(lock, wait);
        // Takes the whole queue in one step, so the lock is free again while the caller prints and
        // the callbacks are not held up by output.
        return std::exchange(events_, {});
    }

    // Stops every inventory still running; what they reported ahead of the
    // stops' answers is in the queue afterwards.
    void Stop() {
        // Called without the mutex held: the callbacks need it to push the last reports and the
        // end while the stop is under way.
        for (Run& run : runs_) UHFReaderStopInventory(run.handle);
    }

  private:
    struct Run {
        std::string device;
        UHFReader* handle = nullptr;
        Readers* owner = nullptr;
        std::size_t index = 0;
    };

    // Used by the callbacks of all readers. The lock ends before the notification, so the thread
    // that wakes does not run straight into a mutex still held.
    void Push(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        arrived_.notify_one();
    }
    // Takes the time on arrival, so a delay in the queue does not shift it, and copies the block,
    // so the event does not depend on the library's memory once the callback has returned.
    static void OnTag(void* user, const std::uint8_t* block, std::int32_t length) {
        auto* run = static_cast<Run*>(user);
        const double t = Seconds(Clock::now() - run->owner->start_);
        run->owner->Push({run->index, Bytes(block, block + length), t, UHF_OK});
    }
    // The empty block is what marks this event as an end for the code that takes it from the
    // queue.
    static void OnEnd(void* user, std::int32_t reason) {
        auto* run = static_cast<Run*>(user);
        const double t = Seconds(Clock::now() - run->owner->start_);
        run->owner->Push({run->index, {}, t, reason});
    }

    // The caller's own starting point, so that event times and the elapsed time of the summary
    // have the same zero.
    Clock::time_point start_;
    std::vector<Run> runs_;
    // Guards events_ alone. The runs need no lock in the callbacks, because their fields are set
    // before any inventory starts.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
};

// The summary of several readers: the whole run's counts, and each reader's.
Report ReadersSummary(const Tally& all, const std::vector<Tally>& each,
                      const std::vector<bool>& lost, const Readers& readers, double elapsed) {
    // The totals come from the joint tally, not from adding up the readers. If one reader saw A
    // and B and another saw A, the run has 2 unique tags while the readers show 2 and 1; the
    // reports do add up.
    Report summary = Summary(all, elapsed);
    Json list = Json::array();
    for (std::size_t i = 0; i < each.size(); ++i) {
        list.push_back({{"device", readers.device(i)},
                        {"unique", each[i].unique()},
                        {"reports", each[i].reports()},
                        {"lost", static_cast<bool>(lost[i])}});
        summary.Line("  " + readers.device(i) + ": " + std::to_string(each[i].unique()) +
                     " unique tags, " + std::to_string(each[i].reports()) + " reports" +
                     (lost[i] ? ", lost" : ""));
    }
    summary.Set("readers", std::move(list));
    return summary;
}

int InventoryReaders(const Settings& settings, const std::vector<std::string>& devices,
                     const Limits& limits) {
    // Taken before the readers are opened, so opening them counts towards --duration and the
    // elapsed time.
    const Clock::time_point start = Clock::now();
    Readers readers(devices, start);
    readers.Open(settings);
    readers.Start(limits);
    Tally all;
    std::vector<Tally> each(readers.size());
    std::vector<bool> lost(readers.size(), false), ended(readers.size(), false);
    // Goes down with each end event; at 0 no reader can report any more and the loop stops, even
    // with no limit set.
    std::size_t running = readers.size();
    // On a terminal the live table, with the readers that saw each tag.
    const bool live = LiveOutput();
    LiveTable table;
    Clock::time_point lastDraw{};
    // Works through one batch in order. It serves the loop and also the batch left over after the
    // stop, so late reports and losses are treated like earlier ones.
    auto handle = [&](std::deque<Readers::Event> events) {
        // The count is tested for each event, because one batch can pass the limit: with a count
        // of 3 and 2 tags seen, a batch of C and D adds C and skips D. End events are never
        // skipped, so the losses of readers still show.
        for (Readers::Event& e : events) {
            // --count holds for the whole run: what comes after it is not shown.
            if (limits.count != 0 && all.unique() >= limits.count && !e.block.empty()) continue;
            if (!e.block.empty()) {
                all.Add(e.block.data(), e.block.size(), e.t, readers.device(e.reader));
                // The event uses the reader's own tally, so `seen` tells how often this reader saw
                // the tag, not the whole run.
                PrintSeen(each[e.reader].Add(e.block.data(), e.block.size(), e.t), e.t, live,
                          readers.device(e.reader), true);
                continue;
            }
            ended[e.reader] = true;
            --running;
            if (e.reason == UHF_OK) continue;
            // A lost reader is said at once; the others go on.
            lost[e.reader] = true;
            Report r = Report::Event("lost", false);
            r.Set("device", readers.device(e.reader));
            Print(r.Fail(DeviceError("reader lost: " + readers.device(e.reader) + ": " +
                                         UHFFailureText(e.reason) + " (the other readers go on)",
                                     e.reason)));
        }
    };
    auto timeUp = [&] {
        return limits.duration > 0 && Seconds(Clock::now() - start) >= limits.duration;
    };
    while (running > 0 && !StopRequested() && OutputError() == 0 && !timeUp() &&
           (limits.count == 0 || all.unique() < limits.count)) {
        FlushOutput();
        // The short wait bounds how late the loop notices a stop request, the end of the time or
        // an output error while no tags arrive.
        handle(readers.Take(std::chrono::milliseconds(50)));
        const Clock::time_point now = Clock::now();
        if (live && now - lastDraw >= std::chrono::milliseconds(200)) {
            table.Draw(all, Seconds(now - start), false, true);
            lastDraw = now;
        }
    }
    // Taken before the stop, so the time the readers need to stop does not lower the rate.
    const double elapsed = Seconds(Clock::now() - start);
    // Stop comes first and the last Take after it. In the other order, reports and ends that
    // arrive during the stop would stay in the queue and be missing from the summary.
    readers.Stop();
    handle(readers.Take(std::chrono::milliseconds(0)));
    if (live) table.Draw(all, elapsed, true, true);
    Report summary = ReadersSummary(all, each, lost, readers, elapsed);
    std::string names;
    for (std::size_t i = 0; i < lost.size(); ++i)
        if (lost[i]) names += (names.empty() ? "" : ", ") + readers.device(i);
    if (!names.empty()) {
        // One lost reader makes the whole run a failure, even when the others ran to their end,
        // but the summary still carries the tags of all.
        Print(summary.Fail(DeviceError("reader lost: " + names)));
        return kExitDevice;
    }
    Print(summary);
    return kExitOk;
}

}  // namespace

// Reads and checks the options before a reader is opened, then takes one of three ways: a single
// inventory, several readers, or one reader in continuous rounds.
int CmdInventory(const CommonOptions& common, const InventoryOptions& o) {
    const Settings settings = CheckCommon(common);
    Limits limits;
    limits.duration = o.duration.empty() ? 0 : ParseSeconds(o.duration, "--duration", 86400);
    // The range starts at 1 because 0 stands for "no limit" inside Limits.
    limits.count = o.count.empty() ? 0 : ParseUnsigned(o.count, "--count", 1, 1000000);
    limits.withArgument = !o.argument.empty();
    if (limits.withArgument)
        limits.argument =
            static_cast<std::uint8_t>(ParseUnsigned(o.argument, "--argument", 0, 255));
    if (o.single) {
        if (limits.duration > 0 || limits.count > 0 || limits.withArgument)
            throw UsageError("inventory --single takes no --duration, --count or --argument");
        if (common.devices.size() > 1)
            throw UsageError("inventory --single takes one reader, not several --device");
        return SingleInventory(settings);
    }
    if (common.devices.size() > 1) {
        // Every name is checked against those before it, so a repeated one is refused before the
        // first reader is opened.
        std::vector<std::string> devices;
        for (const std::string& d : common.devices) {
            if (std::find(devices.begin(), devices.end(), d) != devices.end())
                throw UsageError("--device: " + d + " is given twice");
            devices.push_back(d);
        }
        if (settings.trace) throw UsageError("--trace follows one reader, not several --device");
        return InventoryReaders(settings, devices, limits);
    }

    Session s(settings);
    s.Connect();
    // Has to come before UHFInventory, so that the first round already runs with it.
    s.SimulateRepeatingInventory();
    if (!UHFInventory(limits.withArgument ? 1 : 0, limits.argument))
        throw OperationFailed("inventory", "UHFInventory");
    // Started once the first round is accepted, so connecting does not use up --duration.
    const Clock::time_point start = Clock::now();
    Tally tally;
    const bool kept = Collect(limits, tally, start);
    const double elapsed = Seconds(Clock::now() - start);
    // A report may still overtake the stop's answer; the stop is then
    // asked for again.
    bool stopped = !kept;
    // Asked at most three times, ending with the first success. A lost reader is not asked at all,
    // because `stopped` then starts out true.
    for (int i = 0; i < 3 && !stopped; ++i) stopped = UHFStopGet() != 0;
    Report summary = Summary(tally, elapsed);
    if (!kept) {
        Print(summary.Fail(DeviceError(
            "reader lost: " + ReaderName() +
            ": UHFInventory returned 0 when the next round was started (unplugged, switched off "
            "or no longer answering)")));
        return kExitDevice;
    }
    // The tags were collected, so the summary is printed in full, with the failed stop as its
    // error and exit code.
    if (!stopped) {
        Print(summary.Fail(
            OperationFailed("inventory", "UHFStopGet", NoteDetail("the inventory may still run"))));
        return kExitFailed;
    }
    Print(summary);
    return kExitOk;
}

int CmdBuffered(const CommonOptions& common, const BufferedOptions& o) {
    const Settings settings = CheckCommon(common);
    const Bytes args = ParseHexExact(o.arguments, "--arguments", 4);
    const auto first = static_cast<std::int32_t>(ParseUnsigned(o.first, "--first", 0, 0xFFFF));
    // Remembered separately because --count 0 is allowed and must differ from no --count.
    const bool countGiven = !o.count.empty();
    const auto count =
        countGiven ? static_cast<std::int32_t>(ParseUnsigned(o.count, "--count", 0, 0xFFFF)) : 0;
    const double wait = ParseSeconds(o.wait, "--wait", 600);

    Session s(settings);
    s.Connect();
    if (!UHFInventoryAdvanced(args[0], args[1], args[2], args[3]))
        throw OperationFailed("buffered", "UHFInventoryAdvanced");
    const std::int32_t value = WaitForStatus(wait, o.wait);
    // Without --count the module's status value says how many records to ask for.
    const std::int32_t wanted = countGiven ? count : value;
    PrintText("buffered inventory: status value " + std::to_string(value));
    // With no --count and a status value of 0 there is nothing to read and no request is sent.
    // With --count 0 the request does go out, with 0 as the number wanted.
    const std::size_t records = wanted > 0 || countGiven ? ReadRecords(first, wanted) : 0;
    Print(Report::Event("summary")
              .Set("value", value)
              .Set("records", records)
              .Line("summary: " + std::to_string(records) + " records read back"));
    return kExitOk;
}

}  // namespace uhftool
