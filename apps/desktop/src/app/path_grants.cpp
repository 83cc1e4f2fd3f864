#include "app/path_grants.hpp"

#include <mutex>
#include <set>
#include <system_error>

namespace lorvek::app {
namespace {

struct PathGrants {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

PathGrants& grants() {
    static PathGrants g;
    return g;
}

}  // namespace

void grant_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return;
    std::lock_guard lock(grants().mutex);
    grants().paths.insert(std::move(canonical));
}

bool is_path_granted(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return false;
    std::lock_guard lock(grants().mutex);
    return grants().paths.contains(canonical);
}

}  // namespace lorvek::app
