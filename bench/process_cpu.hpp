// CPU time of a process the bench started (ffmpeg, a reference pipeline), read from /proc.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace lorvek::bench {

// CPU seconds a live process has used so far, all its threads together; -1 once it is gone.
inline double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(text.substr(name_end + 1));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;  // state .. cmajflt
    long long user = 0, sys = 0;
    if (!(fields >> user >> sys)) return -1;
    return static_cast<double>(user + sys) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace lorvek::bench
