/*
 * Finds helper programs and describes the child processes that run them. A copy beside the running
 * executable wins over one on PATH, and ffmpeg_command hands the path it resolved to
 * hidden_command with lowered priority.
 */
#include "app/tools.hpp"

#include "core/file_io.hpp"

#include <system_error>

namespace lorvek::app::tools {

namespace fs = std::filesystem;

std::optional<fs::path> exe_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> find_exe_in_dir(std::string_view tool, const std::optional<fs::path>& dir) {
    if (!dir) return std::nullopt;
    fs::path candidate = *dir / fs::path(tool);
    std::error_code ec;
    // The error-code overload makes a missing or unreadable candidate count as not found instead
    // of throwing.
    if (fs::is_regular_file(candidate, ec) && core::io::is_executable(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> find_exe_on_path(std::string_view tool) { return core::find_in_path(tool); }

fs::path resolve_tool_path(std::string_view tool) {
    if (auto beside = find_exe_in_dir(tool, exe_dir())) return *beside;
    // PATH is not checked here, so a tool missing everywhere shows up only when the process is
    // started.
    return fs::path(tool);
}

bool ffmpeg_available(std::string_view tool) {
    return find_exe_in_dir(tool, exe_dir()).has_value() || find_exe_on_path(tool).has_value();
}

core::Command hidden_command(const fs::path& program, bool below_normal) {
    core::Command cmd(program);
    cmd.below_normal(below_normal);
    return cmd;
}

core::Command ffmpeg_command() { return hidden_command(resolve_tool_path("ffmpeg"), true); }

}  // namespace lorvek::app::tools
