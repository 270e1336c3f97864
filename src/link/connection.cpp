/*
 * Brings up and drops the serial link to the module. Both open routes put the port handle in
 * CurrentLink() and end in ConnectPort, which sets the line, optionally quiets the module and
 * finishes with a handshake; when a step fails there, the port is closed again. Later calls work
 * on that stored handle and on crcMode, so a port has to be open before SilenceModule or Handshake
 * runs. The exported functions wrap these steps and turn their results into 1 or 0.
 */
#include "link/connection.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "io/io_lines.h"
#include "link/exchange.h"
#include "link/failure.h"
#include "link/frame.h"
#include "link/link_state.h"
#include "link/serial.h"
#include "platform/platform.h"
#include "uhf.h"

namespace uhf::link {
namespace {

constexpr std::uint8_t kHandshake = 0x00;
// Same code as UHFStopGet sends; here it goes out without an Exchange, because tag reports may
// still arrive ahead of any answer.
constexpr std::uint8_t kStop = 0x12;

// The port's read time-out while waiting for quiet: a receive that waits
// this long without a byte has found the line quiet.
constexpr platform::Timeouts kQuietTimeouts{
    .readInterval = kQuietMs,
    .readTotalMultiplier = 0,
    .readTotalConstant = kQuietMs,
    .writeTotalMultiplier = kPortTimeouts.writeTotalMultiplier,
    .writeTotalConstant = kPortTimeouts.writeTotalConstant,
};

}  // namespace

// Sends the stop request, then discards whatever arrives until one receive ends without bytes. The
// stop's own answer is thrown away unread, so success means a quiet line, not an acknowledged
// stop.
bool SilenceModule() {
    const platform::Handle port = CurrentLink().port;
    FrameBuffer stop;
    const std::uint32_t length = BuildRequest(stop, kStop, {}, CurrentLink().crcMode != 0);
    if (!TransmitFrame(stop.data(), length)) return false;
    platform::SetTimeouts(port, kQuietTimeouts);
    const std::uint32_t start = platform::TickCount();
    platform::ReadOutcome outcome = platform::ReadOutcome::Bytes;
    // The time limit is tested only between receives, so the last one can run past it. The
    // unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x00000010 is 32
    // ms.
    while (outcome == platform::ReadOutcome::Bytes &&
           static_cast<std::uint32_t>(platform::TickCount() - start) <= kSilenceMs) {
        std::span<const std::uint8_t> bytes;
        outcome = platform::Receive(port, &bytes);
        if (outcome == platform::ReadOutcome::Bytes) platform::Consume(port, bytes.size());
    }
    // Restored ahead of every return below, since later exchanges on a port that stays open need
    // the normal time-outs.
    platform::SetTimeouts(port, kPortTimeouts);
    if (outcome == platform::ReadOutcome::Failure || outcome == platform::ReadOutcome::Broken) {
        FailDevice();
        return false;
    }
    // Still Bytes here means that the time ran out while the module kept sending.
    if (outcome == platform::ReadOutcome::Bytes) {
        Fail(Failure::Unexpected);
        return false;
    }
    platform::Purge(port, platform::Queue::Receive);
    return true;
}

bool Handshake(std::uint8_t* handshakeStatus) {
    Exchange x;
    if (!x.Run(kHandshake)) return false;
    const Answer& a = x.answer();
    if (!a.Passes(Rule::Zero)) return false;
    *handshakeStatus = a.status & 0x01;
    return true;
}

// The array reference keeps its size, so sizeof is 16: room for "COM", an int of up to 11
// characters, the colon and the terminator.
void ReaderPortName(char (&name)[16]) {
    std::snprintf(name, sizeof name, "COM%d:", kReaderPortNumber);
}

bool OpenReaderPort(std::uint8_t baudIndex, std::uint8_t* handshakeStatus, Start start) {
    // A port already held stays held: a second connect must not lose it.
    if (CurrentLink().port != platform::kNoHandle) {
        Fail(Failure::Refused);
        return false;
    }
    char name[16];
    ReaderPortName(name);
    CurrentLink().port = platform::OpenSerial(name);
    if (CurrentLink().port == platform::kNoHandle) {
        FailDevice();
        return false;
    }
    if (baudIndex >= std::size(kBaudRates)) {
        ClosePort();
        Fail(Failure::Refused);
        return false;
    }
    return ConnectPort(kBaudRates[baudIndex], start, handshakeStatus);
}

// Needs an open port in CurrentLink(). A configuration error alone does not end the attempt: if
// the handshake succeeds, the connection stands.
bool ConnectPort(std::uint32_t baudRate, Start start, std::uint8_t* handshakeStatus) {
    const std::int32_t configureError = ConfigurePort(baudRate);
    const bool quiet = start == Start::Handshake || SilenceModule();
    if (!quiet || !Handshake(handshakeStatus)) {
        // A port that refused its settings explains a failed handshake (or
        // a line that did not fall quiet) better than what was seen.
        if (configureError != 0) Fail(Failure::Device, configureError);
        ClosePort();
        return false;
    }
    return true;
}

// The index is checked before opening, so a refusal leaves no port to close.
bool OpenPathPort(const char* path, std::uint8_t baudIndex, std::uint8_t* handshakeStatus) {
    if (baudIndex >= std::size(kBaudRates)) {
        Fail(Failure::Refused);
        return false;
    }
    CurrentLink().port = platform::OpenSerialPath(path);
    if (CurrentLink().port == platform::kNoHandle) {
        FailDevice();
        return false;
    }
    return ConnectPort(kBaudRates[baudIndex], Start::StopFirst, handshakeStatus);
}

}  // namespace uhf::link

