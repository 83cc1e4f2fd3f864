// Files the user picked in the shell's file dialogs during this run (and outputs the media commands
// hand out): the file commands' path rule accepts these besides the recordings root.
#pragma once

#include <filesystem>

namespace lorvek::app {

// Canonicalises `path` and adds it to the process-wide grants; a path that cannot be canonicalised
// (it does not exist yet, or a folder on the way cannot be read) is not added. Any thread.
void grant_path(const std::filesystem::path& path);

// True when the canonical form of `path` was granted. Any thread.
bool is_path_granted(const std::filesystem::path& path);

}  // namespace lorvek::app
