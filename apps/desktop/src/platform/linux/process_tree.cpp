// /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold blanks and parentheses,
// so the fields are read after the last ')'.
#include "platform/process_tree.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace lorvek::platform {
namespace {

struct StatFields {
    char state = '?';
    std::uint32_t ppid = 0;
};

std::optional<StatFields> read_stat(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    StatFields f;
    long long ppid = 0;
    if (!(rest >> f.state >> ppid) || ppid < 0) return std::nullopt;
    f.ppid = static_cast<std::uint32_t>(ppid);
    return f;
}

}  // namespace

std::optional<std::uint32_t> parent_process(std::uint32_t pid) {
    auto f = read_stat(pid);
    if (!f || f->ppid == 0) return std::nullopt;
    return f->ppid;
}

bool process_running(std::uint32_t pid) {
    auto f = read_stat(pid);
    return f && f->state != 'Z' && f->state != 'X';
}

}  // namespace lorvek::platform
