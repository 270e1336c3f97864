// uhf(1), made from the command tree: every command with its options and
// example, and the sections around them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "cli.h"

namespace uhftool {

// The page in man(7) markup. `exitStatuses` is the text of the tool's
// exit statuses and notes, as its help shows it.
std::string ManPage(const CLI::App& app, const std::vector<CommandHelp>& commands,
                    const std::string& exitStatuses);

}  // namespace uhftool
