/*
 * Flattens the families' rows into one 128-entry array of pointers, which both lookups share.
 */
#include "commands.h"

namespace uhfsim {
namespace {

// Every family's rows by plain code, built once.
const std::array<const Command*, 128>& Index() {
    static const std::array<const Command*, 128> index = [] {
        std::array<const Command*, 128> byCode{};
        // The rows must outlive the array; on a duplicate code the later row wins.
        for (std::span<const Command> family :
             {SettingsCommands(), InventoryCommands(), AccessCommands(), SelectCommands()})
            for (const Command& c : family) byCode[c.code & 0x7F] = &c;
        return byCode;
    }();
    return index;
}

}  // namespace

const Command* FindCommand(std::uint8_t code) {
    // Masking bit 7 makes 0x83 find row 0x03 and keeps the index in range.
    return Index()[code & 0x7F];
}

const char* CommandName(std::uint8_t code) {
    const Command* c = FindCommand(code);
    return c ? c->name : "Unknown";
}

}  // namespace uhfsim
