/*
 * Builds an output file under a hidden name beside its target and gives it the target's name only
 * when place is called. create opens the folder and keeps it open, and the later renames and
 * removals go through that descriptor, so they stay in the same folder even if its path changes.
 * An output that was never placed is removed by the destructor.
 */
#include "core/pending_output.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace lorvek::core::io {
namespace {

// An inode number is unique only within its device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<PendingOutput> PendingOutput::create(const std::filesystem::path& target, std::string_view tag,
                                            unsigned permissions) {
    if (!target.has_filename()) return std::unexpected(EINVAL);
    PendingOutput out;
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // No link anywhere on the way (ELOOP): a folder swapped for a link cannot carry the output away.
    auto dir_fd = open(folder, {.access = Access::directory, .no_links = true});
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const int dir = dir_fd->get();
    out.dir_ = std::move(*dir_fd);
    out.name_ = target.filename().string();
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = random_hex(12);
        if (!suffix) return std::unexpected(suffix.error());
        out.temp_ = fmt::format(".{}.{}-{}.part", out.name_, tag, *suffix);
        int fd;
        do fd = ::openat(dir, out.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(permissions));
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.file_.reset(fd);
            return out;
        }
        // Only a taken name is worth another random suffix; other errors end the attempts.
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

PendingOutput::~PendingOutput() {
    if (placed_ || !dir_ || !file_) return;
    // Only while the hidden name still holds this file: what someone put there instead stays.
    struct stat mine{}, there{};
    if (::fstat(file_.get(), &mine) == 0 && ::fstatat(dir_.get(), temp_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(mine, there))
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

// Leads to the open file itself, whatever its name is by now, while this object holds the
// descriptor.
std::string PendingOutput::writer_path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), file_.get()); }

Result<void> PendingOutput::place(bool replace) {
    struct stat mine{}, there{};
    if (::fstat(file_.get(), &mine) != 0) return std::unexpected(errno);
    // ESTALE means that the hidden name is gone or holds another file, which must not be placed.
    if (::fstatat(dir_.get(), temp_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(mine, there))
        return std::unexpected(ESTALE);
    int rc = ::renameat2(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str(), replace ? 0u : RENAME_NOREPLACE);
    if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a hard link fails just the same on a taken name.
        rc = ::linkat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str(), 0);
        // After the link the file has both names, so the hidden one goes.
        if (rc == 0) ::unlinkat(dir_.get(), temp_.c_str(), 0);
    }
    if (rc != 0) return std::unexpected(errno);
    placed_ = true;
    return {};
}

// Removes whatever holds the target name, placed by this object or not; a folder is refused.
Result<void> PendingOutput::remove_target() {
    if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace lorvek::core::io
