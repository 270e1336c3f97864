// The byte every out-parameter is filled with before a call, in the unit and
// integration tests, the fuzzers and the soak, so that a byte written where
// it must not be shows. Header-only and free of the test framework.
#pragma once

#include <cstdint>

namespace uhftest {

inline constexpr std::uint8_t kCanary = 0xC5;

}  // namespace uhftest
