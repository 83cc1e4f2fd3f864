// Finding the processes of a program a test started, from /proc.
#pragma once

#include "support/sessions.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace lorvek::testing {

// The pid of the running `exe` whose HOME is `home` (each test gives its program a private home), or -1.
inline pid_t program_pid(const std::filesystem::path& exe, const std::string& home) {
    namespace fs = std::filesystem;
    const std::string want = fs::canonical(exe).string();
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(e.path() / "exe", link_ec).string() != want) continue;
        if (read_file_or_empty((e.path() / "environ").string()).find("HOME=" + home + '\0') != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// The direct children of `pid`, over all its threads.
inline std::vector<pid_t> children_of(pid_t pid) {
    namespace fs = std::filesystem;
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_file_or_empty((t.path() / "children").string()));
        for (pid_t c; in >> c;) out.push_back(c);
    }
    return out;
}

// `root` and every process below it (for the program: WebKit's web and network processes and their helpers).
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t c : children_of(out[i]))
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The process's resident memory in bytes (VmRSS), or 0 when it is gone.
inline std::uint64_t resident_bytes(pid_t pid) {
    std::istringstream in(read_file_or_empty("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace lorvek::testing
