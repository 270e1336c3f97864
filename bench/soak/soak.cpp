// The soak: the shipped library against the simulated module with faults
// on every kind of frame it sends (noise, corrupted, cut and dropped bytes,
// late, oversized and long-length answers, answers in the wrong form or with
// the wrong code, trickled bytes, an unplugged line), for tens of thousands
// of exchanges across every operation, half in plain and half in CRC form.
//
// After each call the soak takes from the simulator the frames it meant to
// send and works out from them what the operation had to hand out. Counted:
//   accepted       the operation returned 1
//   wrong          ... with out-parameters that differ from what the meant
//                  frame says (plain form: corruptions that the protocol
//                  itself cannot detect; CRC form: must be 0, but for
//                  frames a fault sent in plain form, which the
//                  receive-only operations take in either form)
//   refused        the operation returned 0 on a frame a fault hit
//   declined       the operation returned 0 on clean frames that its rules
//                  refuse (a wrong kill password, the end of a stream)
//   late           the operation returned 0 after waiting out its deadline
//                  for an answer that the module began to send only later
//                  (the simulator's thread was slow: a loaded machine)
//   lost           the operation returned 0 although no fault touched any
//                  frame of the call and the meant answer passes (must be 0)
//   dirty          an out-parameter written on a failure path (must be 0)
// A wrong answer on a call that no fault touched fails the run in either
// form.
// It reconnects after every unplugged line (each must succeed; the
// handshake of the reconnect is an exchange of its own) and checks that
// file descriptors, heap in use and resident memory stay flat from a
// baseline taken once the simulator's records of recent frames are full.
// The frames of a call are taken once the simulator says the module has
// finished sending for it (its request received, every frame it produced
// or planned, such as a stream's paced reports, written), so that no frame
// of one call is judged with the next, however loaded the machine.
//
//   uhf-soak [--seconds N] [--exchanges N] [--seed N] [--quiet]
//
// Exit status 1 on a wrong answer from a frame sent in CRC form, a lost
// answer, a dirty out-parameter, a failed recovery, a module that did not
// finish sending within kFinishLimit, or growth of descriptors or memory.
#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "operations.h"
#include "server.h"
#include "uhf.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

using uhfops::Outs;

// --- the operations -------------------------------------------------------------
//
// How each operation is called and what it must hand out given the frame it
// takes is described once, for the soak and the operations fuzzer, in
// tests/support/operations.*. The soak gives them their arguments and finds
// the frames they took from what the simulator meant to send.

struct Context {
    Bytes pcEpc;  // the tag the by-EPC operations name
    std::uint32_t round = 0;
};

// The arguments of every call in a round: the tag found at the start, the
// all-zero access password, a kill password the tag does not have (the kill
// is refused), a lock payload that changes nothing, two words of the user
// bank that change every round, a Select record on the tag's first EPC
// word, and settings the module takes.
uhfops::Args RoundArgs(const Context& c) {
    uhfops::Args a;
    const auto round = static_cast<std::uint8_t>(c.round);
    a.power = 0x1E;
    a.plan = c.round % UHF_FREQUENCY_PRESET_COUNT;
    a.frequency = {0x00, 0x01, 0x10, 0x02, 0x00};
    a.frequencyPair = {0x69, 0x05};
    a.advanced = {1, 2, 3, 4};
    a.killPassword = {0x12, 0x34, 0x56, 0x78};
    a.bank = UHF_BANK_USER;
    a.wordPointer = 4 + c.round % 4;
    a.count = 2;
    a.data = {0xAA, 0x55, round, 0xFF};
    a.pcEpc = c.pcEpc;
    auto* r = reinterpret_cast<SelectRecord*>(a.record.data());
    r->leading[0] = round % 4;          // slot
    r->leading[1] = 5 + 1 + 1 + 2 + 1;  // the packed length: up to the trailing byte
    r->leading[4] = UHF_BANK_EPC;
    r->pointer[0] = 0x20;  // the first EPC word
    r->maskBits = 16;
    r->mask[0] = c.pcEpc.size() > 2 ? c.pcEpc[2] : 0;
    r->mask[1] = c.pcEpc.size() > 3 ? c.pcEpc[3] : 0;
    r->trailing = 0;  // the truncate flag: off (the module takes 0 or 1)
    // Delete every record; list from slot FF; switch 0 lifts the filter.
    a.select0 = 0xFF;
    a.select1 = 0;
    return a;
}

