#include "io/io_lines.h"

namespace uhf::io {

std::uint16_t g_ioLineShadow = kInitialIoLineShadow;
std::uint8_t g_driverFirstUse = 1;

}  // namespace uhf::io
