/*
 * Resolves the per-user folders from the environment, with defaults below the home folder. The
 * folder functions except videos_dir rest on one lookup that takes an absolute XDG variable or
 * else a path under home; videos_dir first reads a file in the configuration folder. Nothing is
 * cached, so each call sees the current environment, and nothing is created. A missing home gives
 * nullopt only where the default is needed.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace lorvek::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 without finding an entry, so `found` is tested as well.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid by
// the XDG rules), else the home-relative default.
std::optional<fs::path> xdg_base(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

// Reads XDG_VIDEOS_DIR="$HOME/…" or "/abs/…" from user-dirs.dirs.
std::optional<fs::path> videos_from_user_dirs() {
    auto config = roaming_app_data();
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> result;
    while (std::getline(in, line)) {
        const std::string_view prefix = "XDG_VIDEOS_DIR=\"";
        // The prefix itself ends in a quote, so a line with nothing after it would pass the last
        // test; the size check rejects it before the length below would wrap.
        if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME")) {
            auto home = home_dir();
            if (!home) continue;
            // Leading slashes must go, because joining an absolute path would replace the home
            // folder: "$HOME/Films" becomes "Films" and then home / "Films".
            std::string rest = value.substr(5);
            while (rest.starts_with('/')) rest.erase(0, 1);
            result = rest.empty() ? *home : *home / rest;
        } else if (value.starts_with('/')) {
            result = fs::path(value);
        }
    }
    // The last usable line wins, as each one overwrites the result.
    return result;
}

}  // namespace

std::optional<fs::path> roaming_app_data() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> videos_dir() {
    if (auto v = videos_from_user_dirs()) return v;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Videos";
}

std::optional<fs::path> app_config_dir() {
    auto base = roaming_app_data();
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

std::optional<fs::path> log_dir() {
    auto base = xdg_base("XDG_STATE_HOME", ".local/state");
    if (!base) return std::nullopt;
    return *base / kAppIdentifier / "logs";
}

std::optional<fs::path> web_data_dir() {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

}  // namespace lorvek::platform
