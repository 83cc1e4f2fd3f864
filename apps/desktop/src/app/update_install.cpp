// The install: which AppImage file the program runs from, and its atomic replacement by a verified download.
#include "app/updater.hpp"

#include "core/errno_text.hpp"
#include "core/file_io.hpp"

#include <cstdlib>

namespace fs = std::filesystem;

namespace lorvek::app {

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

void replace_file(const fs::path& staged, const fs::path& target) {
    const auto target_info = core::io::info(target);
    if (!target_info) {
        std::error_code ec;
        fs::remove(staged, ec);
        throw UpdateError("Could not read " + target.string() + ": " + core::errno_text(target_info.error()));
    }
    // The new bytes reach the disk before the rename, so a crash cannot leave a partial program behind.
    const auto synced = [](const fs::path& p) -> core::io::Result<void> {
        auto fd = core::io::open(p);
        if (!fd) return std::unexpected(fd.error());
        return core::io::sync(fd->get());
    };
    auto replaced = synced(staged);
    if (replaced) replaced = core::io::set_permissions(staged, target_info->permissions);
    if (replaced) replaced = core::io::rename(staged, target);
    if (!replaced) {
        const std::string why = core::errno_text(replaced.error());
        std::error_code ec;
        fs::remove(staged, ec);
        throw UpdateError("Could not replace " + target.string() + ": " + why);
    }
    // And the rename itself; the file is already in place, so a failure here changes nothing.
    (void)core::io::sync_directory(target.parent_path());
}

std::string manual_update_text(InstallKind kind) {
    switch (kind) {
        case InstallKind::dev:
            return "This is a development build: update it by building a newer version from source.";
        case InstallKind::system:
        case InstallKind::nsis:
            return "Lorvek was installed by your system's package manager: update it there.";
        case InstallKind::appimage: break;
    }
    return {};
}

}  // namespace lorvek::app
