/*
 * Reads files into memory, whole or by range, and deletes them, for commands the page calls. Each
 * command at the end fetches the shared state from the app and hands over to a function that first
 * decides whether the path is allowed, through check_path_access or by lying within the output
 * root. That function then opens or unlinks the canonical path the check produced, not the name it
 * was given. Once a file is open, its kind, size and bytes are taken from the descriptor, so a
 * change of name in between cannot mix two files.
 */
#include "commands/recordings/file_access.hpp"

#include "core/errno_text.hpp"
#include <cerrno>
#include <fmt/format.h>
#include <new>
#include <span>
#include <system_error>

#include "commands/recordings/library.hpp"
#include "core/file_io.hpp"
#include "core/replaced_files.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kOutOfMemory = "not enough memory";
// The path was checked in its canonical form, which has no link: a link met now was put there since.
constexpr std::string_view kSwappedForLink = "a link took the place of a folder or file on its path";

// ELOOP is the system's answer when an open that follows no links meets one; its standard text
// would puzzle a user, so it gets its own wording.
std::string open_error_text(int error) {
    return error == ELOOP ? std::string(kSwappedForLink) : core::errno_text(error);
}

// Reads until `buf` is full or the file ends (interrupted reads are repeated by core::io).
std::expected<std::size_t, int> fill(int fd, std::uint8_t* buf, std::size_t want, std::uint64_t offset) {
    // A single read may return less than asked for, so only a read of zero bytes counts as the
    // end. Callers rely on this: a result below `want` means the file ended there.
    std::size_t got = 0;
    while (got < want) {
        auto n = core::io::read_at(fd, std::span(reinterpret_cast<char*>(buf) + got, want - got), offset + got);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// The target a command acts on: the canonical path when it resolved, else the path as given.
std::string target_of(const std::optional<fs::path>& canonical, const std::string& given) {
    return canonical ? canonical->string() : given;
}

std::string too_large_text(std::uint64_t limit) {
    // Whole MiB by integer division: 67108864 shows as 64.
    return fmt::format("the file is larger than the {} MiB one read may answer; read it in ranges", limit / (1024 * 1024));
}

}  // namespace

// The kind is judged on the opened descriptor, so what was examined is what gets read.
// `reading_from` goes to replaced_files, where finishing a capture leaves the old file for readers
// already partway through it.
std::expected<core::UniqueFd, std::string> open_for_reading(const std::string& path, std::uint64_t reading_from) {
    // Non-blocking, so a FIFO cannot hold the open up before it is refused.
    auto fd = core::replaced_files::open_for_read(path, reading_from, {.access = core::io::Access::read, .nonblocking = true});
    if (!fd) return std::unexpected(open_error_text(fd.error()));
    auto info = core::io::info(fd->get());
    if (!info) return std::unexpected(core::errno_text(info.error()));
    // Folders pass here, so a caller that needs a file must check the kind itself, as text_file
    // does.
    if (info->kind != core::io::Kind::regular && info->kind != core::io::Kind::directory)
        return std::unexpected(std::string(kNotRegular));
    return std::move(*fd);
}

// Runs the access check, then opens the result with links refused, and insists on a regular file.
// Three answers are possible: an input, nullopt for a missing file, or an error text.
std::expected<std::optional<CheckedInput>, std::string> open_checked_input(LiveRecording& state, const app::PathGrants& grants,
                                                                         const std::string& path) {
    auto access = check_path_access(state, grants, path, Access::reading);
    if (!access) return std::unexpected(access.error());
    const fs::path canonical = target_of(*access, path);
    auto fd = core::io::open(canonical, {.access = core::io::Access::read, .nonblocking = true, .no_links = true});
    if (!fd) {
        if (fd.error() == ENOENT) return std::optional<CheckedInput>();
        return std::unexpected(fmt::format("Failed to open {}: {}", core::unicode::lossy_utf8(path), open_error_text(fd.error())));
    }
    auto info = core::io::info(fd->get());
    if (!info) return std::unexpected(fmt::format("Failed to open {}: {}", core::unicode::lossy_utf8(path), core::errno_text(info.error())));
    if (info->kind != core::io::Kind::regular) return std::unexpected(std::string(kNotAFile));
    // Built before the descriptor is moved into the result. The path names the descriptor, so it
    // serves a tool only as long as the CheckedInput keeps that descriptor open.
    std::string tool_path = core::io::descriptor_path(fd->get());
    return std::optional<CheckedInput>(CheckedInput{std::move(*fd), canonical, std::move(tool_path)});
}

std::expected<std::vector<std::uint8_t>, std::string> read_range(int fd, std::string_view shown, std::uint64_t offset,
                                                                 std::uint64_t len) {
    auto info = core::io::info(fd);
    if (!info) return std::unexpected(fmt::format("Failed to stat {}: {}", shown, core::errno_text(info.error())));
    const std::uint64_t length = info->size;
    // Starting at or past the end is an empty success, not an error, so a page following a growing
    // file can simply ask again. It also keeps the subtraction below from wrapping around.
    if (offset >= length) return std::vector<std::uint8_t>{};
    // For a 1000-byte file, offset 900 and len 500 give 100 bytes.
    const std::uint64_t want = std::min(len, length - offset);
    // Tested after the cut, so a large `len` is fine when little of the file remains: 20 MiB asked
    // for with 5 MiB left passes.
    if (want > kMaxRangeRead)
        return std::unexpected(fmt::format("Failed to read {}: {} bytes asked for at once; one read answers at most {} bytes",
                                           shown, want, kMaxRangeRead));
    std::vector<std::uint8_t> bytes;
    try {
        // All the memory is claimed here, inside the try. The resizes below stay within this
        // capacity, so they neither move the bytes nor throw.
        bytes.reserve(static_cast<std::size_t>(want));
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("Failed to read {}: {}", shown, kOutOfMemory));
    }
    // Grown and filled a piece at a time, so the zeroes the vector writes are still in the cache
    // when the read overwrites them.
    constexpr std::size_t kPiece = 256 * 1024;
    // A range of 600 KiB is read as pieces of 256, 256 and 88 KiB.
    while (bytes.size() < want) {
        const std::size_t at = bytes.size();
        const std::size_t piece = std::min<std::size_t>(kPiece, static_cast<std::size_t>(want) - at);
        bytes.resize(at + piece);
        auto got = fill(fd, bytes.data() + at, piece, offset + at);
        if (!got) return std::unexpected(fmt::format("Failed to read {}: {}", shown, core::errno_text(got.error())));
        if (*got < piece) {
            bytes.resize(at + *got);  // the file ended before its measured length
            break;
        }
    }
    return bytes;
}

