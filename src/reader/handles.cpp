// The reader handles' interface: open and close, and one call per operation
// of the settings, inventory, buffered inventory, tag access and Select
// families. Each operation's handle call runs the single-reader call of the
// same name on its handle's reader (bound to the calling thread for the
// call), under the handle's lock, and returns the reason that call
// recorded: one implementation of every operation serves both interfaces.
#include <cerrno>
#include <cstdint>

#include "link/connection.h"
#include "link/failure.h"
#include "link/serial.h"
#include "platform/platform.h"
#include "reader/inventory_thread.h"
#include "reader/pool.h"
#include "reader/reader.h"
#include "uhf.h"

namespace uhf::reader {
namespace {

using link::Failure;

// Wraps the single-reader operations so that they can run on one of several handles. An ordinary
// operation passes through Call: Enter checks, locks and binds, the operation runs, and Leave
// collects the recorded reason, restores the earlier binding and unlocks. Open, close and the
// background inventory calls do their own checks, because they change the state that Enter tests.
// Close sets `closing` under the handle's lock and start reads it under the same lock, so no
// inventory starts through this interface once a close is under way. A handle comes from Acquire
// and goes back through Release, after a failed open or at the end of a close.
constexpr std::int32_t Reason(Failure f) {
    return static_cast<std::int32_t>(f);
}

// Holds the handle's lock for a scope, so that each early return lets it go. Copying is deleted
// because a second owner would unlock the mutex twice. Enter and Leave lock by hand instead, since
// their lock has to outlive the function that takes it.
class HandleLock {
  public:
    explicit HandleLock(UHFReader* h) : h_(h) { pthread_mutex_lock(&h_->lock); }
    ~HandleLock() { pthread_mutex_unlock(&h_->lock); }
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

  private:
    UHFReader* h_;
};

// The reason the call just made on `h` recorded; a failure's errno (0 for
// a reason without one) becomes the handle's last.
std::int32_t Outcome(UHFReader* h) {
    // Must run while the handle's lock is still held, or another thread's call could replace the
    // recorded failure first.
    const link::FailureState f = h->reader.failure;
    // Success leaves the stored value alone, so the errno of a failed call can still be read after
    // later calls that succeed.
    if (f.failure != Failure::None) h->lastOsError.store(f.osError);
    return Reason(f.failure);
}

// Enters a call on `h`: UHF_OK with its lock held and its reader bound to
// the calling thread; else the refusal, holding nothing: REFUSED for a
// handle that is not open, BUSY while its background inventory runs (or
// from one of its callbacks). Enter and Leave are out of line, once for all
// calls: each handle call is only its arguments and these two.
[[gnu::noinline]] std::int32_t Enter(UHFReader* h) {
    if (!IsOpen(h)) return Reason(Failure::Refused);
    // Tested before locking, so a callback is turned away without waiting for the handle's lock.
    if (OnInventoryThreadOf(h)) return Reason(Failure::Busy);
    pthread_mutex_lock(&h->lock);
    // Tested under the lock because UHFReaderStartInventory starts the thread under the same lock:
    // an idle handle cannot gain an inventory through it until Leave unlocks. The refusal unlocks
    // here, as callers do not run Leave after a failed Enter.
    if (!InventoryIdle(h)) {
        pthread_mutex_unlock(&h->lock);
        return Reason(Failure::Busy);
    }
    // The thread may already have another reader bound. That binding is kept in the handle because
    // Enter returns before Leave needs it, and the lock keeps a second call from overwriting it.
    h->boundBefore = Bind(&h->reader);
    return UHF_OK;
}

// Leaves the call Enter began: its reason, the reader unbound, the lock
// let go.
[[gnu::noinline]] std::int32_t Leave(UHFReader* h) {
    // The reason is taken before the unlock, after which the next call may record its own. The
    // binding is restored under the lock too, because `boundBefore` belongs to whichever call
    // holds it.
    const std::int32_t reason = Outcome(h);
    Bind(h->boundBefore);
    pthread_mutex_unlock(&h->lock);
    return reason;
}

// Runs the single-reader operation `op` with `args` on the handle's reader.
template <class... Params, class... Args>
std::int32_t Call(UHFReader* h, std::uint8_t (*op)(Params...), Args... args) {
    // Params and Args are deduced separately, so an argument need not match the operation's
    // parameter type exactly; it converts at the call to `op`, for example from uint8_t* to const
    // uint8_t*.
    const std::int32_t entered = Enter(h);
    if (entered != UHF_OK) return entered;
    // The operation's own uint8_t result is dropped; the caller gets the reason recorded in the
    // reader. An operation run this way must therefore record its outcome on success as well, or
    // Leave would report that of an earlier call.
    op(args...);
    return Leave(h);
}

}  // namespace
}  // namespace uhf::reader