// The frame the module meant to send, as the operation must take it.
uhfops::Answer AnswerOf(const uhfsim::SentFrame& s, std::uint8_t requestCode) {
    uhfops::Answer a;
    a.present = true;
    a.requestCode = requestCode;
    a.code = s.intended.code;
    if (!s.intended.payload.empty()) {
        a.hasStatus = true;
        a.status = s.intended.payload[0];
        a.data.assign(s.intended.payload.begin() + 1, s.intended.payload.end());
    }
    // The meant bytes without their stuffing.
    const Bytes& w = s.intendedWire;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == 0xFF && i + 1 < w.size() && i != 0) ++i;
        a.frame.push_back(w[i]);
    }
    return a;
}

// A request operation that starts a stream of frames, the receive-only
// operation that collects them, and the one that ends it (if any).
struct StreamOperation {
    const uhfops::Operation& start;
    const uhfops::Operation& collect;
    const uhfops::Operation* stop;
};

std::vector<StreamOperation> StreamOperations() {
    using uhfops::Find;
    return {
        {Find("Inventory"), Find("GetReceived"), &Find("StopGet")},
        {Find("GetSelect"), Find("GetSelectReceived"), nullptr},
        {Find("InventoryAdvanced"), Find("GetInventoryAdvancedStatus"), nullptr},
        {Find("ReadBuffer"), Find("GetBuffer"), nullptr},
    };
}

// Every operation that sends a request, but those of the streams.
std::vector<const uhfops::Operation*> RequestOperations(
    const std::vector<StreamOperation>& streams) {
    std::vector<const uhfops::Operation*> ops;
    for (const uhfops::Operation& op : uhfops::Operations()) {
        const bool inStream = std::any_of(streams.begin(), streams.end(), [&](const auto& s) {
            return &op == &s.start || &op == s.stop;
        });
        if (!op.receiveOnly && !inStream) ops.push_back(&op);
    }
    return ops;
}

// --- counting ----------------------------------------------------------------------

struct Tally {
    std::uint64_t exchanges = 0, accepted = 0, wrong = 0, refused = 0, declined = 0, late = 0,
                  lost = 0, dirty = 0;
    // CRC form: wrong answers of a receive-only operation taken from a
    // frame a fault sent in plain form. Those operations accept either form
    // (their code mask ignores the CRC flag), so such a frame has no CRC to
    // check and is judged as in plain form.
    std::uint64_t wrongFromPlain = 0;
    // Wrong answers on calls that no fault touched (must be 0 in either
    // form: the library handed out what the line did not carry).
    std::uint64_t wrongClean = 0;
    // Wrong answers by the faults on the frames of their call.
    std::array<std::uint64_t, uhfsim::kFaultKinds> wrongBy{};
};

struct Resources {
    std::size_t fds = 0;
    std::size_t rssKb = 0;
    std::size_t heapKb = 0;  // allocated and not freed (the soak's and the simulator's)
};

Resources Measure() {
    Resources r;
    r.heapKb = mallinfo2().uordblks / 1024;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++r.fds;
        closedir(d);
    }
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
            r.rssKb = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
        std::fclose(f);
    }
    return r;
}

struct Options {
    double seconds = 120;
    std::uint64_t exchanges = 40000;
    std::uint64_t seed = 1;
    bool quiet = false;
};

uhfsim::FaultPlan Faults(std::uint64_t seed) {
    using uhfsim::Fault;
    uhfsim::FaultPlan plan;
    plan.seed = seed;
    auto rule = [&](Fault f, double p, unsigned value = 0) {
        uhfsim::FaultRule r;
        r.fault = f;
        r.probability = p;
        r.value = value;
        plan.rules.push_back(r);
    };
    rule(Fault::Noise, 0.04, 5);
    rule(Fault::CorruptByte, 0.03);
    rule(Fault::CorruptCrc, 0.02);
    rule(Fault::DropByte, 0.015);
    rule(Fault::NoEnd, 0.002);
    rule(Fault::Late, 0.002, 600);
    rule(Fault::WrongForm, 0.01);
    rule(Fault::Oversize, 0.003);
    rule(Fault::LongLength, 0.03);
    rule(Fault::Trickle, 0.003, 200);
    rule(Fault::WrongCode, 0.01);
    rule(Fault::Unplug, 0.0007);
    return plan;
}

