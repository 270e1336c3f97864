// Tag memory access: read, write, erase, lock and kill, by EPC and single.
#include "module.h"

namespace uhfsim {

void RegisterAccessCommands(CommandTable&) {}

}  // namespace uhfsim
