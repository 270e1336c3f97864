// The simulated module's command table: one row per command, with its code,
// its name, the handler that answers it and how the trace describes its
// request and its answer, field by field. Each family of commands keeps its
// rows beside its handlers (commands_settings.cpp, commands_inventory.cpp,
// commands_access.cpp, commands_select.cpp): a new command is one row there.
// The module dispatches through the table, the trace decoder (trace.cpp)
// reads frames by it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace uhfsim {

class Module;
class Replies;
struct Frame;

// Answers one request: the frames go to `out`.
using Handler = void (*)(Module& module, const Frame& request, Replies& out);

// A text the trace shows for one particular value of a field.
struct Special {
    int value = -1;  // -1: none
    const char* text = nullptr;
};

// One field of a request's payload, or of an answer's data after its status
// byte, as the trace shows it. Fields are read front to back; once the
// bytes run out, the rest are left out and the line says "cut short".
struct TraceField {
    enum class Kind : std::uint8_t {
        End,           // no more fields
        Hex,           // `size` bytes in hex: "power 1E"
        Secret,        // `size` bytes, shown as ******** unless passwords are shown
        Lead,          // a lead byte left unsaid in a well-formed payload (`size`
                       // bytes, `value` first); else shown as Hex of one byte
        Byte,          // one byte, "name 0A", or the text of a special value
        Number,        // a `size`-byte number (high byte first): name, N, after
        Bank,          // memory bank, with its name; the answer is read by it
        Pointer,       // an EBV word pointer
        WordCount,     // a word count (a Number of one byte); the answer is read by it
        WriteData,     // the words of a write, as many as the count says
        Lock,          // the three lock payload bytes, with what they change
        PcEpc,         // a PC word and the EPC it announces
        SelectRecord,  // a packed Select record
        ReadData,      // the words a read answers with, as the request asked
        BufferFrame,   // a ReadBuffer frame: a record, or the end of the buffer
    };
    Kind kind = Kind::End;
    const char* name = nullptr;   // the text before the value
    const char* after = nullptr;  // Number, WordCount: the text after it
    std::uint8_t size = 0;
    std::uint8_t value = 0;  // Lead
    bool optional = false;   // only when bytes are left: no "cut short" when none are
    std::array<Special, 2> special{};
};

// How the request and the answer of a command are described: at most six
// fields each.
using TraceFields = std::array<TraceField, 6>;

// The field builders, for the rows of the families.
namespace field {
using Kind = TraceField::Kind;
constexpr TraceField Hex(const char* name, std::uint8_t size) {
    return {.kind = Kind::Hex, .name = name, .size = size};
}
constexpr TraceField Secret(const char* name, std::uint8_t size) {
    return {.kind = Kind::Secret, .name = name, .size = size};
}
constexpr TraceField Lead(const char* name, std::uint8_t value, std::uint8_t payloadSize) {
    return {.kind = Kind::Lead, .name = name, .size = payloadSize, .value = value};
}
constexpr TraceField Byte(const char* name, Special a = {}, Special b = {}) {
    return {.kind = Kind::Byte, .name = name, .special = {a, b}};
}
constexpr TraceField Number(std::uint8_t size, const char* name, const char* after,
                            Special zero = {}) {
    return {.kind = Kind::Number, .name = name, .after = after, .size = size, .special = {zero}};
}
constexpr TraceField WordCount(Special zero = {}) {
    return {.kind = Kind::WordCount, .name = "", .after = " words", .size = 1, .special = {zero}};
}
constexpr TraceField Of(Kind kind) {
    return {.kind = kind};
}
constexpr TraceField Optional(TraceField f) {
    f.optional = true;
    return f;
}
}  // namespace field

struct Command {
    std::uint8_t code = 0;  // the plain code (the CRC flag is not part of it)
    const char* name = "";
    Handler handle = nullptr;  // none: a code the module sends but never answers
    TraceFields request{};     // the request's payload
    TraceFields answer{};      // an answer's data, after its status byte
    // Tag memory access: a status with bits 7 and 0 set carries a Gen-2
    // error code, and an answer is read by the request it answers.
    bool tagMemory = false;
};

// The rows of each family.
std::span<const Command> SettingsCommands();
std::span<const Command> InventoryCommands();
std::span<const Command> AccessCommands();
std::span<const Command> SelectCommands();

// The row of `code` (CRC flag ignored), or nullptr.
const Command* FindCommand(std::uint8_t code);
// The readable name of a command code (CRC flag ignored): "Unknown" without a row.
const char* CommandName(std::uint8_t code);

}  // namespace uhfsim