using namespace uhf;
using reader::Call;

extern "C" {

UHF_API int32_t UHFReaderOpen(const char* device, int32_t baudIndex, uint32_t flags,
                              UHFReader** readerOut, uint8_t* handshakeStatus, int32_t* osError) {
    // Both outputs are reset before any check, so a refused or failed open leaves a null handle,
    // and an error of 0 unless one is set below. `handshakeStatus` is written on success alone.
    if (readerOut != nullptr) *readerOut = nullptr;
    if (osError != nullptr) *osError = 0;
    // The baud index is narrowed to one byte further down, where 256 would turn into 0, so values
    // outside 0 to 255 are refused first. Flag bits other than UHF_READER_CRC are refused rather
    // than ignored.
    if (readerOut == nullptr || device == nullptr || baudIndex < 0 || baudIndex > UINT8_MAX ||
        (flags & ~UHF_READER_CRC) != 0)
        return UHF_FAILURE_REFUSED;
    UHFReader* h = reader::Acquire();
    if (h == nullptr) {
        // Without a handle there is no recorded failure to read an errno from, so a fixed one is
        // reported.
        if (osError != nullptr) *osError = EMFILE;
        return UHF_FAILURE_DEVICE;
    }
    std::uint8_t status = 0;
    bool connected = false;
    {
        // The binding must come first, because CurrentLink then means this reader's link. The CRC
        // mode is set before the port is opened, so it is already in place during OpenPathPort. No
        // handle lock is taken: the caller has not been given the handle yet.
        reader::Binding bound(h->reader);
        link::CurrentLink().crcMode = (flags & UHF_READER_CRC) != 0 ? 1 : 0;
        connected = link::OpenPathPort(device, static_cast<std::uint8_t>(baudIndex), &status);
    }
    if (!connected) {
        // Copied before Release, after which the handle may be given out again and its failure
        // state changed. An errno is passed on for a Device failure; with other reasons `osError`
        // stays 0.
        const link::FailureState f = h->reader.failure;
        if (osError != nullptr && f.failure == link::Failure::Device) *osError = f.osError;
        reader::Release(h);
        return static_cast<int32_t>(f.failure);
    }
    if (handshakeStatus != nullptr) *handshakeStatus = status;
    *readerOut = h;
    return UHF_OK;
}

UHF_API int32_t UHFReaderClose(UHFReader* h) {
    // Closing a handle that is not open counts as success, so a repeated close does no harm while
    // the handle has not been given out again.
    if (!reader::IsOpen(h)) return UHF_OK;
    // Its own callback would join or free the thread it runs on.
    if (reader::OnInventoryThreadOf(h)) return UHF_FAILURE_BUSY;
    {
        // From here on UHFReaderStartInventory answers BUSY, which keeps a new inventory from
        // slipping in between the join and the release.
        reader::HandleLock lock(h);
        h->closing = true;
    }
    // Called with the handle's lock let go, as UHFReaderStopInventory also does. Its result is
    // kept and returned at the end, so a reason other than UHF_OK does not mean that the handle is
    // still open.
    const std::int32_t stopped = reader::StopAndJoin(h);
    {
        // The lock is declared before the binding, so the binding is undone first and the unlock
        // comes last. Both end with this block because the mutex lives in the handle, which
        // Release then gives back.
        reader::HandleLock lock(h);
        reader::Binding bound(h->reader);
        if (link::CurrentLink().port != platform::kNoHandle) link::ClosePort();
    }
    reader::Release(h);
    return stopped;
}

UHF_API int32_t UHFReaderStartInventory(UHFReader* h, uint8_t withArgument, uint8_t argument,
                                        const UHFInventoryCallbacks* callbacks) {
    // `onTag` is the one callback checked here; the others may be null as far as this call is
    // concerned.
    if (!reader::IsOpen(h) || callbacks == nullptr || callbacks->onTag == nullptr)
        return UHF_FAILURE_REFUSED;
    if (reader::OnInventoryThreadOf(h)) return UHF_FAILURE_BUSY;
    reader::HandleLock lock(h);
    // Both conditions are tested under the lock that is still held when the inventory starts, so a
    // close or a second start on another thread cannot come between test and start.
    if (h->closing || !reader::InventoryIdle(h)) return UHF_FAILURE_BUSY;
    return reader::StartInventory(h, withArgument, argument, *callbacks);
}

UHF_API int32_t UHFReaderStopInventory(UHFReader* h) {
    if (!reader::IsOpen(h)) return UHF_FAILURE_REFUSED;
    // The inventory's thread cannot join itself, so from a callback this just asks for the stop.
    // UHF_OK then means that the request was made, not that the inventory has ended; other calls
    // stay BUSY until it has.
    if (reader::OnInventoryThreadOf(h)) {
        reader::AskToStop(h);
        return UHF_OK;
    }
    return reader::StopAndJoin(h);
}

UHF_API int32_t UHFReaderLastOsError(const UHFReader* h) {
    // Read without the handle's lock, so it does not wait for a running call and also works during
    // a background inventory.
    return reader::IsOpen(h) ? h->lastOsError.load() : 0;
}

UHF_API int32_t UHFReaderSetCrc(UHFReader* h, uint8_t on) {
    const std::int32_t entered = reader::Enter(h);
    if (entered != UHF_OK) return entered;
    // No operation runs here to record an outcome, so success is recorded by hand. Otherwise Leave
    // would return the reason of the previous call, such as an earlier device failure.
    link::Succeed();
    link::CurrentLink().crcMode = on != 0 ? 1 : 0;
    return reader::Leave(h);
}

// --- settings ---------------------------------------------------------------

UHF_API int32_t UHFReaderGetPower(UHFReader* h, uint8_t* power) {
    return Call(h, UHFGetPower, power);
}
UHF_API int32_t UHFReaderSetPower(UHFReader* h, uint8_t power) {
    return Call(h, UHFSetPower, power);
}
UHF_API int32_t UHFReaderGetFrequency(UHFReader* h, uint8_t* plan, uint8_t* field1, uint8_t* field2,
                                      uint8_t* field4, uint8_t* field5, uint8_t* field6) {
    return Call(h, UHFGetFrequency, plan, field1, field2, field4, field5, field6);
}
UHF_API int32_t UHFReaderSetFrequency(UHFReader* h, uint8_t plan, uint8_t field1,
                                      const uint8_t* field2, uint8_t field4, uint8_t field5,
                                      uint8_t field6) {
    return Call(h, UHFSetFrequency, plan, field1, field2, field4, field5, field6);
}
UHF_API int32_t UHFReaderSetFrequency_EX(UHFReader* h, uint8_t plan) {
    return Call(h, UHFSetFrequency_EX, plan);
}
UHF_API int32_t UHFReaderGetVersion(UHFReader* h, uint8_t* version, uint8_t* revision) {
    return Call(h, UHFGetVersion, version, revision);
}
UHF_API int32_t UHFReaderReadCommand(UHFReader* h, uint8_t* command) {
    return Call(h, UHFReadCommand, command);
}
UHF_API int32_t UHFReaderReadStatus(UHFReader* h, uint8_t* status) {
    return Call(h, UHFReadStatus, status);
}

// --- inventory in the foreground ---------------------------------------------

UHF_API int32_t UHFReaderInventory(UHFReader* h, uint8_t withArgument, uint8_t argument) {
    // The lock covers one call at a time. Between this call and a following UHFReaderGetReceived
    // another thread may use the same handle, so threads that share one must keep the sequence
    // together themselves.
    return Call(h, UHFInventory, withArgument, argument);
}
UHF_API int32_t UHFReaderGetReceived(UHFReader* h, int32_t* pcEpcLength, uint8_t* pcEpc) {
    return Call(h, UHFGetReceived, pcEpcLength, pcEpc);
}
UHF_API int32_t UHFReaderStopGet(UHFReader* h) {
    return Call(h, UHFStopGet);
}
// The length is a uint8_t here but an int32_t in UHFReaderGetReceived, so the two calls cannot
// share a length variable.
UHF_API int32_t UHFReaderInventorySingle(UHFReader* h, uint8_t* pcEpcLength, uint8_t* pcEpc) {
    return Call(h, UHFInventorySingle, pcEpcLength, pcEpc);
}

// --- buffered inventory --------------------------------------------------------

UHF_API int32_t UHFReaderInventoryAdvanced(UHFReader* h, uint8_t argument0, uint8_t argument1,
                                           uint8_t argument2, uint8_t argument3) {
    return Call(h, UHFInventoryAdvanced, argument0, argument1, argument2, argument3);
}
UHF_API int32_t UHFReaderGetInventoryAdvancedStatus(UHFReader* h, uint8_t* status, int32_t* value) {
    // When Enter refuses the call, the operation does not run and `status` and `value` keep what
    // the caller had in them. The return value has to be checked before any output is used; this
    // holds for each call made through Call.
    return Call(h, UHFGetInventoryAdvancedStatus, status, value);
}
UHF_API int32_t UHFReaderReadBuffer(UHFReader* h, int32_t first, int32_t second, uint8_t* status) {
    return Call(h, UHFReadBuffer, first, second, status);
}
UHF_API int32_t UHFReaderGetBuffer(UHFReader* h, BufferRecord* record, uint8_t* status) {
    return Call(h, UHFGetBuffer, record, status);
}

// --- tag access ------------------------------------------------------------------

UHF_API int32_t UHFReaderReadData(UHFReader* h, const uint8_t* accessPassword, uint8_t memBank,
                                  int32_t wordPointer, uint8_t wordCount, const uint8_t* pcEpc,
                                  uint8_t* data, uint8_t* errorCode) {
    // The pointers go to the operation unchecked by this layer. Here `pcEpc` is an input and comes
    // before the data buffer.
    return Call(h, UHFReadData, accessPassword, memBank, wordPointer, wordCount, pcEpc, data,
                errorCode);
}
UHF_API int32_t UHFReaderWriteData(UHFReader* h, const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, const uint8_t* pcEpc,
                                   const uint8_t* data, uint8_t* errorCode) {
    return Call(h, UHFWriteData, accessPassword, memBank, wordPointer, wordCount, pcEpc, data,
                errorCode);
}
UHF_API int32_t UHFReaderEraseData(UHFReader* h, const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, const uint8_t* pcEpc,
                                   uint8_t* errorCode) {
    return Call(h, UHFEraseData, accessPassword, memBank, wordPointer, wordCount, pcEpc, errorCode);
}
UHF_API int32_t UHFReaderLockMem(UHFReader* h, const uint8_t* accessPassword,
                                 const uint8_t* lockPayload, const uint8_t* pcEpc,
                                 uint8_t* errorCode) {
    return Call(h, UHFLockMem, accessPassword, lockPayload, pcEpc, errorCode);
}
UHF_API int32_t UHFReaderKillTag(UHFReader* h, const uint8_t* killPassword, const uint8_t* pcEpc,
                                 uint8_t* errorCode) {
    return Call(h, UHFKillTag, killPassword, pcEpc, errorCode);
}
// Unlike in UHFReaderReadData, `pcEpc` is not const and follows `data`. The two are both plain
// byte pointers, so swapping them compiles without complaint.
UHF_API int32_t UHFReaderReadDataSingle(UHFReader* h, const uint8_t* accessPassword,
                                        uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                        uint8_t* data, uint8_t* pcEpc, uint8_t* pcEpcLength,
                                        uint8_t* errorCode) {
    return Call(h, UHFReadDataSingle, accessPassword, memBank, wordPointer, wordCount, data, pcEpc,
                pcEpcLength, errorCode);
}
UHF_API int32_t UHFReaderWriteDataSingle(UHFReader* h, const uint8_t* accessPassword,
                                         uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                         const uint8_t* data, uint8_t* pcEpc, uint8_t* pcEpcLength,
                                         uint8_t* errorCode) {
    return Call(h, UHFWriteDataSingle, accessPassword, memBank, wordPointer, wordCount, data, pcEpc,
                pcEpcLength, errorCode);
}
// There is no `pcEpcLength` here, unlike in the single read and write, so the caller is not told a
// length for `pcEpc`. The single lock and kill calls are the same.
UHF_API int32_t UHFReaderEraseDataSingle(UHFReader* h, const uint8_t* accessPassword,
                                         uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                         uint8_t* pcEpc, uint8_t* errorCode) {
    return Call(h, UHFEraseDataSingle, accessPassword, memBank, wordPointer, wordCount, pcEpc,
                errorCode);
}
UHF_API int32_t UHFReaderLockMemSingle(UHFReader* h, const uint8_t* accessPassword,
                                       const uint8_t* lockPayload, uint8_t* pcEpc,
                                       uint8_t* errorCode) {
    return Call(h, UHFLockMemSingle, accessPassword, lockPayload, pcEpc, errorCode);
}
UHF_API int32_t UHFReaderKillTagSingle(UHFReader* h, const uint8_t* killPassword, uint8_t* pcEpc,
                                       uint8_t* errorCode) {
    return Call(h, UHFKillTagSingle, killPassword, pcEpc, errorCode);
}
// The caller gives no word count and no buffer size, so nothing in the arguments bounds what is
// put in `data`; the buffer must have room for the longest answer expected.
UHF_API int32_t UHFReaderReadDataNoCnt(UHFReader* h, const uint8_t* accessPassword, uint8_t memBank,
                                       int32_t wordPointer, const uint8_t* pcEpc,
                                       uint8_t* dataCount, uint8_t* data, uint8_t* errorCode) {
    return Call(h, UHFReadDataNoCnt, accessPassword, memBank, wordPointer, pcEpc, dataCount, data,
                errorCode);
}
UHF_API int32_t UHFReaderReadDataSingleNoCnt(UHFReader* h, const uint8_t* accessPassword,
                                             uint8_t memBank, int32_t wordPointer,
                                             uint8_t* dataCount, uint8_t* data, uint8_t* pcEpc,
                                             uint8_t* pcEpcLength, uint8_t* errorCode) {
    return Call(h, UHFReadDataSingleNoCnt, accessPassword, memBank, wordPointer, dataCount, data,
                pcEpc, pcEpcLength, errorCode);
}

// --- Select filters ------------------------------------------------------------------

UHF_API int32_t UHFReaderAddSelect(UHFReader* h, const SelectRecord* record, uint8_t* status) {
    return Call(h, UHFAddSelect, record, status);
}
UHF_API int32_t UHFReaderDeleteSelect(UHFReader* h, uint8_t argument, uint8_t* status) {
    return Call(h, UHFDeleteSelect, argument, status);
}
UHF_API int32_t UHFReaderGetSelect(UHFReader* h, uint8_t argument0, uint8_t argument1,
                                   uint8_t* status) {
    // The record is not an output here; UHFReaderGetSelectReceived has the parameter for it. The
    // lock is let go between the two calls, so another thread's call on the handle can run in
    // between.
    return Call(h, UHFGetSelect, argument0, argument1, status);
}
UHF_API int32_t UHFReaderChooseSelect(UHFReader* h, uint8_t argument0, uint8_t argument1,
                                      uint8_t* status) {
    return Call(h, UHFChooseSelect, argument0, argument1, status);
}
// `status` comes before the record here, the reverse of UHFReaderGetBuffer and UHFReaderAddSelect.
UHF_API int32_t UHFReaderGetSelectReceived(UHFReader* h, uint8_t* status, SelectRecord* record) {
    return Call(h, UHFGetSelectReceived, status, record);
}

}  // extern "C"