// The library waits this long for each read of an answer.
constexpr std::chrono::milliseconds kLibraryDeadline{500};
// How long the soak waits for the module to finish sending the frames of a
// call. Far beyond any answer's time; a module slower than this fails the
// run, rather than frames being judged with the wrong call.
constexpr std::chrono::seconds kFinishLimit{30};

// When a call ran.
struct CallTime {
    SteadyClock::time_point started, returned;

    // A failed call waited out the library's deadline, and the module began
    // frame `f` only a deadline or more after the call began: the library
    // could not have had it in time. A clean answer on time begins within
    // milliseconds, so a library that drops one is never excused by this.
    bool Late(const uhfsim::SentFrame& f) const {
        return returned - started >= kLibraryDeadline && f.startedAt - started >= kLibraryDeadline;
    }
};

// One call of an operation: its arguments, result and out-parameters, the
// frames the module sent for it, and when it ran.
struct Call {
    const uhfops::Operation& op;
    uhfops::Args args;
    std::uint8_t requestCode = 0;  // the code byte of its request, CRC flag included
    std::uint8_t result = 0;
    Outs got{};
    std::vector<uhfsim::SentFrame> frames{};
    CallTime time{};

    // Whether the operation succeeds on frame `f`, and with what.
    bool Takes(const uhfsim::SentFrame& f, Outs* expected) const {
        *expected = op.outs(args);
        return op.expect(AnswerOf(f, requestCode), args, *expected);
    }
    // `f` is the answer to its request.
    bool Answers(const uhfsim::SentFrame& f) const {
        return (f.intended.code & 0x7F) == (requestCode & 0x7F);
    }
};

class Soak {
  public:
    explicit Soak(const Options& o) : options_(o) {}

    int Run();

  private:
    // The simulator with its tags, connected, the tag to address found,
    // the faults on.
    bool Start();
    // Every request operation once, one stream, now and then an unplugged
    // line.
    void Round(const std::vector<const uhfops::Operation*>& requests,
               const std::vector<StreamOperation>& streams);
    // Takes the baseline of descriptors and memory once it is due, and the
    // peaks after it.
    void Watch();
    void PrintTallies(double elapsed) const;
    void PrintResources(const Resources& end) const;
    bool Verdict(const Resources& end) const;  // prints it; true: passed
    std::uint64_t Total() const { return plainTally_.exchanges + crcTally_.exchanges; }
    bool Connect();
    bool Recover();
    // The frames the module produced since the last call, once it has
    // finished sending; `received`: the frames it must have received by
    // then (a request just written counts).
    std::vector<uhfsim::SentFrame> FramesOfCall(std::uint64_t received = 0);
    std::uint64_t Received() const;
    // Calls `op` once with the round's arguments, out-parameters
    // canary-filled, and takes its frames (its answer among them).
    Call Perform(const uhfops::Operation& op);
    // Counts the outcome of a call, judged by `frames`: its answer for a
    // request, the stream's frames not yet taken for a receive-only call.
    void Judge(const Call& call, const std::vector<uhfsim::SentFrame>& frames);
    void JudgeFailure(const Call& call, const std::vector<uhfsim::SentFrame>& frames, bool faulted);
    void JudgeSuccess(const Call& call, const std::vector<uhfsim::SentFrame>& frames, bool faulted);
    void Request(const uhfops::Operation& op);
    void Stream(const StreamOperation& op);
    bool AfterUnplug();
    Tally& tally() { return crc_ ? crcTally_ : plainTally_; }

    Options options_;
    std::unique_ptr<uhfsim::Server> sim_;
    Context context_;
    bool crc_ = false;
    std::uint64_t lastIndex_ = 0;
    std::uint64_t unplugsSeen_ = 0;
    std::uint64_t recoveries_ = 0, failedRecoveries_ = 0, ownUnplugs_ = 0;
    std::uint64_t unfinished_ = 0;  // waits for the module that ran out
    Tally plainTally_, crcTally_;
    std::optional<Resources> baseline_;
    std::uint64_t baselineAt_ = 0;  // exchanges before the baseline was taken
    Resources peak_;
    std::vector<uhfsim::SentFrame> last_, previous_;
};

