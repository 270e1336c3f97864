// What GET_READER_CAPABILITIES says of the reader: only what is known of
// the module, and the limits the daemon keeps.
#pragma once

#include <string>

#include "codec/codec.h"
#include "options.h"

namespace llrpd {

codec::Node GeneralDeviceCapabilities(const ReaderOptions& options, const std::string& firmware);
codec::Node LlrpCapabilities(const ReaderOptions& options);
codec::Node RegulatoryCapabilities(const ReaderOptions& options);
codec::Node C1G2LlrpCapabilities();

}  // namespace llrpd
