// Reader settings: power, frequency record, version, command and status bytes.
#include "module.h"

namespace uhfsim {

void RegisterSettingsCommands(CommandTable&) {}

}  // namespace uhfsim
