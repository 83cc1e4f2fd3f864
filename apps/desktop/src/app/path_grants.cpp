#include "app/path_grants.hpp"

#include <mutex>
#include <set>
#include <system_error>

namespace lorvek::app {

namespace {

struct Grants {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

Grants& grants() {
    static Grants g;
    return g;
}

}  // namespace

void grant_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return;
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    g.paths.insert(std::move(canonical));
}

bool is_granted(const std::filesystem::path& canonical) {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    return g.paths.contains(canonical);
}

}  // namespace lorvek::app
