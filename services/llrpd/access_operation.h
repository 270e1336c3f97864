// AccessSpecs: what the reader keeps of one, the checks an ADD_ACCESSSPEC
// passes, the match of its target against a reported PC+EPC, and its
// operations as the module's by-EPC calls with their results as LLRP's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "refusal.h"

namespace llrpd {

// One operation of an AccessCommand, as the module's call takes it.
struct Operation {
    enum Kind : uint8_t { kRead, kWrite, kErase, kLock, kKill } kind = kRead;
    uint16_t type = 0;  // the OpSpec's parameter type
    uint16_t id = 0;    // OpSpecID
    uint32_t password = 0;
    uint8_t bank = 0;
    uint16_t wordPointer = 0;
    uint16_t wordCount = 0;                            // read (0: to the end of the bank), erase
    std::vector<uint16_t> words{};                     // write
    std::vector<std::pair<uint8_t, uint8_t>> locks{};  // lock: (area, UHF_LOCK_ action)
};

// What the module answered: the library's reason, the tag's error code and
// the words read.
struct OperationOutcome {
    int32_t reason = 0;
    uint8_t tagError = 0xFF;
    std::vector<uint16_t> words{};
};

// A C1G2TargetTag on the EPC bank from bit 16 on, matched against the
// reported PC+EPC (which starts at bit 16).
struct Target {
    bool match = true;
    uint16_t pointer = 16;
    uint64_t bits = 0;
    std::string mask{};
    std::string data{};
};

struct AccessSpec {
    uint32_t id = 0;
    bool active = false;
    uint32_t roSpecId = 0;          // 0: any ROSpec
    uint16_t operationCount = 0;    // 0: no limit
    uint16_t done = 0;              // times it ran
    bool reportAtEnd = false;       // AccessReportSpec End_Of_AccessSpec
    std::vector<Target> targets{};  // all must match
    std::vector<Operation> operations{};
    codec::Node node{};  // as given; GET_ACCESSSPECS reports it with its state
};

std::variant<AccessSpec, codec::Fault> ParseAccessSpec(const codec::Node& accessSpec);

// Whether the PC+EPC a report carries matches every target.
bool Matches(const AccessSpec& access, const std::string& pcEpc);

// The OpSpecResult of an operation's outcome.
codec::Node ResultOf(const Operation& operation, const OperationOutcome& outcome);

}  // namespace llrpd
