// Locating outside programs (ffmpeg, ffprobe, slurp, the overlay) and building their hidden child
// processes. Nothing is cached: every call looks again. Tool names are bare ("ffmpeg").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/child_process.hpp"

namespace lorvek::app::tools {

// The folder of the running executable, or absent.
std::optional<std::filesystem::path> exe_dir();
// dir / tool when that is an executable regular file; absent otherwise or when dir is absent.
std::optional<std::filesystem::path> find_exe_in_dir(std::string_view tool, const std::optional<std::filesystem::path>& dir);
// The tool in the first absolute folder of PATH that holds it (relative entries are skipped).
std::optional<std::filesystem::path> find_exe_on_path(std::string_view tool);
// The tool beside the executable, else the bare name (spawning then searches PATH as above).
std::filesystem::path resolve_tool_path(std::string_view tool);
// True when the tool lies beside the executable or in a PATH folder.
bool ffmpeg_available(std::string_view tool);
// A child-process description for `program`, at nice 10 when `below_normal`; no arguments yet.
core::Command hidden_command(const std::filesystem::path& program, bool below_normal);
// hidden_command(resolve_tool_path("ffmpeg"), true).
core::Command ffmpeg_command();

}  // namespace lorvek::app::tools
