/*
 * Drives one reader handle of the UHF library and carries its inventory events to the daemon's
 * loop. The static callbacks stamp an event with the time and the run number and Push queues it
 * under the mutex; Pump empties the queue and calls the reader. The run numbers let Pump skip what
 * an inventory stopped on purpose had left behind. A device failure only sets a flag: TakeLost
 * later closes the handle, and Open has to succeed before the module can be used again.
 */
#include "module_uhf.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace llrpd {

namespace {

// The queue's bound, in events: far more than a module reports between two
// turns of a loop that is not stuck.
constexpr size_t kQueueLimit = 100000;

int64_t UtcMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// The version bytes as hex, the version's and the revision's apart.
std::string VersionText(const uint8_t* version, const uint8_t* revision) {
    std::string text;
    // Two digits and the terminating zero: the byte 0x0A is written as "0A".
    char hex[3];
    for (int i = 0; i < UHF_FIRMWARE_VERSION_SIZE; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", version[i]);
        text += hex;
    }
    text += ' ';
    for (int i = 0; i < UHF_FIRMWARE_REVISION_SIZE; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", revision[i]);
        text += hex;
    }
    return text;
}

}  // namespace

UhfModule::UhfModule(std::string device, int32_t baudIndex, bool crc)
    : device_(std::move(device)), baudIndex_(baudIndex), crc_(crc) {
    // Non-blocking, so that Pump's read returns at once when the counter is zero.
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UhfModule::~UhfModule() {
    Close();
    if (eventFd_ >= 0) close(eventFd_);
}

// Closing first releases a handle still held, so Open can be called again after a loss. A handle
// whose version cannot be read is closed again, which leaves Available() false on each failure
// after the open.
int32_t UhfModule::Open(int32_t* osError) {
    Close();
    uint8_t status = 0;
    int32_t reason = UHFReaderOpen(device_.c_str(), baudIndex_, crc_ ? UHF_READER_CRC : 0u,
                                   &reader_, &status, osError);
    if (reason != UHF_OK) return reason;
    uint8_t version[UHF_FIRMWARE_VERSION_SIZE] = {};
    uint8_t revision[UHF_FIRMWARE_REVISION_SIZE] = {};
    reason = UHFReaderGetVersion(reader_, version, revision);
    if (reason != UHF_OK) {
        // Asked before Close, which gives up the handle the error is read from.
        if (osError) *osError = UHFReaderLastOsError(reader_);
        Close();
        return reason;
    }
    firmware_ = VersionText(version, revision);
    lost_ = false;
    // A module opened again may still hold a chosen record: it is lifted
    // with the next inventory that has no filter.
    selectChosen_ = true;
    return UHF_OK;
}

// Does nothing without a handle, so repeated calls are harmless. The current run is marked as
// stopped first, and Pump then skips what its callbacks still put in the queue.
void UhfModule::Close() {
    if (reader_ == nullptr) return;
    {
        std::lock_guard lock(mutex_);
        stopped_ = run_;
    }
    UHFReaderClose(reader_);
    reader_ = nullptr;
}

// Only takes note of the failure and passes the reason on. The handle stays open until TakeLost,
// so a caller in the middle of several calls does not lose reader_ under its feet.
int32_t UhfModule::Checked(int32_t reason) {
    if (reason == UHF_FAILURE_DEVICE) {
        lost_ = true;
        lostReason_ = reason;
    }
    return reason;
}

int32_t UhfModule::StartInventory() {
    if (reader_ == nullptr) return UHF_FAILURE_NOT_CONNECTED;
    UHFInventoryCallbacks callbacks{.onTag = &UhfModule::OnTag,
                                    .onRoundEnd = &UhfModule::OnRoundEnd,
                                    .onEnd = &UhfModule::OnEnd,
                                    .user = this};
    {
        // The run gets its number before the library starts, because the first tag may arrive
        // before the start call returns. A start that fails merely uses up a number.
        std::lock_guard lock(mutex_);
        ++run_;
    }
    return Checked(UHFReaderStartInventory(reader_, 0, 0, &callbacks));
}

void UhfModule::StopInventory() {
    if (reader_ == nullptr) return;
    {
        // The lock is released before the library is asked to stop: the stop waits for the
        // inventory's end, and a callback waiting for this mutex would hold that up for good. With
        // run 7 stopped, stopped_ is 7 and the next start is run 8.
        std::lock_guard lock(mutex_);
        stopped_ = run_;
    }
    Checked(UHFReaderStopInventory(reader_));
}

OperationOutcome UhfModule::Access(const Operation& op, const std::string& pcEpc) {
    OperationOutcome out;
    if (reader_ == nullptr) {
        out.reason = UHF_FAILURE_NOT_CONNECTED;
        return out;
    }
    const auto* tag = reinterpret_cast<const uint8_t*>(pcEpc.data());
    // The password goes out with its highest byte first: 0x12345678 becomes 12 34 56 78.
    uint8_t password[UHF_PASSWORD_SIZE] = {
        static_cast<uint8_t>(op.password >> 24), static_cast<uint8_t>(op.password >> 16),
        static_cast<uint8_t>(op.password >> 8), static_cast<uint8_t>(op.password)};
    // Joins big-endian byte pairs into words: E2 00 becomes 0xE200.
    auto words = [&](const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            out.words.push_back(static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]));
    };
    switch (op.kind) {
        case Operation::kRead: {
            // A word count of 0 asks for as much as the tag gives. The library then reports the
            // length in two bytes, high byte first, and it is halved into words: 00 0C is 12
            // bytes, or 6 words.
            if (op.wordCount == 0) {
                uint8_t count[UHF_DATA_COUNT_SIZE] = {};
                std::vector<uint8_t> data(UHF_NOCNT_DATA_MAX);
                out.reason = UHFReaderReadDataNoCnt(reader_, password, op.bank, op.wordPointer, tag,
                                                    count, data.data(), &out.tagError);
                if (out.reason == UHF_OK) words(data.data(), (count[0] << 8 | count[1]) / 2);
            } else {
                std::vector<uint8_t> data(op.wordCount * 2u);
                out.reason = UHFReaderReadData(reader_, password, op.bank, op.wordPointer,
                                               static_cast<uint8_t>(op.wordCount), tag, data.data(),
                                               &out.tagError);
                if (out.reason == UHF_OK) words(data.data(), op.wordCount);
            }
            break;
        }
        case Operation::kWrite: {
            std::vector<uint8_t> data;
            for (uint16_t w : op.words) {
                data.push_back(static_cast<uint8_t>(w >> 8));
                data.push_back(static_cast<uint8_t>(w));
            }
            out.reason = UHFReaderWriteData(reader_, password, op.bank, op.wordPointer,
                                            static_cast<uint8_t>(op.words.size()), tag, data.data(),
                                            &out.tagError);
            break;
        }
        case Operation::kErase:
            out.reason = UHFReaderEraseData(reader_, password, op.bank, op.wordPointer,
                                            static_cast<uint8_t>(op.wordCount), tag, &out.tagError);
            break;
        case Operation::kLock: {
            uint8_t payload[UHF_LOCK_PAYLOAD_SIZE] = {};
            // The locks are gathered in one payload, so the tag gets them in a single command.
            for (auto [area, action] : op.locks) UHFLockPayloadSet(payload, area, action);
            out.reason = UHFReaderLockMem(reader_, password, payload, tag, &out.tagError);
            break;
        }
        case Operation::kKill:
            out.reason = UHFReaderKillTag(reader_, password, tag, &out.tagError);
            break;
    }
    Checked(out.reason);
    return out;
}

