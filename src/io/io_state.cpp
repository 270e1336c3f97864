#include "io/io_lines.h"

namespace uhf::io {

// Constant-initialised: loading the library runs no code to set them up.
constinit std::uint16_t g_ioLineShadow = kInitialIoLineShadow;
constinit std::uint8_t g_driverFirstUse = 1;

}  // namespace uhf::io
