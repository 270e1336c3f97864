// What the LLRP reader asks of the module, so that its logic runs the same
// against the library's reader handles (module_uhf.cpp) and against the
// fake of its unit tests.
#pragma once

#include <uhf.h>

#include <cstdint>
#include <optional>
#include <string>

#include "access_operation.h"

namespace llrpd {

// The library's failure reasons the daemon tells apart.
inline constexpr int32_t kOk = 0;

class Module {
  public:
    virtual ~Module() = default;
    // The module is open and answered its last call.
    virtual bool Available() const = 0;
    // The firmware version bytes, as GetVersion gave them at open.
    virtual std::string FirmwareVersion() const = 0;
    // Starts the background inventory; its tags and its end arrive later
    // as the reader's OnTag and OnInventoryEnded. Returns kOk or the reason.
    virtual int32_t StartInventory() = 0;
    // Stops it; returns once it has ended (its end is not reported).
    virtual void StopInventory() = 0;
    // Runs one operation on the tag of this PC+EPC (no inventory running).
    virtual OperationOutcome Access(const Operation& operation, const std::string& pcEpc) = 0;
    // Makes the record the inventory's filter, or lifts the filter (none).
    virtual int32_t SetSelect(const std::optional<SelectRecord>& record) = 0;
    virtual int32_t GetPower(uint8_t& power) = 0;
    virtual int32_t SetPower(uint8_t power) = 0;
};

}  // namespace llrpd