// A record is first stored in the module and then chosen by its slot, leading[0]; a failure to
// store it skips the choice.
int32_t UhfModule::SetSelect(const std::optional<SelectRecord>& record) {
    if (reader_ == nullptr) return UHF_FAILURE_NOT_CONNECTED;
    uint8_t status = 0;
    if (!record) {
        // Lifted only where a record was chosen: no exchange otherwise.
        if (!selectChosen_) return UHF_OK;
        int32_t reason = Checked(UHFReaderChooseSelect(reader_, 0, 0, &status));
        // Cleared only on success, so a lift that failed is tried again the next time no filter is
        // wanted.
        if (reason == UHF_OK) selectChosen_ = false;
        return reason;
    }
    int32_t reason = Checked(UHFReaderAddSelect(reader_, &*record, &status));
    if (reason == UHF_OK)
        reason = Checked(UHFReaderChooseSelect(reader_, record->leading[0], 1, &status));
    selectChosen_ = reason == UHF_OK;
    return reason;
}

int32_t UhfModule::GetPower(uint8_t& power) {
    if (reader_ == nullptr) return UHF_FAILURE_NOT_CONNECTED;
    return Checked(UHFReaderGetPower(reader_, &power));
}

int32_t UhfModule::SetPower(uint8_t power) {
    if (reader_ == nullptr) return UHF_FAILURE_NOT_CONNECTED;
    return Checked(UHFReaderSetPower(reader_, power));
}

