/*
 * Measures how near the process is to its soft limit on open descriptors and recognises the two
 * errors that mean the process or the system has run out. A count that cannot be read is taken as
 * no room left.
 */
#include "core/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "core/errno_text.hpp"

namespace lorvek::core::descriptors {

std::size_t limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<std::size_t>(l.rlim_cur);
}

// A quarter of the limit, kept within 64 and 1024: 1024 gives 256, 100 gives 64, 8192 gives 1024.
std::size_t listener_share() { return std::clamp<std::size_t>(limit() / 4, 64, 1024); }

std::optional<std::size_t> open_count() {
    // opendir itself takes a descriptor: with none left the count cannot be read.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::size_t n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // less the directory's own
}

bool have_free(std::size_t needed) {
    const auto open = open_count();
    if (!open) return false;
    return *open + needed <= limit();
}

bool is_exhaustion(int err) { return err == EMFILE || err == ENFILE; }

bool is_exhaustion_text(std::string_view error) {
    return error == errno_text(EMFILE) || error == errno_text(ENFILE);
}

}  // namespace lorvek::core::descriptors
