// /proc: the executable is the target of /proc/<pid>/exe. When that cannot be read, or when the
// process is a Windows program run by Wine or Proton (whose exe link names the loader), the
// program is taken from argv[0] instead, so the game is found by its ".exe" name.
#include "platform/process_list.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ascii.hpp"

namespace lorvek::platform {
namespace fs = std::filesystem;
namespace {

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

// The process's WINEPREFIX, else Wine's default prefix in the home folder.
std::optional<fs::path> wine_prefix(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "environ", std::ios::binary);
    std::string var;
    std::optional<std::string> home;
    while (std::getline(in, var, '\0')) {
        if (var.starts_with("WINEPREFIX=") && var.size() > 11) return fs::path(var.substr(11));
        if (var.starts_with("HOME=")) home = var.substr(5);
    }
    if (home && !home->empty()) return fs::path(*home) / ".wine";
    return std::nullopt;
}

// argv[0] of a Windows program as a path. A drive path ("C:\Games\x.exe") is looked up through
// the prefix's drive links, so it can be compared with the file the user picked; when that fails
// it keeps its components with "/" between them, so its file name is still the program's name.
fs::path argv0_path(std::string argv0, const fs::path& proc_dir) {
    for (char& c : argv0)
        if (c == '\\') c = '/';
    if (argv0.size() > 3 && std::isalpha(static_cast<unsigned char>(argv0[0])) && argv0[1] == ':' && argv0[2] == '/') {
        if (auto prefix = wine_prefix(proc_dir)) {
            std::string drive = {core::ascii::to_lower(argv0[0]), ':'};
            std::error_code ec;
            fs::path unix_path = fs::canonical(*prefix / "dosdevices" / drive / argv0.substr(3), ec);
            if (!ec) return unix_path;
        }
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
        bool windows_program = core::ascii::iends_with(base_name(argv0), ".exe") &&
                               (link_ec || !core::ascii::iends_with(exe.filename().native(), ".exe"));
        if (windows_program) entry.executable = argv0_path(argv0, it->path());
        else if (!link_ec) entry.executable = exe;
        else if (!argv0.empty()) entry.executable = fs::path(std::string(base_name(argv0)));
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace lorvek::platform
