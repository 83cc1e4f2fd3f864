/*
 * Checks the text helpers with tables of input and expected output. Unicode functions work on code
 * points and full case mappings, the ASCII ones change single bytes from A to Z and nothing else,
 * and the time functions convert between instants and text. Most time cases are offsets from one
 * fixed instant, so the formatter and the parser can be compared with each other.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "core/ascii.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace ascii = lorvek::core::ascii;
namespace uni = lorvek::core::unicode;
namespace tt = lorvek::core::time_text;
using namespace std::chrono;

TEST(Unicode, TrimsEveryWhiteSpaceCodePoint) {
    EXPECT_EQ(uni::trim_white_space("  LogFile \t\n"), "LogFile");
    // NBSP, ideographic space, line separator, next line; zero-width space is not White_Space.
    EXPECT_EQ(uni::trim_white_space("\u00A0\u3000a b\u2028\u0085"), "a b");
    EXPECT_EQ(uni::trim_white_space("\u200Bx"), "\u200Bx");
    // Text made only of white space trims to nothing, while the space inside "a b" above is kept.
    EXPECT_EQ(uni::trim_white_space(" \u2003 "), "");
    EXPECT_EQ(uni::trim_white_space(""), "");
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(uni::to_lower_full("FFXIV"), "ffxiv");
    EXPECT_EQ(uni::to_lower_full("Ffxiv"), "ffxiv");
    EXPECT_EQ(uni::to_lower_full("\u0130"), "i\u0307");       // İ: full mapping, two code points
    // The last Σ becomes ς and not σ. That depends on its place in the word, so mapping one
    // character at a time cannot give this result.
    EXPECT_EQ(uni::to_lower_full("ΟΔΟΣ"), "οδος");            // final sigma
    EXPECT_EQ(uni::to_lower_full("ÄÖÜ"), "äöü");
}

TEST(Unicode, LossyAndStrictPathText) {
    EXPECT_TRUE(uni::is_valid_utf8("é✓"));
    EXPECT_FALSE(uni::is_valid_utf8("\xc3("));
    EXPECT_FALSE(uni::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    // The literal is split because "\xffb" would read b as one more hex digit.
    EXPECT_EQ(uni::lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(uni::lossy_utf8("\xe2\x9c"), "\uFFFD");  // one truncated sequence, one replacement
    EXPECT_EQ(uni::path_text_lossy("/v/\xff.mp4"), "/v/\uFFFD.mp4");
    // The strict form refuses the very path that the lossy form above repairs with U+FFFD.
    EXPECT_FALSE(uni::path_text("/v/\xff.mp4"));
    EXPECT_EQ(uni::path_text("/v/é.mp4").value(), "/v/é.mp4");
}

TEST(Ascii, FoldsOnlyAToZ) {
    // Only A-Z change: the bytes around them, '@' and '[' beside 'A' and 'Z', and UTF-8 sequences
    // (whose bytes are all 0x80 and above) pass through.
    struct Case { std::string_view text, lower; };
    const Case cases[] = {
        {"Content-LENGTH", "content-length"},
        {"@AZ[`az{", "@az[`az{"},
        {"\xC3\x84RGER \xC4\xB0", "\xC3\x84rger \xC4\xB0"},  // Ä and İ stay as they are
        {"\xC0\xDA\xFF", "\xC0\xDA\xFF"},               // bytes that + 32 would turn into others
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ascii::to_lower(c.text), c.lower);
        EXPECT_TRUE(ascii::iequals(c.text, c.lower));
        // The lowered text is cut in half to get a prefix and a suffix: "Content-LENGTH" has 14
        // bytes, giving "content" and "-length". The empty row shows that an empty prefix or
        // suffix matches.
        EXPECT_TRUE(ascii::istarts_with(c.text, c.lower.substr(0, c.lower.size() / 2)));
        EXPECT_TRUE(ascii::iends_with(c.text, c.lower.substr(c.lower.size() / 2)));
    }
    struct Pair { std::string_view a, b; bool equal; };
    // The third pair is İ against its full lower-case form, equal for to_lower_full but not here.
    // In ä and Ä the last bytes differ by 0x20, just as 'a' and 'A' do, and must still count as
    // different.
    const Pair pairs[] = {
        {"ORIGIN", "origin", true}, {"origin", "origins", false}, {"\xC4\xB0", "i\xCC\x87", false},
        {"\xC3\xA4", "\xC3\x84", false}, {"@", "`", false}, {"[", "{", false},
    };
    for (const Pair& p : pairs) EXPECT_EQ(ascii::iequals(p.a, p.b), p.equal) << p.a << " / " << p.b;
    EXPECT_TRUE(ascii::istarts_with("KeyA", "key"));
    // Text shorter than the prefix is a plain no; the same goes for the suffix "exe" below.
    EXPECT_FALSE(ascii::istarts_with("Ke", "key"));
    EXPECT_TRUE(ascii::iends_with("Game.EXE", ".exe"));
    EXPECT_FALSE(ascii::iends_with("exe", ".exe"));
    // Being evaluated at compile time, this stops the build if either function can no longer be
    // used in a constant expression.
    static_assert(ascii::to_lower('Q') == 'q' && ascii::iequals("Tab", "TAB"));
}

TEST(TimeText, Rfc3339FractionOnlyWhenNeeded) {
    const auto base = sys_seconds{seconds{1714586587}};  // 2024-05-01T18:03:07Z
    struct Case { nanoseconds extra; const char* text; };
    // The fraction has no digits, three, six or nine, whichever is the shortest that loses
    // nothing: 250 ms needs three, 1 us six and 1 ns nine.
    const Case cases[] = {
        {0ns, "2024-05-01T18:03:07+00:00"},
        {250ms, "2024-05-01T18:03:07.250+00:00"},
        {1us, "2024-05-01T18:03:07.000001+00:00"},
        {123456us, "2024-05-01T18:03:07.123456+00:00"},
        {1ns, "2024-05-01T18:03:07.000000001+00:00"},
        {999999999ns, "2024-05-01T18:03:07.999999999+00:00"},
    };
    // The cast brings the sum to the clock's own tick. Rows that end in single nanoseconds need a
    // system_clock that counts that finely.
    for (const auto& c : cases)
        EXPECT_EQ(tt::utc_rfc3339_text(time_point_cast<system_clock::duration>(base + c.extra)), c.text);
    // The fraction is cut off, not rounded: 7.999 seconds stays at 07.
    EXPECT_EQ(tt::utc_seconds_z_text(base + 999ms), "2024-05-01T18:03:07Z");
    // Before the epoch the fraction still counts forward from the whole second below.
    EXPECT_EQ(tt::utc_rfc3339_text(system_clock::time_point{} - 250ms), "1969-12-31T23:59:59.750+00:00");
    // Times before the epoch give 0, since -250 in an unsigned result would wrap to a huge number.
    EXPECT_EQ(tt::epoch_ms(system_clock::time_point{} - 250ms), 0u);
    EXPECT_EQ(tt::epoch_ms(base + 250ms), 1714586587250u);
    EXPECT_EQ(tt::epoch_seconds(base + 999ms), 1714586587u);
}

TEST(TimeText, Rfc3339ReadsBack) {
    const auto base = sys_seconds{seconds{1714586587}};  // 2024-05-01T18:03:07Z
    // from_base is the distance from base; nullopt marks text that must be refused.
    struct Case { const char* text; std::optional<nanoseconds> from_base; };
    // Offsets are subtracted to reach UTC: 20:33:07 less 02:30 is 18:03:07, and 17:03:07.5 less
    // -01:00 is 18:03:07.5. Second 60 is accepted and runs on into the next minute, so 18:03:60 is
    // 18:04:00, 53 seconds after base.
    const Case cases[] = {
        {"2024-05-01T18:03:07+00:00", 0ns},
        {"2024-05-01t18:03:07z", 0ns},
        {"2024-05-01T18:03:07.250Z", 250ms},
        {"2024-05-01T18:03:07.0000000019Z", 1ns},  // digits past the ninth are dropped
        {"2024-05-01T20:33:07+02:30", 0ns},
        {"2024-05-01T17:03:07.5-01:00", 500ms},
        {"2024-05-01T18:03:60Z", 53s},
        {"2024-05-01T18:03:07", std::nullopt},       // no zone
        {"2024-05-01T18:03:07.Z", std::nullopt},     // a point without digits
        {"2024-05-01 18:03:07Z", std::nullopt},
        {"2024-02-30T18:03:07Z", std::nullopt},      // no such day
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T18:03:07+0200", std::nullopt},
        {"2024-05-01T18:03:07+24:00", std::nullopt},
        {"2024-05-01T18:03:07Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = tt::parse_rfc3339(c.text);
        // Stops at the first row that is wrongly accepted or refused; past this point, a parsed
        // value means that from_base holds one to compare with.
        ASSERT_EQ(got.has_value(), c.from_base.has_value());
        if (got) {
            EXPECT_EQ(*got, base + *c.from_base);
        }
    }
    // What the formatter writes reads back to the same instant.
    for (nanoseconds extra : {nanoseconds(0), nanoseconds(250ms), nanoseconds(123456us), nanoseconds(999999999)}) {
        const auto t = time_point_cast<system_clock::duration>(base + extra);
        EXPECT_EQ(tt::parse_rfc3339(tt::utc_rfc3339_text(t)), t);
    }
}

TEST(TimeText, LocalStrftimeUsesTheLocalZone) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate what getenv returned. After that, old is only tested
    // for null.
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library read TZ again.
    tzset();
    const auto t = sys_seconds{seconds{1714586587}};
    // Tokyo is nine hours ahead of UTC, so 18:03:07 on 1 May becomes 03:03:07 on 2 May.
    EXPECT_EQ(tt::local_strftime(t, "%Y%m%d_%H%M%S"), "20240502_030307");
    // strftime returns 0 both for empty output and for a buffer that is too small, so an empty
    // format is a case of its own.
    EXPECT_EQ(tt::local_strftime(t, ""), "");
    // TZ belongs to the whole process, so it is put back for later tests. An unset TZ is not the
    // same as an empty one, hence the two branches.
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}
