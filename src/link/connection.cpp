#include "link/connection.h"

#include <cstdio>
#include <iterator>

#include "link/exchange.h"
#include "link/link_state.h"
#include "link/serial.h"
#include "platform/platform.h"
#include "uhf.h"

namespace uhf::link {
namespace {

constexpr std::uint8_t kHandshake = 0x00;

}  // namespace

std::uint8_t Handshake(std::uint8_t* handshakeStatus) {
    Exchange x;
    if (!x.Run(kHandshake)) return 0;
    const Answer& a = x.answer();
    if (!a.Passes(Rule::Zero)) return 0;
    *handshakeStatus = a.status & 0x01;
    return 1;
}

std::uint8_t OpenReaderPort(std::uint8_t baudIndex, std::uint8_t* handshakeStatus) {
    // A port already held stays held: a second connect must not lose it.
    if (g_linkState.port != platform::kNoHandle) return 0;
    char name[16];
    std::snprintf(name, sizeof name, "COM%d:", kReaderPortNumber);
    g_linkState.port = platform::OpenSerial(name);
    if (g_linkState.port == platform::kNoHandle) return 0;
    if (baudIndex >= std::size(kBaudRates)) {
        ClosePort();
        return 0;
    }
    ConfigurePort(kBaudRates[baudIndex]);
    if (!Handshake(handshakeStatus)) {
        ClosePort();
        return 0;
    }
    return 1;
}

}  // namespace uhf::link

using namespace uhf::link;

extern "C" {

UHF_API uint8_t UHFOpenAndConnect(uint8_t baudIndex, uint8_t* handshakeStatus) {
    return OpenReaderPort(baudIndex, handshakeStatus);
}

UHF_API void UHFCloseAndDisconnect(void) {
    if (g_linkState.port != uhf::platform::kNoHandle) ClosePort();
}

UHF_API void UHFFlagCrcOn(void) {
    g_linkState.crcMode = 1;
}

UHF_API void UHFFlafCrcOff(void) {
    g_linkState.crcMode = 0;
}

}  // extern "C"
