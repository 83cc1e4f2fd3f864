// The process-wide monotonic basis ("instant") and how this copy of the program was installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace lorvek::app {

inline constexpr std::string_view kMonoBasisName = "instant";

// Whole milliseconds since the monotonic basis; the first call anywhere (a clock sample or the
// start of a recording) sets the basis, so it answers 0.
std::uint64_t mono_ms_since_basis();

// One reading of both clocks, the monotonic one first.
struct ClockSample {
    std::uint64_t mono_ms = 0;
    std::uint64_t wall_ms = 0;  // since the Unix epoch; 0 for a clock before 1970
    std::string mono_basis{kMonoBasisName};
};
ClockSample take_clock_sample();
void to_json(core::json::Value& j, const ClockSample& s);

// The texts shared with the page: "appimage", "nsis", "system", "dev".
enum class InstallKind { appimage, nsis, system, dev };
std::string_view install_kind_text(InstallKind kind);
void to_json(core::json::Value& j, InstallKind kind);
// "dev" when the running executable lies inside the build tree, "system" otherwise.
InstallKind current_install_kind();
// The same decision for a given executable folder and build tree.
InstallKind install_kind_for(const std::optional<std::filesystem::path>& exe_dir, const std::filesystem::path& build_dir);

// The AppImage file the program runs from: the APPIMAGE variable names a regular file and the running
// executable lies inside the runtime's mount (APPDIR). Anything else is not an AppImage run, so a
// variable set by hand can never make the updater overwrite some other file.
std::optional<std::filesystem::path> appimage_file();
// The same decision from given values (for tests): `exe` is the running executable's path.
std::optional<std::filesystem::path> appimage_file_for(const char* appimage, const char* appdir,
                                                       const std::filesystem::path& exe);

}  // namespace lorvek::app