// Called by the library, not by the loop, so it touches only what the mutex guards. The time is
// taken before the lock, so waiting for it does not shift the timestamp, and the tag's bytes are
// copied into the event.
void UhfModule::OnTag(void* user, const uint8_t* pcEpc, int32_t length) {
    auto* self = static_cast<UhfModule*>(user);
    Event event{
        .utcUs = UtcMicros(),
        .pcEpc = std::string(reinterpret_cast<const char*>(pcEpc), static_cast<size_t>(length))};
    {
        std::lock_guard lock(self->mutex_);
        event.run = self->run_;
    }
    self->Push(std::move(event));
}

void UhfModule::OnRoundEnd(void* user) {
    auto* self = static_cast<UhfModule*>(user);
    Event event{.roundEnd = true, .utcUs = UtcMicros()};
    {
        std::lock_guard lock(self->mutex_);
        event.run = self->run_;
    }
    self->Push(std::move(event));
}

void UhfModule::OnEnd(void* user, int32_t reason) {
    auto* self = static_cast<UhfModule*>(user);
    Event event{.end = true, .reason = reason, .utcUs = UtcMicros()};
    {
        std::lock_guard lock(self->mutex_);
        event.run = self->run_;
    }
    self->Push(std::move(event));
}

void UhfModule::Push(Event event) {
    {
        std::lock_guard lock(mutex_);
        // An end is queued even when the queue is full: without it the reader would go on
        // believing that the inventory runs. Tags and round ends are dropped and counted.
        if (!event.end && queue_.size() >= kQueueLimit) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(event));
    }
    uint64_t one = 1;
    // Wakes the loop. The result can be ignored: a write refused because the counter is full finds
    // the descriptor readable already.
    ssize_t ignored = write(eventFd_, &one, sizeof one);
    (void)ignored;
}

uint64_t UhfModule::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Reports a loss once. The flag needs no lock, since the library's callbacks do not touch it; that
// holds only while the calls on this object come from the loop.
bool UhfModule::TakeLost(int32_t* reason) {
    if (!lost_ || reader_ == nullptr) return false;
    Close();
    lost_ = false;
    *reason = lostReason_;
    return true;
}

void UhfModule::Pump(LlrpReader& reader, Time now) {
    uint64_t count = 0;
    // The counter is cleared before the queue is taken: an event pushed in between causes one
    // needless wakeup, whereas the other order could leave it queued with no wakeup.
    ssize_t ignored = read(eventFd_, &count, sizeof count);
    (void)ignored;
    std::deque<Event> events;
    uint64_t stopped = 0;
    {
        std::lock_guard lock(mutex_);
        // The queue is swapped out because the reader may call StopInventory while it handles an
        // event, and that takes the same mutex.
        events.swap(queue_);
        stopped = stopped_;
    }
    for (const Event& event : events) {
        if (event.run <= stopped) continue;  // a run stopped on purpose
        // The wall time is when the tag was seen; the monotonic time is the loop's, so that the
        // reader's timers compare values of one clock.
        Time at{.utcUs = event.utcUs, .monoUs = now.monoUs};
        if (event.end) {
            // An inventory that ends by itself with any failure counts as a loss, while Checked
            // looks for the device failure only.
            if (event.reason != UHF_OK) {
                lost_ = true;
                lostReason_ = event.reason;
            }
            reader.OnInventoryEnded(event.reason, at);
        } else if (event.roundEnd) {
            reader.OnRoundEnd(at);
        } else {
            reader.OnTag(
                std::span(reinterpret_cast<const uint8_t*>(event.pcEpc.data()), event.pcEpc.size()),
                at);
        }
    }
}

}  // namespace llrpd
