// The module behind the LLRP reader: a reader handle of the library, its
// background inventory's tags and end passed from the library's thread to
// the daemon's loop through a queue and an eventfd.
#pragma once

#include <uhf.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "module.h"
#include "reader.h"

namespace llrpd {

class UhfModule : public Module {
  public:
    UhfModule(std::string device, int32_t baudIndex, bool crc);
    ~UhfModule() override;
    UhfModule(const UhfModule&) = delete;
    UhfModule& operator=(const UhfModule&) = delete;

    // Opens the reader and reads its version and power; kOk or the reason
    // (with the errno of a DEVICE failure in *osError).
    int32_t Open(int32_t* osError);
    void Close();
    // Readable while tags or an end wait in the queue.
    int EventFd() const { return eventFd_; }
    // Hands what the inventory reported to the reader, in order.
    void Pump(LlrpReader& reader, Time now);
    // Whether the module was lost since the last look (an inventory that
    // ended with a failure, a call that failed on the device), and why; it
    // is then closed, to be opened again.
    bool TakeLost(int32_t* reason);
    // The tags dropped because the loop fell behind the queue's bound.
    uint64_t Dropped() const;

    bool Available() const override { return reader_ != nullptr; }
    std::string FirmwareVersion() const override { return firmware_; }
    int32_t StartInventory() override;
    void StopInventory() override;
    OperationOutcome Access(const Operation& operation, const std::string& pcEpc) override;
    int32_t SetSelect(const std::optional<SelectRecord>& record) override;
    int32_t GetPower(uint8_t& power) override;
    int32_t SetPower(uint8_t power) override;

  private:
    struct Event {
        uint64_t run = 0;
        bool end = false;
        bool roundEnd = false;
        int32_t reason = 0;
        int64_t utcUs = 0;
        std::string pcEpc{};
    };

    static void OnTag(void* user, const uint8_t* pcEpc, int32_t length);
    static void OnRoundEnd(void* user);
    static void OnEnd(void* user, int32_t reason);
    void Push(Event event);
    // A call's reason: DEVICE marks the module lost.
    int32_t Checked(int32_t reason);

    std::string device_;
    int32_t baudIndex_;
    bool crc_;
    UHFReader* reader_ = nullptr;
    std::string firmware_;
    bool lost_ = false;
    bool selectChosen_ = false;
    int32_t lostReason_ = 0;
    int eventFd_ = -1;

    mutable std::mutex mutex_;
    std::deque<Event> queue_;
    uint64_t dropped_ = 0;
    uint64_t run_ = 0;      // the inventory running now (its tags count)
    uint64_t stopped_ = 0;  // the last run stopped on purpose (its end is not reported)
};

}  // namespace llrpd
