// Where the programs and files written elsewhere that the tests run as
// peers are: ../shared beside the repository's root, or the folder that
// UHF_SHARED_DIR names (a checkout kept elsewhere).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace llrpdtest {

inline std::filesystem::path SharedDir() {
    if (const char* dir = std::getenv("UHF_SHARED_DIR"); dir != nullptr && *dir != '\0') return dir;
    return std::filesystem::path(UHF_SOURCE_DIR).parent_path() / "shared";
}

}  // namespace llrpdtest
