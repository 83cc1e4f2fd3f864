#include "commands/recordings/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/file_io.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

std::optional<fs::path> timeline_log_path() {
    if (const char* env = std::getenv("LORVEK_TIMELINE_LOG"); env && core::unicode::is_valid_utf8(env))
        return fs::path(env);
    auto base = platform::roaming_app_data();
    if (!base) return std::nullopt;
    return *base / "lorvek" / "recording-timeline.log";
}

std::string escape_event_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7f || c == '%') out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string timeline_line(std::string_view time_text, std::string_view event, const core::json::Value& detail) {
    // nlohmann::json keeps object keys sorted, which is the order the log promises.
    const nlohmann::json sorted = detail;
    const std::string compact = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("{} {} {}", time_text, escape_event_name(event), compact);
}

namespace {

fs::path rotated_path(const fs::path& log) {
    fs::path rotated = log;
    rotated.replace_extension("log.1");
    return rotated;
}

}  // namespace

namespace {

// Cuts at a character boundary, so the kept part stays valid UTF-8.
std::string_view utf8_head(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// True when the page may log now; `dropped` gets the events refused since the last one taken.
bool take_page_slot(TimelinePageRate& r, std::uint64_t& dropped) {
    std::lock_guard lock(r.mutex);
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - r.last).count();
    r.last = now;
    r.tokens = std::min(static_cast<double>(kTimelinePageBurst), r.tokens + elapsed * kTimelinePagePerSecond);
    if (r.tokens < 1.0) {
        ++r.dropped;
        return false;
    }
    r.tokens -= 1.0;
    dropped = std::exchange(r.dropped, 0);
    return true;
}

void append_lines(const std::string& text) {
    auto path = timeline_log_path();
    if (!path || path->empty()) return;
    std::error_code ec;
    if (path->has_parent_path()) {
        fs::create_directories(path->parent_path(), ec);
        if (ec) return;
    }
    // The log is locked (flock) while it is checked and set aside, so one appender's rotation never
    // moves a log another has just started, whichever App or process appends.
    auto fd = core::io::open(*path, {.access = core::io::Access::append, .permissions = 0600});
    while (fd) {  // another turn only when another appender has just set the log aside
        if (!core::io::lock(fd->get(), core::io::Lock::exclusive, true)) break;
        const auto held = core::io::info(fd->get());
        const auto named = core::io::info(*path, false);
        if (!held || (named && held->device == named->device && held->inode == named->inode)) break;
        // Set aside while this one waited: the lock is on the old log.
        fd = core::io::open(*path, {.access = core::io::Access::append, .permissions = 0600});
    }
    if (!fd) return;
    // Set aside once it has reached the bound: it grows by at most one line past it.
    if (const auto held = core::io::info(fd->get()); held && held->size >= kTimelineRotateBytes) {
        const fs::path rotated = rotated_path(*path);
        fs::remove(rotated, ec);
        fs::rename(*path, rotated, ec);
        fd = core::io::open(*path, {.access = core::io::Access::append, .permissions = 0600});
        if (!fd) return;
    }
    // A log made by an older version was readable by everyone.
    (void)core::io::set_permissions(fd->get(), 0600);
    // One write, so lines appended at the same time by another process never interleave.
    (void)core::io::write_some(fd->get(), text);
}

}  // namespace

std::string bounded_timeline_line(std::string_view time_text, std::string_view event, const core::json::Value& detail) {
    std::string line = timeline_line(time_text, utf8_head(event, kTimelineEventNameBytes), detail);
    if (line.size() <= kTimelineLineBytes && event.size() <= kTimelineEventNameBytes) return line;
    const nlohmann::json sorted = detail;
    const std::string compact = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    core::json::Value note = core::json::Value::object();
    note["cut"] = {{"event_bytes", event.size()}, {"detail_bytes", compact.size()}};
    note["head"] = std::string(utf8_head(compact, kTimelineLineBytes / 2));
    return timeline_line(time_text, utf8_head(event, kTimelineEventNameBytes), note);
}

void append_timeline_event(std::string_view event, const core::json::Value& detail) {
    try {
        append_lines(bounded_timeline_line(core::time_text::utc_seconds_z_text(std::chrono::system_clock::now()), event,
                                           detail) +
                     "\n");
    } catch (...) {
        // The log must never disturb a recording.
    }
}

void log_timeline_event(ipc::App& app, std::string event, std::optional<core::json::Value> detail) {
    try {
        std::uint64_t dropped = 0;
        if (!take_page_slot(app.state<TimelinePageRate>(), dropped)) return;
        const std::string now = core::time_text::utc_seconds_z_text(std::chrono::system_clock::now());
        std::string text;
        if (dropped > 0) text = timeline_line(now, kTimelineDroppedEvent, core::json::Value{{"count", dropped}}) + "\n";
        text += bounded_timeline_line(now, event, detail ? *detail : core::json::Value()) + "\n";
        append_lines(text);
    } catch (...) {
    }
}

}  // namespace lorvek::commands::record
