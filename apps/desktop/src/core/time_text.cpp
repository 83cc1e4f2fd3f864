/*
 * Writes system-clock instants as UTC text, local text or epoch counts, and reads RFC 3339 text
 * back. The UTC writers share date_time, which takes an instant already floored to its second. The
 * parser reads fixed columns through digits, then an optional fraction, then the zone, and accepts
 * only when the whole text is used up.
 */
#include "core/time_text.hpp"

#include <ctime>
#include <string_view>

#include <fmt/chrono.h>

namespace lorvek::core::time_text {
namespace {

// The date and time of the whole second at or below `t`, in UTC: "2024-05-01T18:03:07".
std::string date_time(std::chrono::sys_seconds t) { return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(t)); }

// The number in s[at, at + n), all digits, or -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        // A range running past the end gives -1 too, so callers need no length check of their own.
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::string utc_rfc3339_text(SystemTime t) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(t);
    // Flooring keeps this from 0 to 999,999,999 even before 1970: a quarter second before the
    // epoch becomes second -1 plus 750,000,000 ns, written 23:59:59.750.
    const auto nanos = duration_cast<nanoseconds>(t - whole).count();
    std::string text = date_time(whole);
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

std::string utc_seconds_z_text(SystemTime t) { return date_time(std::chrono::floor<std::chrono::seconds>(t)) + "Z"; }

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    // The shortest form is 19 characters of date and time plus "Z"; this also makes the separator
    // columns below valid to index.
    if (s.size() < 20) return std::nullopt;
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    // Second 60 is let through for leap seconds, and the sum further down carries it over:
    // 23:59:60 becomes 00:00:00 of the next day.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are consumed but dropped, so the fraction is cut, not
            // rounded.
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::nullopt;
        // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more tens make
        // 250,000,000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    int offset_minutes = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Refuses text left over after a "Z"; the offset branch has already required its six
    // characters to be the last.
    if (i != s.size()) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the range check passes but the month lacks, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00+02:00 gives 120
    // minutes and 08:00 UTC.
    auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) - minutes(offset_minutes);
    return time_point_cast<system_clock::duration>(t);
}

std::string local_strftime(SystemTime t, const char* pattern) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    // strftime gives 0 both for "too small" and for an empty result; grow a few times, then stop.
    for (size_t size = 64; size <= 64 * 1024; size *= 4) {
        // The sizes tried are 64, 256, 1024, 4096, 16384 and 65536 bytes.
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
    // Without the clamp a negative count would wrap to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t epoch_seconds(SystemTime t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace lorvek::core::time_text
