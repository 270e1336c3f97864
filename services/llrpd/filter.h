// An inventory's C1G2Filter as the module's Select record: the module
// filters with one record at a time, so an inventory takes one filter.
#pragma once

#include <uhf.h>

#include <optional>
#include <variant>

#include "codec/codec.h"
#include "refusal.h"

namespace llrpd {

// The Select record of the C1G2InventoryCommand's filter (at path), none
// when it has no filter, or what about it the module cannot do: more than
// one filter, a mask over 255 bits, the reserved bank, a pointer past the
// record's 14 bits.
std::variant<std::optional<SelectRecord>, codec::Fault> SelectOf(
    const codec::Node& inventoryCommand, const Path& path);

// Both none, or both the same record.
bool SameSelect(const std::optional<SelectRecord>& a, const std::optional<SelectRecord>& b);

}  // namespace llrpd
