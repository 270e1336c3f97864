// The faults the reader finds in what a client asks, beside the decoder's:
// a field with a value it does not take, a parameter it does not support.
#pragma once

#include "codec/codec.h"

namespace llrpd {

using Path = std::vector<uint16_t>;

// A field of the innermost parameter of path (of the message when empty).
inline codec::Fault FieldFault(Path path, int field, codec::Status why, std::string text) {
    codec::Fault fault;
    fault.status = codec::M_FieldError;
    fault.path = std::move(path);
    fault.field = field;
    fault.fieldStatus = why;
    fault.text = std::move(text);
    return fault;
}

// A parameter of type offender inside path.
inline codec::Fault ParameterFault(Path path, uint16_t offender, codec::Status status,
                                   std::string text) {
    codec::Fault fault;
    fault.status = status;
    fault.path = std::move(path);
    fault.offender = offender;
    fault.text = std::move(text);
    return fault;
}

// A fault about the message as a whole (R_DeviceError, A_Invalid, ...).
inline codec::Fault MessageFault(codec::Status status, std::string text) {
    codec::Fault fault;
    fault.status = status;
    fault.text = std::move(text);
    return fault;
}

}  // namespace llrpd
