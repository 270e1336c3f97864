/*
 * Turns failure records into what C callers see: numbers and fixed English texts. Code that finds
 * a failure stores it in the state behind CurrentFailure, FailDevice adding the system error, and
 * the C functions read that state back without clearing it. The text lookups use constant tables
 * only, so they work for a code saved from an earlier call.
 */
#include "link/failure.h"

#include <cerrno>
#include <iterator>

#include "platform/platform.h"
#include "uhf.h"

namespace uhf::link {
namespace {

// UHFLastFailure hands the enum value out by a plain cast, so both sets of numbers must agree.
static_assert(static_cast<std::int32_t>(Failure::None) == UHF_OK &&
              static_cast<std::int32_t>(Failure::NotConnected) == UHF_FAILURE_NOT_CONNECTED &&
              static_cast<std::int32_t>(Failure::Device) == UHF_FAILURE_DEVICE &&
              static_cast<std::int32_t>(Failure::Refused) == UHF_FAILURE_REFUSED &&
              static_cast<std::int32_t>(Failure::NoAnswer) == UHF_FAILURE_NO_ANSWER &&
              static_cast<std::int32_t>(Failure::BadFrame) == UHF_FAILURE_BAD_FRAME &&
              static_cast<std::int32_t>(Failure::Unexpected) == UHF_FAILURE_UNEXPECTED &&
              static_cast<std::int32_t>(Failure::Status) == UHF_FAILURE_STATUS &&
              static_cast<std::int32_t>(Failure::Tag) == UHF_FAILURE_TAG &&
              static_cast<std::int32_t>(Failure::Busy) == UHF_FAILURE_BUSY);

// Indexed by the failure reason. Texts are held in place, not through
// pointers, so that the tables need no relocation when the library loads.
constexpr char kFailureTexts[][64] = {
    "no failure",
    "not connected: no port is open",
    "the device could not be opened, configured, read or written",
    "refused before anything was sent",
    "no answer from the module before the deadline",
    "the bytes that arrived are not a sound frame",
    "the answer is not this command's, or too short for it",
    "the module's status refused the command",
    "the tag reported an error",
    "busy: the reader runs a background inventory",
};
// Catches a missing or extra row, but not two rows swapped: the order must follow the enum by
// hand.
static_assert(std::size(kFailureTexts) == UHF_FAILURE_BUSY + 1);
constexpr char kUnknownFailure[] = "unknown failure reason";

struct TagErrorText {
    std::uint8_t code;
    // Room for 26 characters and the terminating zero; a longer literal does not compile.
    char text[27];
};

// The error codes of the Gen-2 air protocol, and the library's "none".
constexpr TagErrorText kTagErrorTexts[] = {
    {UHF_TAG_ERROR_OTHER, "other error"},
    {UHF_TAG_ERROR_NOT_SUPPORTED, "not supported"},
    {UHF_TAG_ERROR_INSUFFICIENT_PRIVILEGES, "insufficient privileges"},
    {UHF_TAG_ERROR_MEMORY_OVERRUN, "memory overrun"},
    {UHF_TAG_ERROR_MEMORY_LOCKED, "memory locked"},
    {UHF_TAG_ERROR_CRYPTO_SUITE, "crypto suite error"},
    {UHF_TAG_ERROR_NOT_ENCAPSULATED, "command not encapsulated"},
    {UHF_TAG_ERROR_RESPONSE_BUFFER_OVERFLOW, "response buffer overflow"},
    {UHF_TAG_ERROR_SECURITY_TIMEOUT, "security timeout"},
    {UHF_TAG_ERROR_INSUFFICIENT_POWER, "insufficient power"},
    {UHF_TAG_ERROR_NON_SPECIFIC, "non-specific error"},
    {UHF_TAG_ERROR_NONE, "no tag error code"},
};
constexpr char kUnknownTagError[] = "unknown error code";

}  // namespace

// Call this right after the failed platform call, before another one can replace the last error.
void FailDevice() {
    const std::int32_t error = platform::LastError();
    // A device failure always names an error, even from a backend that had none.
    Fail(Failure::Device, error != 0 ? error : EIO);
}

}  // namespace uhf::link

using namespace uhf::link;

extern "C" {

UHF_API int32_t UHFLastFailure(void) {
    return static_cast<int32_t>(CurrentFailure().failure);
}

// Reads 0 for every reason but Failure::Device, because Fail drops the number for the others.
UHF_API int32_t UHFLastOsError(void) {
    return CurrentFailure().osError;
}

UHF_API const char* UHFFailureText(int32_t failure) {
    // With ten rows, 0 to 9 are valid; -1 and 10 both get the unknown text.
    if (failure < 0 || failure >= static_cast<int32_t>(std::size(kFailureTexts)))
        return kUnknownFailure;
    return kFailureTexts[failure];
}

// Searches by code, so row order is free. The text is static: callers must not release it.
UHF_API const char* UHFTagErrorText(uint8_t errorCode) {
    for (const TagErrorText& t : kTagErrorTexts)
        if (t.code == errorCode) return t.text;
    return kUnknownTagError;
}

}  // extern "C"
