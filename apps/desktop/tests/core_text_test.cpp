#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace uni = lorvek::core::unicode;
namespace tt = lorvek::core::time_text;
using namespace std::chrono;

TEST(Unicode, TrimsEveryWhiteSpaceCodePoint) {
    EXPECT_EQ(uni::trim_white_space("  LogFile \t\n"), "LogFile");
    // NBSP, ideographic space, line separator, next line; zero-width space is not White_Space.
    EXPECT_EQ(uni::trim_white_space("\u00A0\u3000a b\u2028\u0085"), "a b");
    EXPECT_EQ(uni::trim_white_space("\u200Bx"), "\u200Bx");
    EXPECT_EQ(uni::trim_white_space(" \u2003 "), "");
    EXPECT_EQ(uni::trim_white_space(""), "");
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(uni::to_lower_full("FFXIV"), "ffxiv");
    EXPECT_EQ(uni::to_lower_full("Ffxiv"), "ffxiv");
    EXPECT_EQ(uni::to_lower_full("\u0130"), "i\u0307");       // İ: full mapping, two code points
    EXPECT_EQ(uni::to_lower_full("ΟΔΟΣ"), "οδος");            // final sigma
    EXPECT_EQ(uni::to_lower_full("ÄÖÜ"), "äöü");
}

TEST(Unicode, LossyAndStrictPathText) {
    EXPECT_TRUE(uni::is_valid_utf8("é✓"));
    EXPECT_FALSE(uni::is_valid_utf8("\xc3("));
    EXPECT_FALSE(uni::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_EQ(uni::lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(uni::lossy_utf8("\xe2\x9c"), "\uFFFD");  // one truncated sequence, one replacement
    EXPECT_EQ(uni::path_text_lossy("/v/\xff.mp4"), "/v/\uFFFD.mp4");
    EXPECT_FALSE(uni::path_text("/v/\xff.mp4"));
    EXPECT_EQ(uni::path_text("/v/é.mp4").value(), "/v/é.mp4");
}

TEST(TimeText, Rfc3339FractionOnlyWhenNeeded) {
    const auto base = sys_seconds{seconds{1714586587}};  // 2024-05-01T18:03:07Z
    struct Case { nanoseconds extra; const char* text; };
    const Case cases[] = {
        {0ns, "2024-05-01T18:03:07+00:00"},
        {250ms, "2024-05-01T18:03:07.250+00:00"},
        {1us, "2024-05-01T18:03:07.000001+00:00"},
        {123456us, "2024-05-01T18:03:07.123456+00:00"},
        {1ns, "2024-05-01T18:03:07.000000001+00:00"},
        {999999999ns, "2024-05-01T18:03:07.999999999+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tt::utc_rfc3339_text(time_point_cast<system_clock::duration>(base + c.extra)), c.text);
    EXPECT_EQ(tt::utc_seconds_z_text(base + 999ms), "2024-05-01T18:03:07Z");
    // Before the epoch the fraction still counts forward from the whole second below.
    EXPECT_EQ(tt::utc_rfc3339_text(system_clock::time_point{} - 250ms), "1969-12-31T23:59:59.750+00:00");
    EXPECT_EQ(tt::epoch_ms(system_clock::time_point{} - 250ms), 0u);
    EXPECT_EQ(tt::epoch_ms(base + 250ms), 1714586587250u);
    EXPECT_EQ(tt::epoch_seconds(base + 999ms), 1714586587u);
}

TEST(TimeText, LocalStrftimeUsesTheLocalZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    const auto t = sys_seconds{seconds{1714586587}};
    EXPECT_EQ(tt::local_strftime(t, "%Y%m%d_%H%M%S"), "20240502_030307");
    EXPECT_EQ(tt::local_strftime(t, ""), "");
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}
