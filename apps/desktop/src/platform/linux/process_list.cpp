// /proc: the executable is the target of /proc/<pid>/exe. When that cannot be read, or when the
// process is a Windows program run by Wine or Proton (whose exe link names the loader), the
// program is taken from argv[0] instead, so the game is found by its ".exe" name.
#include "platform/process_list.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace lorvek::platform {
namespace fs = std::filesystem;
namespace {

bool ends_with_exe(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 'x' &&
           std::tolower(static_cast<unsigned char>(tail[3])) == 'e';
}

std::string read_argv0(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    return argv0;
}

// The base name of a Unix or Windows path.
std::string_view base_name(std::string_view path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// argv[0] as a path: a Windows path ("C:\Games\x.exe") keeps its components with "/" between them
// so that its file name is the program's name.
fs::path argv0_path(std::string argv0) {
    if (argv0.find('\\') != std::string::npos) {
        for (char& c : argv0)
            if (c == '\\') c = '/';
    }
    return fs::path(argv0);
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessEntry entry;
        try {
            entry.pid = static_cast<std::uint32_t>(std::stoul(name));
        } catch (...) {
            continue;
        }
        std::error_code link_ec;
        fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        std::string argv0 = read_argv0(it->path());
        if (!link_ec) {
            std::string target = exe.native();
            // A program replaced on disk while running still names its old file.
            constexpr std::string_view deleted = " (deleted)";
            if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
            exe = target;
        }
        bool windows_program = ends_with_exe(base_name(argv0)) &&
                               (link_ec || !ends_with_exe(exe.filename().native()));
        if (windows_program) entry.executable = argv0_path(argv0);
        else if (!link_ec) entry.executable = exe;
        else if (!argv0.empty()) entry.executable = fs::path(std::string(base_name(argv0)));
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace lorvek::platform