std::vector<uhfsim::SentFrame> Soak::FramesOfCall(std::uint64_t received) {
    // A request written to an unplugged line never arrives.
    if (AfterUnplug()) received = 0;
    if (!sim_->WaitFinished(received, kFinishLimit)) {
        ++unfinished_;
        std::fprintf(stderr, "uhf-soak: the module did not finish sending within %lld s\n",
                     static_cast<long long>(kFinishLimit.count()));
    }
    std::vector<uhfsim::SentFrame> out = sim_->SentSince(lastIndex_);
    if (!out.empty()) lastIndex_ = out.back().index;
    previous_ = last_;
    last_ = out;
    return out;
}

std::uint64_t Soak::Received() const {
    const uhfsim::ServerCounters c = sim_->counters();
    return c.requests + c.malformed;
}

Call Soak::Perform(const uhfops::Operation& op) {
    Call c{.op = op, .args = RoundArgs(context_)};
    c.requestCode = uhfops::RequestCode(op, c.args) | (crc_ ? 0x80 : 0x00);
    c.got = op.outs(c.args);
    const std::uint64_t received = Received() + (op.receiveOnly ? 0 : 1);
    c.time.started = SteadyClock::now();
    c.result = op.call(c.args, c.got);
    c.time.returned = SteadyClock::now();
    c.frames = FramesOfCall(received);
    return c;
}

bool Soak::Connect() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::uint8_t status = uhfops::kCanary;
        if (UHFOpenAndConnect(3, &status) == 1) {
            FramesOfCall();
            unplugsSeen_ = sim_->counters().unplugs;
            return status == 0;
        }
        FramesOfCall();
    }
    return false;
}

// After an unplugged line: disconnect, connect again.
bool Soak::Recover() {
    if (!options_.quiet) std::fprintf(stderr, "uhf-soak: reconnecting\n");
    UHFCloseAndDisconnect();
    if (Connect()) {
        ++recoveries_;
        return true;
    }
    ++failedRecoveries_;
    std::fprintf(stderr, "uhf-soak: no reconnect after an unplugged line\n");
    return false;
}

bool Soak::AfterUnplug() {
    return sim_->counters().unplugs != unplugsSeen_;
}

// A CRC-form frame that a fault sent in plain form.
bool SentInPlainForm(const uhfsim::SentFrame& f) {
    return (f.intended.code & 0x80) &&
           std::find(f.faults.begin(), f.faults.end(), uhfsim::Fault::WrongForm) != f.faults.end();
}

void Soak::Judge(const Call& call, const std::vector<uhfsim::SentFrame>& frames) {
    ++tally().exchanges;
    // A line unplugged during the call takes the answer with it.
    bool faulted = AfterUnplug();
    for (const auto& f : frames) faulted = faulted || !f.faults.empty();
    if (call.result == 0) {
        JudgeFailure(call, frames, faulted);
    } else {
        ++tally().accepted;
        JudgeSuccess(call, frames, faulted);
    }
}

void Soak::JudgeFailure(const Call& call, const std::vector<uhfsim::SentFrame>& frames,
                        bool faulted) {
    Tally& t = tally();
    const char* name = call.op.name;
    if (!call.got.Clean()) {
        ++t.dirty;
        std::fprintf(stderr, "uhf-soak: %s wrote an out-parameter on failure\n", name);
    }
    if (faulted) {
        ++t.refused;
        return;
    }
    // Without a fault a request has its answer, and the answer must have
    // been taken when the operation's rules pass it. A receive-only call may
    // find nothing more to take.
    if (call.op.receiveOnly) {
        ++t.declined;
        return;
    }
    if (frames.empty()) {
        ++t.lost;
        std::fprintf(stderr, "uhf-soak: %s had no answer on a clean line\n", name);
        return;
    }
    const auto answer =
        std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return call.Answers(f); });
    Outs expected;
    if (answer == frames.end() || !call.Takes(*answer, &expected)) {
        ++t.declined;
        return;
    }
    if (call.time.Late(*answer)) {
        ++t.late;
        return;
    }
    ++t.lost;
    std::fprintf(stderr, "uhf-soak: %s refused a clean answer %s\n", name,
                 uhfsim::Hex(answer->wire).c_str());
    for (const auto& g : previous_) {
        std::fprintf(stderr, "  before: %s faults", uhfsim::Hex(g.wire).c_str());
        for (auto x : g.faults) std::fprintf(stderr, " %s", uhfsim::FaultName(x));
        std::fprintf(stderr, "\n");
    }
}

