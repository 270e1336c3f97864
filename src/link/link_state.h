// A reader's link state: the open port and the CRC mode flag.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace uhf::link {

struct LinkState {
    platform::Handle port = platform::kNoHandle;
    std::uint8_t crcMode = 0;  // 1: requests are built in the CRC form
};

// The link state of the reader the running call works on (reader.h).
LinkState& CurrentLink();

}  // namespace uhf::link
