// The Select table and the filter it puts on the tags that answer.
#include "module.h"

namespace uhfsim {

void RegisterSelectCommands(CommandTable&) {}

std::vector<std::size_t> ModelState::VisibleTags() const {
    std::vector<std::size_t> visible;
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (!tags[i].killed) visible.push_back(i);
    return visible;
}

}  // namespace uhfsim
