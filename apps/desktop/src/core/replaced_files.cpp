#include "core/replaced_files.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace lorvek::core::replaced_files {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
};

struct Name {
    std::optional<Identity> last_read;  // the file readers last opened under this name
    Clock::time_point last_read_at{};
    UniqueFd kept;  // the replaced file, while readers may still go on in it
    Clock::time_point kept_used_at{};
};

struct Registry {
    std::mutex mutex;
    std::map<fs::path, Name> names;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<Identity> identity_of(int fd) {
    auto info = io::info(fd);
    if (!info) return std::nullopt;
    return Identity{info->device, info->inode};
}

// Names nobody has read for a while are forgotten, and with them their kept files.
void prune(Registry& r, Clock::time_point now) {
    for (auto it = r.names.begin(); it != r.names.end();) {
        Name& n = it->second;
        if (n.kept && now - n.kept_used_at > kKeptFor) n.kept.reset();
        const bool read_lately = n.last_read && now - n.last_read_at <= kKeptFor;
        if (!n.kept && !read_lately) it = r.names.erase(it);
        else ++it;
    }
}

// One key for one file, however the caller spelled its path.
fs::path key_of(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : key;
}

std::size_t kept_count(const Registry& r) {
    std::size_t count = 0;
    for (const auto& [_, n] : r.names) count += n.kept ? 1 : 0;
    return count;
}

// The registry locked and pruned, and what it knows of `key` (none: end()).
struct Looked {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock{r.mutex};
    Clock::time_point now = Clock::now();
    std::map<fs::path, Name>::iterator it;
    explicit Looked(const fs::path& key) {
        prune(r, now);
        it = r.names.find(key);
    }
};

}  // namespace

io::Result<UniqueFd> open_for_read(const fs::path& path, std::uint64_t offset, io::OpenOptions options) {
    options.access = io::Access::read;
    options.no_links = true;
    const fs::path key = key_of(path);
    Registry& r = registry();
    const auto now = Clock::now();
    {
        Looked looked(key);
        auto it = looked.it;
        if (it != r.names.end() && it->second.kept) {
            if (offset > 0) {
                it->second.kept_used_at = now;
                return io::duplicate(it->second.kept.get());
            }
            it->second.kept.reset();  // a new reader starts: the new file from its start
        }
    }
    auto fd = io::open(path, options);
    if (!fd) return fd;
    if (auto id = identity_of(fd->get())) {
        std::lock_guard lock(r.mutex);
        Name& n = r.names[key];
        n.last_read = *id;
        n.last_read_at = now;
    }
    return fd;
}

void replaced(const fs::path& path, UniqueFd old) {
    const auto id = identity_of(old.get());
    if (!id) return;
    Looked looked(key_of(path));
    Registry& r = looked.r;
    const auto now = looked.now;
    auto it = looked.it;
    if (it == r.names.end() || it->second.last_read != *id) return;  // nobody was reading it
    if (!it->second.kept && kept_count(r) >= kKeptAtMost) {
        // The longest unused one makes room.
        Name* oldest = nullptr;
        for (auto& [_, n] : r.names)
            if (n.kept && (!oldest || n.kept_used_at < oldest->kept_used_at)) oldest = &n;
        if (oldest) oldest->kept.reset();
    }
    it->second.kept = std::move(old);
    it->second.kept_used_at = now;
}

}  // namespace lorvek::core::replaced_files
