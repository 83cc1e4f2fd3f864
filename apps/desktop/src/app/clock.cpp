/*
 * Answers two questions: what time it is, and how this copy of the program was installed. Times
 * are milliseconds from a basis fixed on first use, paired in a sample with the wall clock. The
 * install kind is decided by path: an AppImage run is looked for first, and only then is the
 * executable's folder compared with the build tree.
 */
#include "app/clock.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/tools.hpp"

namespace lorvek::app {

namespace fs = std::filesystem;

std::uint64_t mono_ms_since_basis() {
    using namespace std::chrono;
    static const steady_clock::time_point basis = steady_clock::now();  // set once, thread-safe
    const auto elapsed = steady_clock::now() - basis;
    // Guards the cast to unsigned, where a negative count would become a huge one. duration_cast
    // drops the fraction, so 1.9 ms gives 1.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(elapsed).count());
}

ClockSample take_clock_sample() {
    ClockSample s;
    s.mono_ms = mono_ms_since_basis();
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    s.wall_ms = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
    return s;
}

void to_json(core::json::Value& j, const ClockSample& s) {
    j = core::json::Value::object();
    j["mono_ms"] = s.mono_ms;
    j["wall_ms"] = s.wall_ms;
    j["mono_basis"] = s.mono_basis;
}

std::string_view install_kind_text(InstallKind kind) {
    switch (kind) {
        case InstallKind::appimage: return "appimage";
        case InstallKind::nsis: return "nsis";
        case InstallKind::system: return "system";
        case InstallKind::dev: return "dev";
    }
    // Reached only by a value outside the enum.
    return "system";
}

void to_json(core::json::Value& j, InstallKind kind) { j = std::string(install_kind_text(kind)); }

InstallKind current_install_kind() {
    if (appimage_file()) return InstallKind::appimage;
    return install_kind_for(tools::exe_dir(), LORVEK_BUILD_DIR);
}

// Both paths are resolved, then compared by whole components. With a build tree of /src/build,
// /src/build/bin gives "bin" and is dev, while /src/build2 gives "../build2" and is system. An
// unknown folder or a path error counts as system.
InstallKind install_kind_for(const std::optional<fs::path>& dir, const fs::path& build_dir) {
    if (!dir) return InstallKind::system;
    std::error_code ec;
    const fs::path build = fs::weakly_canonical(build_dir, ec);
    if (ec) return InstallKind::system;
    const fs::path exe_dir = fs::weakly_canonical(*dir, ec);
    if (ec) return InstallKind::system;
    const auto rel = exe_dir.lexically_relative(build);
    const bool inside = !rel.empty() && *rel.begin() != "..";
    return inside ? InstallKind::dev : InstallKind::system;
}

// With APPDIR /tmp/m, an executable at /tmp/m/usr/bin/app passes, since its relative path is
// usr/bin/app; a leading ".." means outside, and "." means the mount itself. The path returned is
// as APPIMAGE gave it, with links unresolved.
std::optional<fs::path> appimage_file_for(const char* appimage, const char* appdir, const fs::path& exe) {
    if (!appimage || !*appimage || !appdir || !*appdir) return std::nullopt;
    const fs::path p(appimage), dir(appdir);
    std::error_code ec;
    if (!p.is_absolute() || !dir.is_absolute() || !fs::is_regular_file(p, ec)) return std::nullopt;
    // The runtime mounts the image at APPDIR and starts the program from inside it.
    const fs::path mount = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path running = fs::canonical(exe, ec);
    if (ec) return std::nullopt;
    const auto rel = running.lexically_relative(mount);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    // The image itself is never inside its own mount.
    const fs::path image = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    if (const auto inside = image.lexically_relative(mount); !inside.empty() && *inside.begin() != "..") return std::nullopt;
    return p;
}

std::optional<fs::path> appimage_file() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return appimage_file_for(std::getenv("APPIMAGE"), std::getenv("APPDIR"), exe);
}

}  // namespace lorvek::app
