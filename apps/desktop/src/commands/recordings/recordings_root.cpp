/*
 * Decides whether a folder may serve as the recordings root, creates it and resolves it. The check
 * only compares paths and asks the grants; it creates nothing. Creation takes a stricter way for
 * the shared fallback folder than for other roots. Resolving needs a folder that exists, so it
 * belongs after creation.
 */
#include "commands/recordings/recordings_root.hpp"

#include "core/errno_text.hpp"
#include <cerrno>
#include <fmt/format.h>

#include "commands/recordings/session_media.hpp"
#include "core/file_io.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
std::expected<void, std::string> check_recordings_root(const app::PathGrants& grants, const std::string& root) {
    const fs::path given(root);
    if (root.empty() || !given.is_absolute())
        return std::unexpected(fmt::format("The recordings folder must be an absolute path, not \"{}\"", root));
    // lexically_normal keeps a trailing separator: "/a/b/" has no file name, and its parent_path
    // is "/a/b", so both spellings compare equal. "/" is left as it is.
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        if (!n.has_filename() && n != n.root_path()) n = n.parent_path();  // a trailing separator
        return n;
    };
    const fs::path fallback = normal(fs::path(capture::default_output_dir()));
    if (normal(given) == fallback) return {};
    std::error_code ec;
    const fs::path canonical = fs::canonical(given, ec);
    // Lets another route to the default folder pass, such as a link to it. Resolving needs both
    // folders to exist; when either cannot be resolved, the grants alone decide.
    if (!ec) {
        const fs::path default_canonical = fs::canonical(fallback, ec);
        if (!ec && canonical == default_canonical) return {};
    }
    if (grants.is_picked_folder(given)) return {};
    return std::unexpected(fmt::format(
        "The recordings folder {} was not chosen in the folder dialog; choose it there before recording into it.",
        path_text(given)));
}

// EEXIST is no failure here: the folder may be left from an earlier run, and the checks below
// apply to a new and an existing one alike.
std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
    if (auto made = core::io::make_directory(dir, 0700); !made && made.error() != EEXIST)
        return std::unexpected(core::errno_text(made.error()));
    // Described without following a link: a link planted in the folder's place is refused.
    auto info = core::io::info(dir, false);
    if (!info) return std::unexpected(core::errno_text(info.error()));
    if (info->kind != core::io::Kind::directory || info->owner != core::io::user_id())
        return std::unexpected(fmt::format(
            "The recordings folder {} is not a folder of your own, so Lorvek will not record into it. Remove it or "
            "choose another recordings folder.",
            path_text(dir)));
    // 077 covers the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is
    // not touched.
    if ((info->permissions & 077) != 0) {
        if (auto tightened = core::io::set_permissions(dir, 0700); !tightened)
            return std::unexpected(core::errno_text(tightened.error()));
    }
    return {};
}

std::expected<void, std::string> ensure_recordings_root(const fs::path& root) {
    // Anyone may create folders under /tmp: only a private folder of our own is used there.
    if (root.lexically_normal() == fs::path(capture::kFallbackRoot)) return ensure_private_folder(root);
    if (root.empty()) return {};  // a relative root: the working folder itself
    std::error_code ec;
    // A folder that already exists is no error here, so calling this again for the same root
    // succeeds.
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<fs::path, std::string> canonical_recordings_root(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::unexpected(ec.message());
    return canonical;
}

std::string folder_error_text(int error) {
    if (error == ELOOP) return std::string(kLinkInTheWay);
    return core::errno_text(error);
}

}  // namespace lorvek::commands::record
