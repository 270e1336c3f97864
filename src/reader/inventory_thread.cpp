#include "reader/inventory_thread.h"

#include <cerrno>

#include "inventory/inventory.h"
#include "link/exchange.h"
#include "link/failure.h"
#include "link/link_state.h"
#include "platform/platform.h"
#include "reader/reader.h"

namespace uhf::reader {
namespace {

using link::Failure;

// A stop that the module never acknowledges is given up on this long after
// it was first sent: the last attempt starts before, and its receive ends
// at most one receive deadline later (about 3 s in all).
constexpr std::uint32_t kStopAttemptsMs = 2500;

// The handle whose inventory thread this is (null on every other thread).
[[gnu::tls_model("initial-exec")]] constinit thread_local const UHFReader* t_inventoryOf = nullptr;

// What one receive on the inventory's port brought.
enum class Got : std::uint8_t { Report, Answer, Other, Failed };

// The inventory thread's work on one handle. Every exchange runs with the
// handle's reader bound to the thread, and every callback without it, so
// that the single-reader calls made from a callback reach the default
// reader as they would anywhere else.
class Rounds {
  public:
    explicit Rounds(UHFReader* h) : h_(h), port_(h->reader.link.port) {}

    // Reads reports and runs rounds until a stop is asked for (then stops
    // the module) or the inventory fails. The reason it ends with.
    std::int32_t Run() {
        for (;;) {
            if (StopWanted()) return StopModule(true);
            const Got got = Receive([](link::Exchange& x) { return x.Receive(); });
            if (got == Got::Report) {
                Report();
                continue;
            }
            if (got != Got::Failed || StopWanted()) continue;
            switch (failure_) {
                case Failure::NoAnswer: {
                    const UHFInventoryCallbacks& c = h_->callbacks;
                    if (c.onRoundEnd != nullptr) c.onRoundEnd(c.user);
                    const std::int32_t restarted = Restart();
                    if (restarted != UHF_OK) return restarted;
                    break;
                }
                case Failure::BadFrame:
                case Failure::Unexpected:
                    // A frame that is no report: noise, or a stray answer.
                    break;
                default:
                    return Reason();
            }
        }
    }

  private:
    bool StopWanted() const { return h_->inventory.load() == Inventory::Stopping; }
    std::int32_t Reason() const { return static_cast<std::int32_t>(failure_); }

    // Runs `step` (an exchange's send or receive) with the reader bound,
    // and sorts out what came: a report (kept in `block_`), an answer to
    // the request last sent, another frame, or a failure (`failure_`).
    template <class Step>
    Got Receive(Step step) {
        Binding bound(h_->reader);
        const bool received = step(x_);
        failure_ = h_->reader.failure.failure;
        if (!received) return Got::Failed;
        const link::Answer& a = x_.answer();
        if (inventory::IsReport(a) && inventory::TakeReport(a, &length_, block_))
            return Got::Report;
        if (a.requestCode != 0 && a.Echoes()) return Got::Answer;
        return Got::Other;
    }

    void Report() {
        const UHFInventoryCallbacks& c = h_->callbacks;
        c.onTag(c.user, block_, length_);
    }

    // Stops the module: the stop request, then its answer, handing the
    // reports that come ahead of it to onTag. The request goes out again
    // whenever one receive deadline passes without its answer, for
    // kStopAttemptsMs; then the stop has failed with NO_ANSWER. The final
    // stop hears no more wakes; a stop between rounds gives way to a stop
    // asked for meanwhile.
    std::int32_t StopModule(bool final) {
        if (final) platform::ArmWake(port_, false);
        const std::uint32_t start = platform::TickCount();
        for (;;) {
            Got got = Receive(
                [](link::Exchange& x) { return x.RunKeepingReceived(inventory::kStopGet); });
            const std::uint32_t sent = platform::TickCount();
            for (;;) {
                if (got == Got::Report) Report();
                if (got == Got::Answer) return Judged();
                const bool silent = got == Got::Failed && failure_ == Failure::NoAnswer;
                if (got == Got::Failed && !silent && failure_ != Failure::BadFrame &&
                    failure_ != Failure::Unexpected)
                    return Reason();
                if (silent || Since(sent) > link::kReceiveDeadlineMs) break;
                got = Receive([](link::Exchange& x) { return x.ReceiveNext(); });
            }
            if (!final && StopWanted()) return UHF_OK;
            if (Since(start) >= kStopAttemptsMs) {
                failure_ = Failure::NoAnswer;
                return Reason();
            }
        }
    }

    static std::uint32_t Since(std::uint32_t tick) {
        return static_cast<std::uint32_t>(platform::TickCount() - tick);
    }

