/*
 * Picks out media files by extension and reads their size or modification time. Listing and size
 * lookup both describe an entry without following links, so a link counts as no recording. The
 * count is the length of the listing and so shares its filters and its errors.
 */
#include "commands/recordings/session_media.hpp"

#include "core/errno_text.hpp"
#include <algorithm>
#include <array>
#include <cerrno>

#include "core/ascii.hpp"
#include "core/file_io.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

bool is_media_file(const fs::path& path) {
    std::string ext = path.extension().string();
    // extension() includes the dot: "a.MP4" gives ".MP4", "a." gives just ".", and a file named
    // ".mp4" has no extension at all. Below two characters nothing follows the dot.
    if (ext.size() < 2) return false;
    ext = core::ascii::to_lower(std::string_view(ext).substr(1));
    static constexpr std::array<std::string_view, 5> kKinds{"mp4", "mkv", "mov", "avi", "webm"};
    return std::find(kKinds.begin(), kKinds.end(), ext) != kKinds.end();
}

namespace {

// Without following links, so a symbolic link is never taken for the file it points at.
std::optional<core::io::FileInfo> regular_info(const fs::path& p) {
    auto info = core::io::info(p, false);
    if (!info || info->kind != core::io::Kind::regular) return std::nullopt;
    return *info;
}

}  // namespace

// No path, a failed lookup and an entry of another kind all give the same empty answer; an empty
// regular file gives 0.
std::optional<std::uint64_t> regular_file_size(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto info = regular_info(*path);
    if (!info) return std::nullopt;
    return info->size;
}

std::expected<std::vector<MediaEntry>, std::string> list_session_media(const fs::path& dir) {
    std::vector<MediaEntry> entries;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return entries;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        const fs::path p = it->path();
        // The prefix test is needed besides the extension: ".capture.remux-1.mp4" would pass as
        // mp4.
        if (!is_media_file(p) || p.filename().string().starts_with(kKeptRemuxPrefix)) continue;
        auto info = core::io::info(p, false);
        if (!info) {
            // Only a vanished entry is skipped; another failure gives up the whole listing, so a
            // caller never takes a partial list for a full one.
            if (info.error() == ENOENT) continue;  // gone while we listed
            return std::unexpected(core::errno_text(info.error()));
        }
        if (info->kind != core::io::Kind::regular) continue;
        entries.push_back({path_text(p), static_cast<std::int64_t>(core::time_text::epoch_ms(info->modified))});
    }
    // A failed increment makes the iterator equal to the end, so the loop stops without reaching
    // its own check; the error is caught here.
    if (ec) return std::unexpected(ec.message());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MediaEntry& a, const MediaEntry& b) { return a.modified_ms > b.modified_ms; });
    return entries;
}

std::expected<std::uint64_t, std::string> count_session_media(const std::optional<fs::path>& dir) {
    if (!dir) return 0;
    auto list = list_session_media(*dir);
    if (!list) return std::unexpected(list.error());
    return list->size();
}

// The steady clock is not moved by changes to the system time. 1500000000 ns gives 1.5.
std::optional<double> elapsed_secs(const std::optional<std::chrono::steady_clock::time_point>& since) {
    if (!since) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *since);
    return static_cast<double>(ns.count()) / 1e9;
}

std::string path_text(const fs::path& p) { return core::unicode::path_text_lossy(p); }

}  // namespace lorvek::commands::record
