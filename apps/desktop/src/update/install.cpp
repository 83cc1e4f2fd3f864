// The install: the AppImage file's atomic replacement by a verified download, and what the other kinds say.
#include "update/updater.hpp"

#include "core/errno_text.hpp"
#include "core/file_io.hpp"

namespace fs = std::filesystem;

namespace lorvek::update {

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

std::string manual_update_text(app::InstallKind kind) {
    switch (kind) {
        case app::InstallKind::dev:
            return "This is a development build: update it by building a newer version from source.";
        case app::InstallKind::system:
        case app::InstallKind::nsis:
            return "Lorvek was installed by your system's package manager: update it there.";
        case app::InstallKind::appimage: break;
    }
    return {};
}

}  // namespace lorvek::update