    // The stop's own answer: acknowledged, or refused by its status.
    std::int32_t Judged() {
        Binding bound(h_->reader);
        if (x_.answer().Passes(link::Rule::HighBit)) return UHF_OK;
        failure_ = h_->reader.failure.failure;
        return Reason();
    }

    // The next round: the module stopped, then started again as at first.
    std::int32_t Restart() {
        const std::int32_t stopped = StopModule(false);
        if (stopped != UHF_OK || StopWanted()) return stopped;
        Binding bound(h_->reader);
        if (UHFInventory(h_->withArgument, h_->argument) == 1) return UHF_OK;
        failure_ = h_->reader.failure.failure;
        return Reason();
    }

    UHFReader* h_;
    platform::Handle port_;
    link::Exchange x_;
    Failure failure_ = Failure::None;
    std::int32_t length_ = 0;
    std::uint8_t block_[UHF_PC_EPC_MAX] = {};
};

void* InventoryThread(void* argument) {
    UHFReader* h = static_cast<UHFReader*>(argument);
    t_inventoryOf = h;
    std::int32_t reason = UHF_OK;
    {
        Rounds rounds(h);
        reason = rounds.Run();
    }
    h->endReason = reason;
    if (reason != UHF_OK) h->lastOsError.store(h->reader.failure.osError);
    const UHFInventoryCallbacks& c = h->callbacks;
    if (c.onEnd != nullptr) c.onEnd(c.user, reason);
    h->inventory.store(Inventory::Joinable);
    return nullptr;
}

// Joins the thread with `h`'s lock let go meanwhile; the inventory is Idle
// afterwards. Called with the lock held.
void Join(UHFReader* h) {
    h->joining = true;
    const pthread_t thread = h->thread;
    pthread_mutex_unlock(&h->lock);
    pthread_join(thread, nullptr);
    pthread_mutex_lock(&h->lock);
    h->joinedReason = h->endReason;
    ++h->joins;
    h->joining = false;
    h->inventory.store(Inventory::Idle);
    pthread_cond_broadcast(&h->joined);
}

}  // namespace

bool OnInventoryThreadOf(const UHFReader* h) {
    return t_inventoryOf == h;
}

bool InventoryIdle(UHFReader* h) {
    if (h->inventory.load() == Inventory::Joinable && !h->joining) Join(h);
    return h->inventory.load() == Inventory::Idle && !h->joining;
}

namespace {

// Records a start that failed, for the call's reason and the handle's last
// errno.
std::int32_t StartFailed(UHFReader* h) {
    const link::FailureState f = h->reader.failure;
    h->lastOsError.store(f.osError);
    return static_cast<std::int32_t>(f.failure);
}

}  // namespace

std::int32_t StartInventory(UHFReader* h, std::uint8_t withArgument, std::uint8_t argument,
                            const UHFInventoryCallbacks& callbacks) {
    Binding bound(h->reader);
    const platform::Handle port = h->reader.link.port;
    if (port == platform::kNoHandle) {
        link::Fail(Failure::NotConnected);
        return StartFailed(h);
    }
    if (!platform::ArmWake(port, true)) {
        link::FailDevice();
        return StartFailed(h);
    }
    if (UHFInventory(withArgument, argument) != 1) {
        platform::ArmWake(port, false);
        return StartFailed(h);
    }
    h->callbacks = callbacks;
    h->withArgument = withArgument;
    h->argument = argument;
    h->endReason = UHF_OK;
    h->inventory.store(Inventory::Running);
    // From here on the reader's state is the thread's.
    const int error = pthread_create(&h->thread, nullptr, InventoryThread, h);
    if (error == 0) return UHF_OK;
    h->inventory.store(Inventory::Idle);
    UHFStopGet();
    platform::ArmWake(port, false);
    link::Fail(Failure::Device, error);
    return StartFailed(h);
}

std::int32_t StopAndJoin(UHFReader* h) {
    pthread_mutex_lock(&h->lock);
    std::int32_t reason = UHF_OK;
    if (h->joining) {
        // Another caller joins: once it has, its outcome is this one's too
        // (and an inventory started after it is none of this stop's).
        const std::uint32_t joins = h->joins;
        while (h->joins == joins) pthread_cond_wait(&h->joined, &h->lock);
        reason = h->joinedReason;
    } else if (h->inventory.load() != Inventory::Idle) {
        Inventory running = Inventory::Running;
        if (h->inventory.compare_exchange_strong(running, Inventory::Stopping))
            platform::Wake(h->reader.link.port);
        Join(h);
        reason = h->joinedReason;
    }
    pthread_mutex_unlock(&h->lock);
    return reason;
}

void AskToStop(UHFReader* h) {
    Inventory running = Inventory::Running;
    if (h->inventory.compare_exchange_strong(running, Inventory::Stopping))
        platform::Wake(h->reader.link.port);
}

}  // namespace uhf::reader
