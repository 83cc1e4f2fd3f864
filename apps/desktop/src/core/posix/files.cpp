/*
 * Reads whole files within a size limit, replaces files as one step, and moves unreadable ones out
 * of the way, with failures as text. A replacement is written under a hidden name in the target's
 * own folder and renamed over it only once it is complete, so a reader sees the old content or the
 * new, never a mixture. Keeping aside is a rename too, so the bytes themselves are not touched.
 */
#include "core/files.hpp"

#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include <cerrno>
#include <chrono>
#include <system_error>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace lorvek::core::files {

namespace fs = std::filesystem;

// The header keeps permission bits as unsigned so that it needs no system header.
static_assert(std::is_same_v<mode_t, unsigned>);

namespace {

constexpr std::string_view kNotARegularFile = "not a regular file";
constexpr std::string_view kFileTooLarge = "the file is too large";

}  // namespace

std::expected<std::string, std::string> read_all(const fs::path& path, ReadOptions options) {
    // Non-blocking, so that a FIFO planted at the name cannot hold the open.
    auto opened = io::open(path, {.access = io::Access::read, .nonblocking = true, .no_links = options.no_links});
    if (!opened) return std::unexpected(errno_text(opened.error()));
    const int fd = opened->get();
    // Asked of the descriptor, not the path, so kind and size belong to the very file being read.
    auto st = io::info(fd);
    if (!st) return std::unexpected(errno_text(st.error()));
    if (st->kind != io::Kind::regular) return std::unexpected(std::string(kNotARegularFile));
    if (st->size > options.limit) return std::unexpected(std::string(kFileTooLarge));
    std::string out;
    out.reserve(static_cast<std::size_t>(st->size));
    char buf[65536];
    for (;;) {
        auto n = io::read(fd, buf);
        if (!n) return std::unexpected(errno_text(n.error()));
        if (*n == 0) break;
        // The file may grow while it is read.
        if (out.size() + *n > options.limit) return std::unexpected(std::string(kFileTooLarge));
        out.append(buf, *n);
    }
    return out;
}

std::expected<void, std::string> write_replace(const fs::path& path, std::string_view content, unsigned mode) {
    // A name nobody can guess: a link planted at a predictable one would deny the write.
    auto suffix = io::random_hex(12);
    if (!suffix) return std::unexpected(errno_text(suffix.error()));
    const fs::path temp = path.parent_path() / fmt::format(".{}.tmp-{}", path.filename().string(), *suffix);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    };
    // The creation mask may have narrowed the mode at the open: 0644 under a mask of 077 gives
    // 0600 until this sets it.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    // The content has to reach the disk before the name does, or a crash could leave the name on
    // an incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    // fail cannot be used from here on: the descriptor is gone even when close reports an error.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    }
    return {};
}

std::expected<fs::path, std::string> keep_aside(const fs::path& path) {
    const auto stamp = time_text::local_strftime(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    for (int n = 1; n < 1000; ++n) {
        fs::path target = path;
        // Repeats within the same second get a number: the bare stamp first, then -2 up to -999.
        target += n == 1 ? fmt::format(".unreadable-{}", stamp) : fmt::format(".unreadable-{}-{}", stamp, n);
        std::error_code ec;
        // symlink_status does not follow links, so a link to nothing still counts as a taken name.
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
        return target;
    }
    return std::unexpected(errno_text(EEXIST));
}

// problem returns the reason a file cannot be used, or nothing if it can. A missing path counts as
// success without asking it, and so does anything but a regular file.
std::expected<void, std::string> keep_aside_if_unreadable(
    const fs::path& path, const std::function<std::optional<std::string>(const fs::path&)>& problem,
    std::string_view log_target) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    const auto why = problem(path);
    if (!why) return {};
    auto aside = keep_aside(path);
    if (!aside) return std::unexpected("the unreadable file could not be kept aside: " + aside.error());
    log::target(log_target)->warn("{} could not be read ({}); it was kept as {}", unicode::path_text_lossy(path.filename()),
                                  *why, unicode::path_text_lossy(*aside));
    return {};
}

}  // namespace lorvek::core::files
