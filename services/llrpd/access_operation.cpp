#include "access_operation.h"

#include <uhf.h>

namespace llrpd {

namespace P = codec::P;
using codec::Node;

namespace {

std::string Str(uint64_t n) {
    return std::to_string(n);
}

bool BitOf(const std::string& bytes, uint64_t bit) {
    size_t byte = static_cast<size_t>(bit / 8);
    return byte < bytes.size() && (static_cast<uint8_t>(bytes[byte]) >> (7 - bit % 8)) & 1;
}

// LLRP's lock privileges (Read_Write, Perma_Lock, Perma_Unlock, Unlock) as
// the module's lock actions.
constexpr uint8_t kLockActions[] = {UHF_LOCK_SECURED, UHF_LOCK_PERMA_LOCKED, UHF_LOCK_PERMA_OPEN,
                                    UHF_LOCK_OPEN};

// LLRP's result codes, by kind of operation, for: a tag's memory overrun,
// locked memory, too little power, another tag error, no tag answering, a
// reader error. (Read and Kill have no code for every one.)
struct Codes {
    uint8_t overrun, locked, power, tag, silent, reader;
};
constexpr Codes kReadCodes{1, 1, 1, 1, 2, 3};
constexpr Codes kWriteCodes{1, 2, 3, 4, 5, 6};  // also BlockErase and BlockWrite
constexpr Codes kKillCodes{3, 3, 2, 3, 4, 5};
constexpr Codes kLockCodes{2, 2, 1, 2, 3, 4};

uint8_t CodeOf(const Codes& codes, const OperationOutcome& outcome) {
    if (outcome.reason == UHF_OK) return 0;
    if (outcome.reason == UHF_FAILURE_TAG) {
        switch (outcome.tagError) {
            case UHF_TAG_ERROR_MEMORY_OVERRUN:
                return codes.overrun;
            case UHF_TAG_ERROR_MEMORY_LOCKED:
            case UHF_TAG_ERROR_INSUFFICIENT_PRIVILEGES:
                return codes.locked;
            case UHF_TAG_ERROR_INSUFFICIENT_POWER:
                return codes.power;
            default:
                return codes.tag;
        }
    }
    // The module answered that no tag did, or nothing came at all.
    if (outcome.reason == UHF_FAILURE_STATUS || outcome.reason == UHF_FAILURE_NO_ANSWER)
        return codes.silent;
    return codes.reader;
}

}  // namespace

std::variant<AccessSpec, codec::Fault> ParseAccessSpec(const Node& node) {
    AccessSpec access;
    Path path{P::AccessSpec};
    access.id = static_cast<uint32_t>(node.Number(0));
    if (access.id == 0)
        return FieldFault(path, 0, codec::A_Invalid, "AccessSpecID 0 names every AccessSpec");
    if (node.Number(1) > 1)
        return FieldFault(path, 1, codec::A_OutOfRange, "the reader has antenna 1 only");
    if (node.Number(2) != 1)
        return FieldFault(path, 2, codec::A_OutOfRange, "the reader speaks C1G2 only");
    if (node.Number(3) != 0)
        return FieldFault(path, 3, codec::A_Invalid, "an AccessSpec is added Disabled");
    access.roSpecId = static_cast<uint32_t>(node.Number(4));
    const Node& stop = *node.Find(P::AccessSpecStopTrigger);
    if (stop.Number(0) == 1) access.operationCount = static_cast<uint16_t>(stop.Number(1));
    if (const Node* report = node.Find(P::AccessReportSpec))
        access.reportAtEnd = report->Number(0) == 1;

    const Node& command = *node.Find(P::AccessCommand);
    Path at{P::AccessSpec, P::AccessCommand};
    const Node* tagSpec = command.Find(P::C1G2TagSpec);
    Path tagPath = at;
    tagPath.push_back(P::C1G2TagSpec);
    tagPath.push_back(P::C1G2TargetTag);
    for (const Node* target : tagSpec->FindAll(P::C1G2TargetTag)) {
        Target t{.match = target->Number(1) != 0,
                 .pointer = static_cast<uint16_t>(target->Number(2)),
                 .bits = target->fields[3].number,
                 .mask = target->fields[3].bytes,
                 .data = target->fields[4].bytes};
        // An empty mask matches every tag, whatever bank it names.
        if (t.bits == 0) continue;
        if (target->Number(0) != 1) {
            return FieldFault(tagPath, 0, codec::A_OutOfRange,
                              "a target on bank " + Str(target->Number(0)) +
                                  ": reports carry the EPC bank's PC and EPC only");
        }
        if (t.pointer < 16) {
            return FieldFault(tagPath, 2, codec::A_OutOfRange,
                              "a target from bit " + Str(t.pointer) +
                                  " covers the stored CRC, which reports do not carry");
        }
        if (target->fields[4].number != t.bits) {
            return FieldFault(tagPath, 4, codec::A_Invalid, "TagData and TagMask differ in length");
        }
        access.targets.push_back(std::move(t));
    }
    for (const Node& op : command.children) {
        Operation o{.type = op.type,
                    .id = static_cast<uint16_t>(op.Number(0)),
                    .password = static_cast<uint32_t>(op.Number(1))};
        Path opPath = at;
        opPath.push_back(op.type);
        switch (op.type) {
            case P::C1G2Read:
            case P::C1G2BlockErase:
                o.kind = op.type == P::C1G2Read ? Operation::kRead : Operation::kErase;
                o.bank = static_cast<uint8_t>(op.Number(2));
                o.wordPointer = static_cast<uint16_t>(op.Number(3));
                o.wordCount = static_cast<uint16_t>(op.Number(4));
                if (o.wordCount > 255) {
                    return FieldFault(opPath, 4, codec::A_OutOfRange,
                                      "the module takes 255 words at most");
                }
                if (o.kind == Operation::kErase && o.wordCount == 0) {
                    return FieldFault(opPath, 4, codec::A_OutOfRange, "an erase of 0 words");
                }
                break;
            case P::C1G2Write:
                o.kind = Operation::kWrite;
                o.bank = static_cast<uint8_t>(op.Number(2));
                o.wordPointer = static_cast<uint16_t>(op.Number(3));
                for (uint32_t word : op.fields[4].items)
                    o.words.push_back(static_cast<uint16_t>(word));
                if (o.words.empty() || o.words.size() > 255) {
                    return FieldFault(opPath, 4, codec::A_OutOfRange, "a write of 1 to 255 words");
                }
                break;
            case P::C1G2Lock:
                o.kind = Operation::kLock;
                for (const Node* payload : op.FindAll(P::C1G2LockPayload))
                    o.locks.emplace_back(payload->Number(1), kLockActions[payload->Number(0)]);
                break;
            case P::C1G2Kill:
                o.kind = Operation::kKill;
                break;
            case P::C1G2TagSpec:
                continue;
            default:
                return ParameterFault(at, op.type, codec::M_UnsupportedParameter,
                                      "the module has no block write");
        }
        if (o.wordPointer > UHF_WORD_POINTER_MAX) {
            return FieldFault(opPath, 3, codec::A_OutOfRange,
                              "a word pointer past the module's 16383");
        }
        access.operations.push_back(std::move(o));
    }
    access.node = node;
    return access;
}

bool Matches(const AccessSpec& access, const std::string& pcEpc) {
    for (const Target& t : access.targets) {
        bool equal = true;
        for (uint64_t i = 0; i < t.bits && equal; ++i) {
            if (!BitOf(t.mask, i)) continue;
            uint64_t bit = t.pointer - 16 + i;
            if (bit >= pcEpc.size() * 8) {
                equal = false;
            } else {
                equal = BitOf(pcEpc, bit) == BitOf(t.data, i);
            }
        }
        if (equal != t.match) return false;
    }
    return true;
}

Node ResultOf(const Operation& op, const OperationOutcome& outcome) {
    switch (op.kind) {
        case Operation::kRead: {
            std::vector<uint32_t> words;
            if (outcome.reason == UHF_OK) words.assign(outcome.words.begin(), outcome.words.end());
            return Node(P::C1G2ReadOpSpecResult, {CodeOf(kReadCodes, outcome), op.id, words});
        }
        case Operation::kWrite:
            return Node(P::C1G2WriteOpSpecResult,
                        {CodeOf(kWriteCodes, outcome), op.id,
                         outcome.reason == UHF_OK ? op.words.size() : size_t{0}});
        case Operation::kErase:
            return Node(P::C1G2BlockEraseOpSpecResult, {CodeOf(kWriteCodes, outcome), op.id});
        case Operation::kLock:
            return Node(P::C1G2LockOpSpecResult, {CodeOf(kLockCodes, outcome), op.id});
        case Operation::kKill:
            return Node(P::C1G2KillOpSpecResult, {CodeOf(kKillCodes, outcome), op.id});
    }
    return Node();
}

}  // namespace llrpd
