// Files the user picked in one of the shell's dialogs, and outputs the media tools made from files
// the program may read: the file commands accept these besides the recordings root. The set lives
// for the whole run and only grows. The shell's dialog callback hands every picked path here.
#pragma once

#include <filesystem>

namespace lorvek::app {

// Adds the canonical form of `path` (absolute, links resolved); a path that cannot be resolved is
// not added. Safe from any thread.
void grant_path(const std::filesystem::path& path);

// Whether `canonical` (already resolved) was granted.
bool is_granted(const std::filesystem::path& canonical);

}  // namespace lorvek::app
