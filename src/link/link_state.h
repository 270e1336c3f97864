// The library-wide link state: the open port and the CRC mode flag. Plain
// global data without a lock; the library serves one caller at a time.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace uhf::link {

struct LinkState {
    platform::Handle port = platform::kNoHandle;
    std::uint8_t crcMode = 0;  // 1: requests are built in the CRC form
};

extern LinkState g_linkState;

}  // namespace uhf::link
