// Gen-2 names as the simulator and the uhf tool show and read them: the
// memory banks, the lockable areas and their lock states, and what the tag
// error codes mean. The numbers are the library's (uhf.h), the tag error
// texts those of UHFTagErrorText. Header-only and free of the simulator's
// internals, so that the tool includes it as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "uhf.h"

namespace gen2 {

struct Name {
    std::uint8_t value;
    const char* name;
};

// The memory banks.
inline constexpr Name kBanks[] = {
    {UHF_BANK_RESERVED, "reserved"},
    {UHF_BANK_EPC, "epc"},
    {UHF_BANK_TID, "tid"},
    {UHF_BANK_USER, "user"},
};

// The lockable areas, in the order of the lock payload (kill password first).
inline constexpr Name kLockAreas[] = {
    {UHF_LOCK_KILL_PASSWORD, "kill"},
    {UHF_LOCK_ACCESS_PASSWORD, "access"},
    {UHF_LOCK_EPC, "epc"},
    {UHF_LOCK_TID, "tid"},
    {UHF_LOCK_USER, "user"},
};

// The lock state of an area, and the lock action that puts it there, by its
// two action bits; listed from the least to the most locked.
inline constexpr Name kLockStates[] = {
    {UHF_LOCK_OPEN, "open"},
    {UHF_LOCK_SECURED, "secured"},
    {UHF_LOCK_PERMA_OPEN, "permaopen"},
    {UHF_LOCK_PERMA_LOCKED, "permalocked"},
};

// What the error codes a tag backscatters mean.
inline constexpr Name kTagErrors[] = {
    {UHF_TAG_ERROR_OTHER, "other error"},
    {UHF_TAG_ERROR_NOT_SUPPORTED, "not supported"},
    {UHF_TAG_ERROR_INSUFFICIENT_PRIVILEGES, "insufficient privileges"},
    {UHF_TAG_ERROR_MEMORY_OVERRUN, "memory overrun"},
    {UHF_TAG_ERROR_MEMORY_LOCKED, "memory locked"},
    {UHF_TAG_ERROR_CRYPTO_SUITE, "crypto suite error"},
    {UHF_TAG_ERROR_NOT_ENCAPSULATED, "command not encapsulated"},
    {UHF_TAG_ERROR_RESPONSE_BUFFER_OVERFLOW, "response buffer overflow"},
    {UHF_TAG_ERROR_SECURITY_TIMEOUT, "security timeout"},
    {UHF_TAG_ERROR_INSUFFICIENT_POWER, "insufficient power"},
    {UHF_TAG_ERROR_NON_SPECIFIC, "non-specific error"},
};

// The name of `value` in `table`, or `otherwise`.
constexpr const char* NameOf(std::span<const Name> table, unsigned value, const char* otherwise) {
    for (const Name& n : table)
        if (n.value == value) return n.name;
    return otherwise;
}

// The value named `name` in `table`.
constexpr std::optional<std::uint8_t> ValueOf(std::span<const Name> table, std::string_view name) {
    for (const Name& n : table)
        if (name == n.name) return n.value;
    return std::nullopt;
}

// Every name of `table`, for messages: "kill, access, epc, tid, user", or
// with `last` before the last one ("... tid or user").
inline std::string List(std::span<const Name> table, std::string_view last = ", ") {
    std::string s;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) s += i + 1 == table.size() ? last : std::string_view(", ");
        s += table[i].name;
    }
    return s;
}

}  // namespace gen2
