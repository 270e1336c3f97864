// The LLRP 1.0.1 binary encoding: one encoder and one decoder over the
// descriptor tables, a decode fault that says which parameter or field is
// wrong and why, and that fault as the LLRPStatus an answer carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "table.h"
#include "value.h"

namespace llrpd::codec {

inline constexpr size_t kHeaderSize = 10;
// How deep parameters may nest in a message the decoder takes: deeper than
// any layout of the definition, and a bound on what a peer can make it do.
inline constexpr int kMaxDepth = 16;

// LLRP's status codes (LLRPStatus, FieldError, ParameterError).
enum Status : uint16_t {
    M_Success = 0,
    M_ParameterError = 100,
    M_FieldError = 101,
    M_UnexpectedParameter = 102,
    M_MissingParameter = 103,
    M_DuplicateParameter = 104,
    M_OverflowParameter = 105,
    M_OverflowField = 106,
    M_UnknownParameter = 107,
    M_UnknownField = 108,
    M_UnsupportedMessage = 109,
    M_UnsupportedVersion = 110,
    M_UnsupportedParameter = 111,
    P_ParameterError = 200,
    P_FieldError = 201,
    P_UnexpectedParameter = 202,
    P_MissingParameter = 203,
    P_DuplicateParameter = 204,
    P_OverflowParameter = 205,
    P_OverflowField = 206,
    P_UnknownParameter = 207,
    P_UnknownField = 208,
    P_UnsupportedParameter = 209,
    A_Invalid = 300,
    A_OutOfRange = 301,
    R_DeviceError = 401,
};

// The message-level status (M_*) of a problem, and the same problem as a
// parameter's (P_*); messages-only problems keep their M_ code.
Status ParameterStatusOf(Status messageStatus);

// What is wrong with a message, and where. The problem is stated as the
// message-level status (M_FieldError, M_MissingParameter, ...).
//  - path: the parameters that hold the fault, outermost first (empty: the
//    message itself);
//  - offender: the parameter the problem is about (missing, unexpected,
//    unknown, of a bad length), or 0 when it is a field of the innermost
//    holder;
//  - field, fieldStatus: the field at fault (its index among the values)
//    and what is wrong with it (A_Invalid, A_OutOfRange).
struct Fault {
    Status status = M_Success;
    std::vector<uint16_t> path{};
    uint16_t offender = 0;
    int field = -1;
    Status fieldStatus = A_Invalid;
    std::string text{};
};

// The fault as an LLRPStatus parameter: the message's status code, then a
// ParameterError for each holder down to the parameter at fault, ending in
// the FieldError or the offender's ParameterError.
Node StatusOf(const Fault& fault);
// A successful LLRPStatus, or one with a code and a text only.
Node StatusOf(Status status = M_Success, std::string text = {});

struct Header {
    uint8_t version = 0;
    uint16_t type = 0;
    uint32_t length = 0;
    uint32_t id = 0;
};
// The header at the start of bytes (at least kHeaderSize of them).
Header ReadHeader(std::span<const uint8_t> bytes);

// Decodes one whole message (header and body, exactly the header's length).
// Whatever the outcome, message.version, id and body.type are the header's.
struct Decoded {
    Message message;
    std::optional<Fault> fault;
};
Decoded Decode(std::span<const uint8_t> frame);

// Encodes a message, or a parameter on its own; values missing from a node
// are encoded as zero or empty.
std::vector<uint8_t> Encode(const Message& message);
void EncodeParameter(const Node& node, std::vector<uint8_t>& out);

}  // namespace llrpd::codec