// Reads from offset zero whatever the descriptor's own position. The limit is enforced twice: on
// the measured size, before anything is allocated, and on the bytes that actually arrive.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(int fd, std::uint64_t limit) {
    auto info = core::io::info(fd);
    if (!info) return std::unexpected(core::errno_text(info.error()));
    if (info->size > limit) return std::unexpected(too_large_text(limit));
    std::vector<std::uint8_t> bytes;
    try {
        // The file may still grow: read on past the measured length until it ends, or passes the limit.
        std::size_t size = static_cast<std::size_t>(info->size);
        // The spare byte lets an unchanged file finish in one pass: 100 bytes go into a buffer of
        // 101, which stays unfilled, and that proves the end was reached.
        bytes.resize(size + 1);
        std::size_t got = 0;
        for (;;) {
            auto n = fill(fd, bytes.data() + got, bytes.size() - got, got);
            if (!n) return std::unexpected(core::errno_text(n.error()));
            got += *n;
            // Must come before the growth below: with `got` within the limit, a full buffer is at
            // most `limit` bytes, so the next size is always larger and the loop moves on.
            if (got > limit) return std::unexpected(too_large_text(limit));
            if (got < bytes.size()) break;
            // Doubles, but never beyond one byte over the limit, which is enough to notice a file
            // that is too large.
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(limit) + 1));
        }
        // Drops the unread tail of the buffer, so the caller sees only bytes that came from the
        // file.
        bytes.resize(got);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
    }
    return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path, std::uint64_t limit) {
    auto fd = open_for_reading(path);
    if (!fd) return std::unexpected(fd.error());
    return read_whole(fd->get(), limit);
}

