/*
 * Appends one line per event to a timeline log on disk. append_timeline_event does the work: it
 * finds the path, builds the whole line, creates the folder, and only then takes a process-wide
 * mutex to rotate a full log and append. log_timeline_event feeds it the page's events, with a
 * default JSON value where no detail came. Failures end in a silent return, so callers learn
 * nothing of a dropped line.
 */
#include "commands/record/timeline.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/time_text.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

std::optional<fs::path> timeline_log_path() {
    // A variable set to nothing still wins here: the path is then empty, and append_timeline_event
    // writes no log.
    if (const char* env = std::getenv("LORVEK_TIMELINE_LOG"); env && core::unicode::is_valid_utf8(env))
        return fs::path(env);
    auto base = platform::roaming_app_data();
    if (!base) return std::nullopt;
    return *base / "lorvek" / "recording-timeline.log";
}

std::string escape_event_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Read as unsigned, so bytes of multi-byte UTF-8 compare above 0x7f and pass unchanged. "a b%"
    // becomes "a%20b%25".
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7f || c == '%') out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string timeline_line(std::string_view time_text, std::string_view event, const core::json::Value& detail) {
    // nlohmann::json keeps object keys sorted, which is the order the log promises.
    const nlohmann::json sorted = detail;
    // Text that is not valid UTF-8 is written with replacement characters; the default handler
    // would throw and lose the line.
    const std::string compact = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("{} {} {}", time_text, escape_event_name(event), compact);
}

namespace {

// Keeps one appender's rotation from moving a log that another has just started over the rotated file.
std::mutex& append_mutex() {
    static std::mutex m;
    return m;
}

fs::path rotated_path(const fs::path& log) {
    fs::path rotated = log;
    rotated.replace_extension("log.1");
    return rotated;
}

}  // namespace

void append_timeline_event(std::string_view event, const core::json::Value& detail) {
    try {
        auto path = timeline_log_path();
        if (!path || path->empty()) return;
        const std::string line =
            timeline_line(core::time_text::utc_seconds_z_text(std::chrono::system_clock::now()), event, detail) + "\n";
        std::error_code ec;
        if (path->has_parent_path()) {
            fs::create_directories(path->parent_path(), ec);
            if (ec) return;
        }
        std::lock_guard lock(append_mutex());
        const auto size = fs::file_size(*path, ec);
        // A missing log sets ec and skips rotation. The size is taken before the append, so a log
        // of 524287 bytes still gets one more line.
        if (!ec && size >= kTimelineRotateBytes) {
            const fs::path rotated = rotated_path(*path);
            fs::remove(rotated, ec);
            fs::rename(*path, rotated, ec);
        }
        const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // The log must never disturb a recording.
    }
}

void log_timeline_event(app::App&, std::string event, std::optional<core::json::Value> detail) {
    append_timeline_event(event, detail ? *detail : core::json::Value());
}

}  // namespace lorvek::commands::record
