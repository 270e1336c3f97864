// Continuous, single and buffered inventory. The tags that answer are the
// model's visible tags (alive and passing the chosen Select record). See
// docs/inventory.md for the frames and the status bytes.
#include <algorithm>

#include "commands.h"
#include "module.h"

namespace uhfsim {
namespace {

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kStarted = 0x01;      // accepted; frames of its own accord follow
constexpr std::uint8_t kEndOfBuffer = 0x03;  // the last frame of a buffer read
constexpr std::uint8_t kBadLength = 0x81;    // the payload has the wrong number of bytes
constexpr std::uint8_t kBadValue = 0x82;     // ReadBuffer start index beyond the buffer
constexpr std::uint8_t kNoTag = 0x84;        // no tag answered the single inventory

// The buffered inventory's status frame follows its acknowledgement after
// this long at the least.
constexpr std::chrono::milliseconds kMinStatusDelay{5};

void PutWord(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

Outgoing Make(std::uint8_t code, std::uint8_t status, const Bytes& data) {
    Outgoing o;
    o.frame.code = code;
    o.frame.payload.push_back(status);
    o.frame.payload.insert(o.frame.payload.end(), data.begin(), data.end());
    return o;
}

// The time between two continuous reports. A repeating inventory never
// runs out of reports, so it keeps at least 1 ms between them rather than
// flooding the line.
Clock::duration ReportPace(const ModelState& s) {
    if (s.inventory.repeat)
        return std::max<Clock::duration>(s.config.reportPace, std::chrono::milliseconds{1});
    return s.config.reportPace;
}

// 0x10 without payload, 0x11 with one argument byte: acknowledged with
// status 0x01, then one report per visible tag at the configured pace.
void StartInventory(Module& m, const Frame& request, Replies& out) {
    const std::size_t expected = request.plainCode() == 0x11 ? 1 : 0;
    if (request.payload.size() != expected) return out.Answer(kBadLength);
    InventoryState& inv = m.state().inventory;
    inv.running = true;
    inv.code = request.code;
    inv.argument = expected ? request.payload[0] : 0;
    inv.cursor = 0;
    inv.reported = 0;
    inv.nextReport = m.now() + ReportPace(m.state());
    out.Answer(kStarted);
}

// The buffered inventory's status frame: status 0 and the number of
// records in the buffer.
Outgoing BufferedStatus(const BufferedState& buf, std::uint8_t code) {
    Bytes count;
    PutWord(count, std::min<std::size_t>(buf.records.size(), 0xFFFF));
    return Make(code, kOk, count);
}

// Stops the continuous inventory (also when none runs). The answer carries
// the number of reports sent since the start. A buffered inventory whose
// status frame is still to come ends too: its status frame follows the
// answer at once, with the stop request's code.
void StopInventory(Module& m, const Frame& request, Replies& out) {
    if (!request.payload.empty()) return out.Answer(kBadLength);
    InventoryState& inv = m.state().inventory;
    inv.running = false;
    Bytes count;
    PutWord(count, std::min<std::uint32_t>(inv.reported, 0xFFFF));
    out.Answer(kOk, count);
    BufferedState& buf = m.state().buffered;
    if (buf.statusPending) {
        buf.statusPending = false;
        out.frames().push_back(BufferedStatus(buf, request.code));
    }
}

// One inventory round that reports the first tag to answer.
void SingleInventory(Module& m, const Frame& request, Replies& out) {
    if (!request.payload.empty()) return out.Answer(kBadLength);
    const ModelState& s = m.state();
    const std::vector<std::size_t> visible = s.VisibleTags();
    if (visible.empty()) return out.Answer(kNoTag);
    out.Answer(kOk, s.tags[visible.front()].PcEpc());
}

// Four argument bytes, kept but not interpreted. The visible tags go into
// the buffer; the status frame with their count follows shortly.
void StartBuffered(Module& m, const Frame& request, Replies& out) {
    if (request.payload.size() != 4) return out.Answer(kBadLength);
    ModelState& s = m.state();
    BufferedState& buf = s.buffered;
    std::copy(request.payload.begin(), request.payload.end(), buf.arguments.begin());
    buf.records.clear();
    for (std::size_t i : s.VisibleTags()) buf.records.push_back(s.tags[i].PcEpc());
    buf.code = request.code;
    buf.statusPending = true;
    buf.statusAt = m.now() + std::max(s.config.reportPace, kMinStatusDelay);
    out.Answer(kStarted);
}

// Payload: start index (16 bits), record count (16 bits, 0: every record
// from the start index on). Acknowledged with status 0x01, then one frame
// per record and a closing frame with status 0x03.
void ReadBuffer(Module& m, const Frame& request, Replies& out) {
    const Bytes& p = request.payload;
    if (p.size() != 4) return out.Answer(kBadLength);
    const BufferedState& buf = m.state().buffered;
    const std::size_t start = std::size_t{p[0]} << 8 | p[1];
    const std::size_t count = std::size_t{p[2]} << 8 | p[3];
    if (start > buf.records.size()) return out.Answer(kBadValue);
    const std::size_t end =
        count == 0 ? buf.records.size() : std::min(buf.records.size(), start + count);
    const std::uint8_t code = request.code;
    out.Answer(kStarted);
    for (std::size_t i = start; i < end; ++i) {
        const Bytes& record = buf.records[i];
        Bytes data;
        PutWord(data, i);
        PutWord(data, record.size() * 8);
        data.insert(data.end(), record.begin(), record.end());
        out.Send(code, kOk, data);
        out.frames().back().options.forceLongLength = buf.longLength;
    }
    out.Send(code, kEndOfBuffer);
    out.frames().back().options.forceLongLength = buf.longLength;
}

// Continuous reports due at `now`, at most `room`: one frame per visible
// tag, in the form and with the code of the start request.
void PollReports(Module& m, Clock::time_point now, std::size_t room, std::vector<Outgoing>& out) {
    ModelState& s = m.state();
    InventoryState& inv = s.inventory;
    if (!inv.running) return;
    const std::vector<std::size_t> visible = s.VisibleTags();
    const Clock::duration pace = ReportPace(s);
    // At most one round per call, so a pace of zero cannot spin.
    for (std::size_t sent = 0; sent < visible.size() && out.size() < room && inv.nextReport <= now;
         ++sent) {
        if (inv.cursor >= visible.size()) {
            if (!inv.repeat) return;
            inv.cursor = 0;
        }
        out.push_back(Make(inv.code, kOk, s.tags[visible[inv.cursor]].PcEpc()));
        ++inv.cursor;
        ++inv.reported;
        inv.nextReport += pace;
    }
}

bool ReportsPlanned(const ModelState& s) {
    const InventoryState& inv = s.inventory;
    if (!inv.running) return false;
    const std::size_t visible = s.VisibleTags().size();
    return inv.cursor < visible || (inv.repeat && visible > 0);
}

using field::Kind;
using field::Number;
using field::Optional;

constexpr TraceField kReport = Optional(field::Of(Kind::PcEpc));
constexpr Special kAllRecords{0, "all records"};

constexpr Command kCommands[] = {
    {.code = 0x10, .name = "Inventory", .handle = StartInventory, .answer = {kReport}},
    {.code = 0x11,
     .name = "InventoryWithArgument",
     .handle = StartInventory,
     .request = {field::Hex("argument", 1)},
     .answer = {kReport}},
    {.code = 0x12,
     .name = "StopGet",
     .handle = StopInventory,
     .answer = {Number(2, "", " reports")}},
    {.code = 0x18, .name = "InventorySingle", .handle = SingleInventory, .answer = {kReport}},
    // A report code the module never sends (its reports carry the start
    // request's code), which clients take for a report all the same.
    {.code = 0x19, .name = "TagReport", .answer = {kReport}},
    {.code = 0x40,
     .name = "InventoryAdvanced",
     .handle = StartBuffered,
     .request = {field::Hex("arguments", 4)},
     .answer = {Optional(Number(2, "", " tags in the buffer"))}},
    {.code = 0x42,
     .name = "ReadBuffer",
     .handle = ReadBuffer,
     .request = {Number(2, "from record ", ""), Number(2, "", " records", kAllRecords)},
     .answer = {field::Of(Kind::BufferFrame)}},
};

}  // namespace

std::span<const Command> InventoryCommands() {
    return kCommands;
}

void PollInventory(Module& module, Clock::time_point now, std::size_t room,
                   std::vector<Outgoing>& out) {
    PollReports(module, now, room, out);
    BufferedState& buf = module.state().buffered;
    if (buf.statusPending && buf.statusAt <= now && out.size() < room) {
        buf.statusPending = false;
        out.push_back(BufferedStatus(buf, buf.code));
    }
}

// While an inventory runs, the next time a tag enters or leaves the field.
std::optional<Clock::time_point> NextPresenceChange(const Module& module) {
    const ModelState& s = module.state();
    if (!s.inventory.running) return std::nullopt;
    const Clock::duration now = s.elapsed;
    std::optional<Clock::duration> next;
    for (const Tag& t : s.tags)
        for (const PresenceWindow& w : t.present)
            for (const Clock::duration edge : {w.from, w.until})
                if (edge > now && (!next || edge < *next)) next = edge;
    if (!next) return std::nullopt;
    return module.startedAt() + *next;
}

std::optional<Clock::time_point> NextInventoryDue(const Module& module) {
    const ModelState& s = module.state();
    std::optional<Clock::time_point> due;
    if (ReportsPlanned(s)) due = s.inventory.nextReport;
    if (auto change = NextPresenceChange(module); change && (!due || *change < *due)) due = change;
    if (s.buffered.statusPending && (!due || s.buffered.statusAt < *due)) due = s.buffered.statusAt;
    return due;
}

}  // namespace uhfsim