void Soak::JudgeSuccess(const Call& call, const std::vector<uhfsim::SentFrame>& frames,
                        bool faulted) {
    Tally& t = tally();
    const char* name = call.op.name;
    // The outs must be what one of the meant frames says (the answer for a
    // request, the next collected frame for a receive-only operation).
    for (const auto& f : frames) {
        if (!call.op.receiveOnly && !call.Answers(f)) continue;
        Outs expected;
        if (call.Takes(f, &expected) && expected == call.got) return;
        if (!call.op.receiveOnly) break;
    }
    ++t.wrong;
    for (const auto& f : frames)
        for (auto x : f.faults) ++t.wrongBy[static_cast<std::size_t>(x)];
    if (!faulted) {
        ++t.wrongClean;
        std::fprintf(stderr, "uhf-soak: %s accepted a wrong answer on a clean line\n", name);
        return;
    }
    if (crc_ && call.op.receiveOnly && std::any_of(frames.begin(), frames.end(), SentInPlainForm)) {
        ++t.wrongFromPlain;
        return;
    }
    if (!crc_) return;
    std::fprintf(stderr, "uhf-soak: %s accepted a wrong CRC-form answer:", name);
    for (const auto& b : call.got.bufs) std::fprintf(stderr, " [%s]", uhfsim::Hex(b).c_str());
    std::fprintf(stderr, "\n");
    for (const auto& f : frames) {
        std::fprintf(stderr, "  meant %s sent %s faults", uhfsim::Hex(f.intendedWire).c_str(),
                     uhfsim::Hex(f.wire).c_str());
        for (auto x : f.faults) std::fprintf(stderr, " %s", uhfsim::FaultName(x));
        std::fprintf(stderr, "\n");
    }
}

void Soak::Request(const uhfops::Operation& op) {
    const Call c = Perform(op);
    Judge(c, c.frames);
}

void Soak::Stream(const StreamOperation& op) {
    const Call start = Perform(op.start);
    // The acknowledgement is the first frame; the stream follows it, all of
    // it sent by now, paced frames included: the module has finished.
    std::vector<uhfsim::SentFrame> frames = start.frames;
    std::vector<uhfsim::SentFrame> answer(frames.begin(),
                                          frames.begin() + (frames.empty() ? 0 : 1));
    Judge(start, answer);
    if (!frames.empty()) frames.erase(frames.begin());
    if (start.result == 1) {
        // One call for each frame of the stream; every frame taken must be
        // one the module meant to send, in order.
        std::size_t cursor = 0;
        const std::size_t calls = frames.size();
        for (std::size_t i = 0; i < calls && !AfterUnplug(); ++i) {
            const Call c = Perform(op.collect);
            frames.insert(frames.end(), c.frames.begin(), c.frames.end());
            std::vector<uhfsim::SentFrame> candidates(
                frames.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, frames.size())),
                frames.end());
            Judge(c, candidates);
            if (c.result != 1) continue;
            for (std::size_t k = cursor; k < frames.size(); ++k) {
                Outs expected;
                if (c.Takes(frames[k], &expected) && expected == c.got) {
                    cursor = k + 1;
                    break;
                }
            }
        }
    }
    if (op.stop) Perform(*op.stop);
}

bool Soak::Start() {
    uhfsim::ServerOptions so;
    so.link = true;
    so.module.tagCount = 5;
    so.module.seed = options_.seed;
    so.module.reportPace = std::chrono::milliseconds{1};
    std::string error;
    sim_ = uhfsim::Server::Launch(std::move(so), &error);
    if (!sim_) {
        std::fprintf(stderr, "uhf-soak: simulator: %s\n", error.c_str());
        return false;
    }
    setenv("UHF_DEVICE_COM4", sim_->clientPath().c_str(), 1);
    if (!Connect()) {
        std::fprintf(stderr, "uhf-soak: cannot connect\n");
        return false;
    }
    // The tag the memory operations address, found before any fault.
    std::uint8_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    if (UHFInventorySingle(&length, pcEpc) != 1) {
        std::fprintf(stderr, "uhf-soak: no tag\n");
        return false;
    }
    context_.pcEpc.assign(pcEpc, pcEpc + length);
    FramesOfCall();
    sim_->SetFaults(Faults(options_.seed));
    return true;
}

