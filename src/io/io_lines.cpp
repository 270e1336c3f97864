// The terminal's sixteen output lines and four-way serial-port switch. The
// driver is never asked for line states: the shadow records what was last
// requested, and every write sends the whole half of eight lines that holds
// the changed line. Each call opens the driver just before its requests and
// closes it right after.
#include "io/io_lines.h"

#include "link/failure.h"
#include "platform/platform.h"
#include "uhf.h"

namespace uhf::io {
namespace {

using link::Failure;

// Driver control codes.
constexpr std::uint32_t kStartUp = 4;    // no input; precedes every other request, once
constexpr std::uint32_t kRoutePort = 6;  // input: channel 0..3
constexpr std::uint32_t kHighLines = 8;  // input: lines 8..15, bit 0 = line 8
constexpr std::uint32_t kLowLines = 10;  // input: lines 0..7, bit 0 = line 0

constexpr std::uint8_t kLineCount = UHF_LINE_COUNT;
constexpr std::uint8_t kChannelCount = UHF_CHANNEL_COUNT;
constexpr std::uint32_t kPowerUpPauseMs = 50;

// Lines of the module: its supply, and the one switched on after it settles.
constexpr std::uint8_t kModuleSupplyLine = UHF_LINE_MODULE_SUPPLY;
constexpr std::uint8_t kModuleEnableLine = UHF_LINE_MODULE_ENABLE;
constexpr std::uint8_t kModulePortChannel = UHF_CHANNEL_MODULE;

// One call's visit to the driver: open, the start-up request if it has
// never gone out, `code` with its input byte, close. An absent driver means
// nothing is sent and the start-up request stays due. A request that could
// not be delivered is recorded as the device's failure and changes nothing
// else: the sequence goes on as if it had been.
void SendRequest(std::uint32_t code, std::uint8_t input) {
    const platform::Handle driver = platform::OpenDriver(kDriverName);
    if (driver == platform::kNoHandle) {
        link::FailDevice();
        return;
    }
    if (g_driverFirstUse != 0) {
        if (!platform::DriverControl(driver, kStartUp, nullptr, 0)) link::FailDevice();
        g_driverFirstUse = 0;
    }
    if (!platform::DriverControl(driver, code, &input, 1)) link::FailDevice();
    platform::CloseDriver(driver);
}

}  // namespace

void SetIoLine(std::uint8_t line, std::uint8_t state) {
    if (line >= kLineCount || state > 1) {
        link::Fail(Failure::Refused);
        return;
    }
    const auto mask = static_cast<std::uint16_t>(1u << line);
    g_ioLineShadow = state ? static_cast<std::uint16_t>(g_ioLineShadow | mask)
                           : static_cast<std::uint16_t>(g_ioLineShadow & ~mask);
    if (line >= 8) {
        SendRequest(kHighLines, static_cast<std::uint8_t>(g_ioLineShadow >> 8));
    } else {
        SendRequest(kLowLines, static_cast<std::uint8_t>(g_ioLineShadow & 0xFF));
    }
}

void SelectPortChannel(std::uint8_t channel) {
    if (channel >= kChannelCount) {
        link::Fail(Failure::Refused);
        return;
    }
    SendRequest(kRoutePort, channel);
}

void PowerUpModule() {
    SetIoLine(kModuleSupplyLine, 1);
    platform::SleepMs(kPowerUpPauseMs);
    SetIoLine(kModuleEnableLine, 1);
    SelectPortChannel(kModulePortChannel);
}

void PowerDownModule() {
    SetIoLine(kModuleSupplyLine, 0);
}

}  // namespace uhf::io

// Each call starts afresh; the failures its steps find are recorded as they
// happen, so UHFInit reports the last step that failed.
extern "C" {

UHF_API void SerialPortControl_Ex(uint8_t line, uint8_t state) {
    uhf::link::Succeed();
    uhf::io::SetIoLine(line, state);
}

UHF_API void SerialPortSwitch_Ex(uint8_t channel) {
    uhf::link::Succeed();
    uhf::io::SelectPortChannel(channel);
}

UHF_API void UHFInit(void) {
    uhf::link::Succeed();
    uhf::io::PowerUpModule();
}

UHF_API void UHFFree(void) {
    uhf::link::Succeed();
    uhf::io::PowerDownModule();
}

}  // extern "C"
