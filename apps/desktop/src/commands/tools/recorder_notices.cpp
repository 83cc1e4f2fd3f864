#include "commands/tools/recorder_notices.hpp"

namespace lorvek::commands::tools {

void push_recorder_notice(NoticeRing& ring, std::string line) {
    (void)ring.with([&](std::deque<std::string>& lines) {
        if (lines.size() >= kNoticeRingLines) lines.pop_front();
        lines.push_back(std::move(line));
    });
}

}  // namespace lorvek::commands::tools
