// uhf-llrpd's options: built-in defaults, then the TOML file (--config),
// then the command line. Everything is checked before the daemon starts.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "options.h"

namespace llrpd {

// The options, or the exit status when there is nothing to run (--help,
// --version: 0; a usage error or a bad configuration: 2, with every problem
// on stderr).
std::variant<Options, int> ParseOptions(int argc, char** argv);

// The configuration file's text applied over options; the problems found,
// "FILE:LINE: KEY: what" each.
std::vector<std::string> ApplyConfig(const std::string& text, const std::string& name,
                                     Options& options);

}  // namespace llrpd
