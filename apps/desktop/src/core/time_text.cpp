#include "core/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace lorvek::core::time_text {
namespace {

struct Split {
    std::tm utc{};
    std::int64_t nanos = 0;
};

Split split_utc(SystemTime t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    const auto secs = floor<seconds>(ns);
    Split out;
    out.nanos = (ns - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    gmtime_r(&tt, &out.utc);
    return out;
}

std::string date_time(const std::tm& tm) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string utc_rfc3339_text(SystemTime t) {
    const auto s = split_utc(t);
    std::string text = date_time(s.utc);
    if (s.nanos == 0) {
    } else if (s.nanos % 1'000'000 == 0) {
        text += fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", s.nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", s.nanos);
    }
    return text + "+00:00";
}

std::string utc_seconds_z_text(SystemTime t) { return date_time(split_utc(t).utc) + "Z"; }

std::string local_strftime(SystemTime t, const char* pattern) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    // strftime gives 0 both for "too small" and for an empty result; grow a few times, then stop.
    for (size_t size = 64; size <= 64 * 1024; size *= 4) {
        std::string buf(size, '\0');
        const size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
        if (n > 0 || pattern[0] == '\0') {
            buf.resize(n);
            return buf;
        }
    }
    return {};
}

std::uint64_t epoch_ms(SystemTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t epoch_seconds(SystemTime t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace lorvek::core::time_text