// Reads a whole file of at most kMaxWholeRead for the page. Messages name the path as the page
// gave it, while the read uses the checked one.
std::expected<ipc::RawBytes, std::string> file_bytes(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    auto bytes = read_whole(target_of(*access, file_path), kMaxWholeRead);
    if (!bytes) return std::unexpected(fmt::format("Failed to read {}: {}", file_path, bytes.error()));
    return ipc::RawBytes{std::move(*bytes)};
}

std::expected<ipc::RawBytes, std::string> file_range(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path,
                                                     std::uint64_t offset, std::uint32_t len) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    // The offset doubles as `reading_from`: a page reading slice after slice stays with the file
    // it began on, even when a finish renames a new copy over the name between two calls.
    auto fd = open_for_reading(target_of(*access, file_path), offset);
    if (!fd) return std::unexpected(fmt::format("Failed to open {}: {}", file_path, fd.error()));
    auto bytes = read_range(fd->get(), file_path, offset, len);
    // Passed on unchanged, since read_range already names the file in its message.
    if (!bytes) return std::unexpected(bytes.error());
    return ipc::RawBytes{std::move(*bytes)};
}

std::expected<std::string, std::string> text_file(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    // Checked and read on the one descriptor: what was measured is what is read.
    auto fd = open_for_reading(target_of(*access, file_path));
    if (!fd) return std::unexpected(fmt::format("Failed to read file metadata: {}", fd.error()));
    auto info = core::io::info(fd->get());
    if (!info) return std::unexpected(fmt::format("Failed to read file metadata: {}", core::errno_text(info.error())));
    if (info->kind != core::io::Kind::regular) return std::unexpected(std::string(kNotAFile));
    // A file of exactly kTextFileLimit bytes is accepted. read_whole applies the same limit again,
    // for a file that grows after this measurement.
    if (info->size > kTextFileLimit) return std::unexpected(std::string(kTextTooLarge));
    auto bytes = read_whole(fd->get(), kTextFileLimit);
    if (!bytes)
        return std::unexpected(fmt::format("Failed to read text file at {}: {}",
                                           core::unicode::lossy_utf8(file_path), bytes.error()));
    // The conversion builds a second copy while the bytes are still held, so memory can run out
    // here even though the read succeeded.
    try {
        return core::unicode::lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("Failed to read text file at {}: {}", core::unicode::lossy_utf8(file_path),
                                           kOutOfMemory));
    }
}

// Takes no path grants: the file must lie within the output root. Without a path from the caller,
// the state's current capture is read.
std::expected<ipc::RawBytes, std::string> recording_file(LiveRecording& state,
                                                         const std::optional<std::string>& file_path) {
    auto running = state.running();
    if (!running) return std::unexpected(running.error());
    // Refuses whichever file was named, not just the one being written, as long as a recording
    // runs.
    if (*running) return std::unexpected(std::string(kStillRecording));
    auto root = state.root();
    if (!root) return std::unexpected(root.error());
    std::optional<std::string> file = file_path;
    if (!file) {
        auto stored = state.capture();  // a poisoned slot counts as empty
        if (stored && *stored) file = **stored;
    }
    if (!file) return std::unexpected(std::string(kNoRecordedFile));
    std::error_code ec;
    // Resolving links first means the containment test judges where the file really lies. A
    // missing file already fails here.
    const fs::path canonical = fs::canonical(fs::path(*file), ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve recorded file at {}: {}", *file, ec.message()));
    // The root needs the same treatment: if it were reached through a link, its plain spelling
    // would not match the resolved file.
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve output directory: {}", ec.message()));
    if (!lies_within(canonical, root_canonical)) return std::unexpected(std::string(kOutsideForReading));
    auto bytes = read_whole(canonical.string(), kMaxWholeRead);
    if (!bytes)
        return std::unexpected(fmt::format("Failed to read recorded file at {}: {}",
                                           core::unicode::path_text_lossy(canonical), bytes.error()));
    return ipc::RawBytes{std::move(*bytes)};
}

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
constexpr std::string_view kUndecodableName =
    "its name is not valid UTF-8, so it cannot be named through this command";

// A missing name with a replacement character may stand for an entry whose real name is not valid
// UTF-8 (the listing showed it lossily): deleting "nothing" then would wrongly answer ok.
bool names_undecodable_entry(const fs::path& target) {
    const std::string name = target.filename().string();
    // Ordinary names leave here, so the folder is scanned only for the rare name that could be a
    // lossy one.
    if (name.find(kReplacementChar) == std::string::npos) return false;
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path().filename();
        // Both conditions matter. An entry whose real name contains U+FFFD decodes properly and is
        // no match; one with a stray byte 0xFF has no exact text, yet its lossy form can equal the
        // requested name.
        if (!core::unicode::path_text(entry) && core::unicode::path_text_lossy(entry) == name) return true;
    }
    return false;
}

