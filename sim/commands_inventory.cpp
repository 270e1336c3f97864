// Continuous, single and buffered inventory.
#include "module.h"

namespace uhfsim {

void RegisterInventoryCommands(CommandTable&) {}

void PollInventory(Module&, Clock::time_point, std::vector<Outgoing>&) {}

std::optional<Clock::time_point> NextInventoryDue(const Module&) { return std::nullopt; }

}  // namespace uhfsim
