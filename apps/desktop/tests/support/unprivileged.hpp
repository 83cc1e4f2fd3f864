// Runs a check without root's rights, so permission cases mean the same when the tests run as root
// (as CI does): file modes are not enforced for root.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace lorvek::testing {

// The uid and gid the check runs as when the test runs as root ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `check` in a forked child that, when this process is root, first drops to kUnprivilegedId
// (groups, gid, uid, in that order, so it cannot get root back). The check returns "" when it holds,
// else what went wrong; the result is that text, or why the child could not run it. Files the
// check touches must be reachable by that user.
inline std::string run_unprivileged(const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                                 ::setuid(kUnprivilegedId) != 0)) {
            result = std::string("could not drop root's rights: ") + std::strerror(errno);
        } else if (::geteuid() == 0 || ::setuid(0) == 0) {
            result = "still able to act as root";
        } else {
            try {
                result = check();
            } catch (const std::exception& e) {
                result = std::string("threw: ") + e.what();
            }
        }
        const char* p = result.data();
        std::size_t left = result.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged check ended abnormally: " + out;
    return out;
}

}  // namespace lorvek::testing
