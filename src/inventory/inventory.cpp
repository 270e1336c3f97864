// Continuous and single inventory. The module runs the inventory; the
// library keeps no inventory state. A continuous inventory is one start
// request, then tag reports that the module sends of its own accord and
// UHFGetReceived collects one at a time, then a stop request.
#include "inventory/inventory.h"

#include <cstring>

#include "link/exchange.h"
#include "uhf.h"

namespace uhf::inventory {
namespace {

constexpr std::uint8_t kInventory = 0x10;
constexpr std::uint8_t kInventoryWithArgument = 0x11;
constexpr std::uint8_t kInventorySingle = 0x18;

// A tag report is recognised by its code with the CRC flag and bit 5
// cleared, and by a status with bits 7 and 0 clear (which also keeps an
// inventory acknowledgement, status bit 0 set, from passing for a report).
constexpr std::uint8_t kReportCodeMask = 0x5F;
constexpr std::uint8_t kReportCodes[] = {0x10, 0x11, 0x19};
constexpr std::uint8_t kReportStatusMask = 0x81;

constexpr bool IsReportCode(std::uint8_t code) {
    for (std::uint8_t c : kReportCodes)
        if ((code & kReportCodeMask) == c) return true;
    return false;
}

// The start acknowledgement: echoed code, status bit 7 clear and bit 0 set.
bool StartAccepted(const link::Answer& a) {
    return a.Accepts(a.code == a.requestCode, (a.status & 0x80) == 0 && (a.status & 0x01) != 0);
}

}  // namespace

bool IsReport(const link::Answer& a) {
    return a.received && a.hasStatus && IsReportCode(a.code) && (a.status & kReportStatusMask) == 0;
}

bool TakeReport(const link::Answer& a, std::int32_t* pcEpcLength, std::uint8_t* pcEpc) {
    if (!a.Accepts(IsReportCode(a.code), (a.status & kReportStatusMask) == 0)) return false;
    // The block handed out always comes from the frame.
    const std::size_t length = a.PcEpcAt(0);
    if (length == 0) return false;
    *pcEpcLength = static_cast<std::int32_t>(length);
    std::memcpy(pcEpc, a.data.data(), length);
    return true;
}

}  // namespace uhf::inventory

using namespace uhf;
using namespace uhf::inventory;

extern "C" {

UHF_API uint8_t UHFInventory(uint8_t withArgument, uint8_t argument) {
    link::Exchange x;
    const bool sent = withArgument ? x.Run(kInventoryWithArgument, {argument}) : x.Run(kInventory);
    if (!sent) return 0;
    return StartAccepted(x.answer()) ? 1 : 0;
}

UHF_API uint8_t UHFGetReceived(int32_t* pcEpcLength, uint8_t* pcEpc) {
    link::Exchange x;
    if (!x.Receive()) return 0;
    return TakeReport(x.answer(), pcEpcLength, pcEpc) ? 1 : 0;
}

UHF_API uint8_t UHFStopGet(void) {
    link::Exchange x;
    if (!x.Run(kStopGet)) return 0;
    return x.answer().Passes(link::Rule::HighBit) ? 1 : 0;
}

UHF_API uint8_t UHFInventorySingle(uint8_t* pcEpcLength, uint8_t* pcEpc) {
    link::Exchange x;
    if (!x.Run(kInventorySingle)) return 0;
    const link::Answer& a = x.answer();
    if (!a.Passes(link::Rule::HighBit)) return 0;
    // The block handed out always comes from the frame.
    const std::size_t length = a.PcEpcAt(0);
    if (length == 0) return 0;
    *pcEpcLength = static_cast<uint8_t>(length);
    std::memcpy(pcEpc, a.data.data(), length);
    return 1;
}

}  // extern "C"
