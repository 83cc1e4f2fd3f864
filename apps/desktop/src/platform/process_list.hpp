// The running processes of the machine with their executable paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace lorvek::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    // The program the process runs, absent when it cannot be learned (another user's process, a
    // kernel thread). A program run through a Windows compatibility layer is given as its ".exe".
    std::optional<std::filesystem::path> executable;
};

// A fresh list, in no particular order of meaning.
std::vector<ProcessEntry> list_processes();

}  // namespace lorvek::platform