// Deletes one regular file (never a folder, FIFO or device); a missing file counts as deleted. No
// link on the way to its folder is followed, so a folder swapped for a link since the path was
// checked deletes nothing elsewhere.
std::expected<void, std::string> unlink_file(const std::string& target) {
    auto removed = core::io::remove_file_no_links(target);
    if (removed) return {};
    switch (removed.error()) {
        case ENOENT:
            // Only asked once the unlink found nothing, so a file whose name truly holds a
            // replacement character has been deleted by then.
            if (names_undecodable_entry(fs::path(target))) return std::unexpected(std::string(kUndecodableName));
            return {};
        case EINVAL: return std::unexpected(std::string(kNotRegular));
        default: return std::unexpected(open_error_text(removed.error()));
    }
}

}  // namespace

// Asks the path rule for deleting, not reading, so leave to read a file is not taken as leave to
// remove it. Deleting the same file twice succeeds both times.
std::expected<void, std::string> remove_file(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path) {
    auto access = check_path_access(state, grants, file_path, Access::deleting);
    if (!access) return std::unexpected(access.error());
    auto done = unlink_file(target_of(*access, file_path));
    if (!done) return std::unexpected(fmt::format("Failed to delete {}: {}", file_path, done.error()));
    return {};
}

// Deletes within the output root only, without consulting path grants. A root that cannot be
// resolved is an error, because nothing could then be compared against it.
std::expected<void, std::string> remove_recording_file(LiveRecording& state, const std::string& file_path) {
    auto root = state.root();
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve output directory: {}", ec.message()));
    const fs::path canonical = fs::canonical(fs::path(file_path), ec);
    // A file already gone cannot be resolved, so it is answered here as deleted, unless a listed
    // entry with an undecodable name stands behind it.
    if (ec) {
        if (names_undecodable_entry(fs::path(file_path)))
            return std::unexpected(fmt::format("Failed to delete {}: {}", file_path, kUndecodableName));
        return {};
    }
    // A link inside the root is judged by its target, and the target is also what gets unlinked
    // below; one pointing outside is refused.
    if (!lies_within(canonical, root_canonical)) return std::unexpected(std::string(kOutsideForDeleting));
    auto done = unlink_file(canonical.string());
    if (!done)
        return std::unexpected(
            fmt::format("Failed to delete {}: {}", core::unicode::path_text_lossy(canonical), done.error()));
    return {};
}

std::expected<ipc::RawBytes, std::string> read_file_bytes(ipc::App& app, std::string file_path) {
    return file_bytes(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
}
std::expected<ipc::RawBytes, std::string> read_file_range(ipc::App& app, std::string file_path, std::uint64_t offset,
                                                          std::uint32_t len) {
    return file_range(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path, offset, len);
}
std::expected<std::string, std::string> read_text_file(ipc::App& app, std::string file_path) {
    return text_file(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
}
// Passes no grants, unlike the general read commands: files the user picked elsewhere are not
// reachable through it.
std::expected<ipc::RawBytes, std::string> read_recording_file(ipc::App& app, std::optional<std::string> file_path) {
    return recording_file(app.state<LiveRecording>(), file_path);
}
std::expected<void, std::string> delete_file(ipc::App& app, std::string file_path) {
    return remove_file(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
}
std::expected<void, std::string> delete_recording_file(ipc::App& app, std::string file_path) {
    return remove_recording_file(app.state<LiveRecording>(), file_path);
}

}  // namespace lorvek::commands::record