using namespace uhf::link;

extern "C" {

UHF_API uint8_t UHFOpenAndConnect(uint8_t baudIndex, uint8_t* handshakeStatus) {
    return OpenReaderPort(baudIndex, handshakeStatus) ? 1 : 0;
}

UHF_API uint8_t UHFOpenStopAndConnect(uint8_t baudIndex, uint8_t* handshakeStatus) {
    return OpenReaderPort(baudIndex, handshakeStatus, Start::StopFirst) ? 1 : 0;
}

// Asks the port itself for its rate instead of recalling the index used to connect; on failure the
// caller's value is left untouched.
UHF_API uint8_t UHFGetLineBaudRate(uint32_t* baudRate) {
    Succeed();
    const uhf::platform::Handle port = CurrentLink().port;
    if (port == uhf::platform::kNoHandle) {
        Fail(Failure::NotConnected);
        return 0;
    }
    uhf::platform::LineSettings line{};
    if (!uhf::platform::GetLineSettings(port, &line)) {
        FailDevice();
        return 0;
    }
    *baudRate = line.baudRate;
    return 1;
}

// Closing without a port does nothing, and is no failure.
UHF_API void UHFCloseAndDisconnect(void) {
    Succeed();
    if (CurrentLink().port != uhf::platform::kNoHandle) ClosePort();
}

// Sends nothing to the module; it only sets the mode that requests built later consult.
UHF_API void UHFFlagCrcOn(void) {
    Succeed();
    CurrentLink().crcMode = 1;
}

UHF_API void UHFFlafCrcOff(void) {
    Succeed();
    CurrentLink().crcMode = 0;
}

// Names must match exactly, including the trailing colon. A null path passes the check here and is
// left to the backend.
UHF_API uint8_t UHFSetDevicePath(const char* name, const char* path) {
    char readerPort[16];
    ReaderPortName(readerPort);
    // Only the two names the library opens; a path the backend cannot hold
    // (empty, or too long for any open) changes nothing.
    const bool known = name != nullptr && (std::strcmp(name, readerPort) == 0 ||
                                           std::strcmp(name, uhf::io::kDriverName) == 0);
    if (!known || (path != nullptr && path[0] == '\0') ||
        !uhf::platform::SetDevicePath(name, path)) {
        Fail(Failure::Refused);
        return 0;
    }
    Succeed();
    return 1;
}

}  // extern "C"
