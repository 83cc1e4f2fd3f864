/*
 * Writes one prefixed line to standard error, carrying on after partial writes.
 */
#include "diag.hpp"

#include <cerrno>
#include <unistd.h>

namespace lorvek::overlay {

void diag(const std::string& text) {
    std::string line = kDiagLead + text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        // A signal interrupted the write before any byte went out; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace lorvek::overlay