void Soak::Round(const std::vector<const uhfops::Operation*>& requests,
                 const std::vector<StreamOperation>& streams) {
    // Blocks of 500 exchanges in one form, then the other.
    const bool crc = (Total() / 500) % 2 == 1;
    if (crc != crc_) {
        crc_ = crc;
        crc ? UHFFlagCrcOn() : UHFFlafCrcOff();
    }
    ++context_.round;
    static const uhfops::Operation& writeData = uhfops::Find("WriteData");
    for (const uhfops::Operation* op : requests) {
        // Tag writes pause 200 ms each: one in twenty rounds.
        if (op == &writeData && context_.round % 20 != 0) continue;
        Request(*op);
        if (AfterUnplug() && !Recover()) return;
    }
    Stream(streams[context_.round % streams.size()]);
    if (AfterUnplug()) Recover();
    // An unplugged line now and then besides the faults.
    if (context_.round % 97 == 0) {
        sim_->Unplug();
        ++ownUnplugs_;
        Outs got{uhfops::OnSuccess(1)};
        UHFGetPower(got[0]);  // fails on the dead line
        FramesOfCall();
        Recover();
    }
}

void Soak::Watch() {
    // Resources, measured connected and idle, once the simulator's records
    // of recent frames (sent and received) have filled up.
    if (!baseline_) {
        const uhfsim::ServerCounters c = sim_->counters();
        if (c.produced <= uhfsim::Server::kSentKept + 200 ||
            c.requests + c.malformed <= uhfsim::Server::kReceivedKept + 200)
            return;
        baseline_ = Measure();
        baselineAt_ = Total();
    }
    const Resources now = Measure();
    peak_.fds = std::max(peak_.fds, now.fds);
    peak_.rssKb = std::max(peak_.rssKb, now.rssKb);
    peak_.heapKb = std::max(peak_.heapKb, now.heapKb);
}

int Soak::Run() {
    if (!Start()) return 1;
    const std::vector<StreamOperation> streams = StreamOperations();
    const std::vector<const uhfops::Operation*> requests = RequestOperations(streams);
    const auto start = SteadyClock::now();
    const auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(options_.seconds));
    std::uint64_t nextReport = 5000;
    while (Total() < options_.exchanges && SteadyClock::now() < deadline && !failedRecoveries_) {
        Round(requests, streams);
        Watch();
        if (!options_.quiet && Total() >= nextReport) {
            std::fprintf(stderr, "uhf-soak: %llu exchanges\n",
                         static_cast<unsigned long long>(Total()));
            nextReport += 5000;
        }
    }
    sim_->SetFaults(uhfsim::FaultPlan{});
    const Resources end = Measure();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    UHFCloseAndDisconnect();
    PrintTallies(elapsed);
    PrintResources(end);
    return Verdict(end) ? 0 : 1;
}

