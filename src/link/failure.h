// Why the last call on a reader failed: the failure state that
// UHFLastFailure and UHFLastOsError report for the default reader, and that
// a handle call returns. An exchange starts by clearing
// it; whatever finds a failure records it there and then (the backend's
// errno through the platform table, the transmitter and the receiver, the
// judgement of an answer, an argument check), so no operation classifies
// its own failures.
#pragma once

#include <cstdint>

namespace uhf::link {

// The values of the header's UHF_OK and UHF_FAILURE_ constants.
enum class Failure : std::int32_t {
    None = 0,
    NotConnected = 1,
    Device = 2,
    Refused = 3,
    NoAnswer = 4,
    BadFrame = 5,
    Unexpected = 6,
    Status = 7,
    Tag = 8,
    Busy = 9,
};

struct FailureState {
    Failure failure = Failure::None;
    std::int32_t osError = 0;  // errno of the failed system call, for Device only
};

// The failure state of the reader the running call works on (reader.h).
FailureState& CurrentFailure();

// The call succeeds unless something records a failure after this.
inline void Succeed() {
    CurrentFailure() = FailureState{};
}

// Records `failure`, with the system's error number for Failure::Device.
inline void Fail(Failure failure, std::int32_t osError = 0) {
    CurrentFailure() = FailureState{failure, failure == Failure::Device ? osError : 0};
}

// Records that the device failed, with the errno the backend saw.
void FailDevice();

}  // namespace uhf::link