void Soak::PrintTallies(double elapsed) const {
    auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("uhf-soak: %.0f s, %llu exchanges, seed %llu\n", elapsed, u(Total()),
                u(options_.seed));
    std::printf("%-6s %10s %10s %8s %10s %10s %6s %6s %6s\n", "form", "exchanges", "accepted",
                "wrong", "refused", "declined", "late", "lost", "dirty");
    for (auto [name, t] : {std::pair{"plain", &plainTally_}, std::pair{"crc", &crcTally_}})
        std::printf("%-6s %10llu %10llu %8llu %10llu %10llu %6llu %6llu %6llu\n", name,
                    u(t->exchanges), u(t->accepted), u(t->wrong), u(t->refused), u(t->declined),
                    u(t->late), u(t->lost), u(t->dirty));
    for (auto [name, t] : {std::pair{"plain", &plainTally_}, std::pair{"crc", &crcTally_}}) {
        if (!t->wrong) continue;
        std::printf("%s-form wrong answers by the faults on their call's frames:", name);
        for (std::size_t i = 0; i < uhfsim::kFaultKinds; ++i)
            if (t->wrongBy[i])
                std::printf(" %s %llu", uhfsim::FaultName(static_cast<uhfsim::Fault>(i)),
                            u(t->wrongBy[i]));
        std::printf("\n");
    }
    std::printf("wrong answers on calls no fault touched: plain %llu, crc %llu\n",
                u(plainTally_.wrongClean), u(crcTally_.wrongClean));
    std::printf("crc-form wrong answers taken from frames sent in plain form: %llu of %llu\n",
                u(crcTally_.wrongFromPlain), u(crcTally_.wrong));
    const uhfsim::ServerCounters c = sim_->counters();
    std::printf("frames produced %llu, altered by a fault %llu; faults applied:", u(c.produced),
                u(c.altered));
    for (std::size_t i = 0; i < uhfsim::kFaultKinds; ++i)
        std::printf(" %s %llu", uhfsim::FaultName(static_cast<uhfsim::Fault>(i)), u(c.faults[i]));
    std::printf("\nunplugged lines %llu (%llu by the soak itself), reconnects %llu, failed %llu\n",
                u(c.unplugs), u(ownUnplugs_), u(recoveries_), u(failedRecoveries_));
}

void Soak::PrintResources(const Resources& end) const {
    const Resources base = baseline_.value_or(end);
    std::printf("baseline after %llu exchanges%s\n", static_cast<unsigned long long>(baselineAt_),
                baseline_ ? "" : " (not reached: the run was too short)");
    std::printf("file descriptors %zu at the baseline, %zu at the end, %zu at most\n", base.fds,
                end.fds, std::max(peak_.fds, end.fds));
    std::printf("heap in use %zu kB at the baseline, %zu kB at the end, %zu kB at most\n",
                base.heapKb, end.heapKb, std::max(peak_.heapKb, end.heapKb));
    std::printf("resident memory %zu kB at the baseline, %zu kB at the end, %zu kB at most\n",
                base.rssKb, end.rssKb, std::max(peak_.rssKb, end.rssKb));
}

bool Soak::Verdict(const Resources& end) const {
    const Resources base = baseline_.value_or(end);
    bool failed = false;
    auto fail = [&](const char* why) {
        std::printf("FAIL: %s\n", why);
        failed = true;
    };
    if (plainTally_.wrongClean + crcTally_.wrongClean)
        fail("a wrong answer was accepted on a call that no fault touched");
    if (crcTally_.wrong > crcTally_.wrongFromPlain + crcTally_.wrongClean)
        fail("a wrong CRC-form answer was accepted");
    if (plainTally_.lost + crcTally_.lost) fail("a clean answer was refused");
    if (plainTally_.dirty + crcTally_.dirty) fail("an out-parameter was written on a failure path");
    if (failedRecoveries_) fail("the library did not recover from an unplugged line");
    if (unfinished_) fail("the simulated module did not finish sending in time");
    if (!baseline_) fail("too few exchanges to measure descriptors and memory");
    if (end.fds > base.fds) fail("file descriptors grew");
    // The heap in use moves with the sizes of the frames the simulator
    // keeps (a few oversized ones more or less); a leak of a few bytes per
    // exchange shows above this over a long run, of tens of bytes over a
    // short one. Resident memory also moves by what the allocator keeps.
    if (end.heapKb > base.heapKb + 256) fail("heap in use grew");
    if (end.rssKb > base.rssKb + 2048) fail("resident memory grew");
    if (!failed) std::printf("PASS\n");
    return !failed;
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--seconds") {
            const char* v = value();
            if (!v) return false;
            o->seconds = std::atof(v);
        } else if (a == "--exchanges") {
            const char* v = value();
            if (!v) return false;
            o->exchanges = std::strtoull(v, nullptr, 10);
        } else if (a == "--seed") {
            const char* v = value();
            if (!v) return false;
            o->seed = std::strtoull(v, nullptr, 10);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: uhf-soak [--seconds N] [--exchanges N] [--seed N] [--quiet]\n");
        return 2;
    }
    return Soak(options).Run();
}
