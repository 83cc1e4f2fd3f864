/*
 * Feeds literal JSON lines to parse_frame_line and checks what comes out: a Frame, a Blank for a
 * line with no content, or a FrameError whose text is often compared word for word, column
 * included. Most cases go through parse_ok or parse_err, which unwrap the result and report the
 * offending line on a mismatch. The remaining cases call the small helpers used on parsed values,
 * parse_color, count_text and has_detail, directly. Changing an error message or the column it
 * reports will therefore break the table of rejected lines.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "src/frame.hpp"

using namespace lorvek::overlay;

namespace {

// On an error or a blank line this records a failure but still returns a default Frame, so the
// caller's later checks run instead of std::get throwing.
Frame parse_ok(const std::string& line) {
    LineResult r = parse_frame_line(line);
    if (auto* e = std::get_if<FrameError>(&r)) ADD_FAILURE() << line << " -> " << e->text;
    EXPECT_TRUE(std::holds_alternative<Frame>(r)) << line;
    return std::holds_alternative<Frame>(r) ? std::get<Frame>(r) : Frame{};
}

// Returns an empty string when the line was not rejected, so callers that only check for a
// non-empty text fail as well.
std::string parse_err(const std::string& line) {
    LineResult r = parse_frame_line(line);
    auto* e = std::get_if<FrameError>(&r);
    EXPECT_NE(e, nullptr) << line << " was accepted";
    return e ? e->text : std::string();
}

// The outer object counts as one level, hence depth - 1 arrays: nested(3) gives {"x":[[]]}. A
// depth below 2 would leave the key without a value, which is not valid JSON.
std::string nested(int depth) {
    std::string s = "{\"x\":";
    for (int i = 0; i < depth - 1; ++i) s += "[";
    for (int i = 0; i < depth - 1; ++i) s += "]";
    return s + "}";
}

}  // namespace

TEST(FrameReader, EmptyObjectTakesEveryDefault) {
    Frame f = parse_ok("{}");
    EXPECT_EQ(f.v, 1u);
    EXPECT_EQ(f.anchor, Anchor::BottomRight);
    EXPECT_EQ(f.offset, 24.0);
    EXPECT_EQ(f.scale, 1.0);
    EXPECT_FALSE(f.monitor || f.hud || f.night);
    EXPECT_TRUE(f.alerts.empty() && f.toasts.empty());
}

TEST(FrameReader, BlankLinesAreNotFrames) {
    // The last sample holds U+3000 and U+00A0, so blank means Unicode white space and not just the
    // ASCII kind.
    for (const char* line : {"", "   ", "\t\r\n", "\xE3\x80\x80\xC2\xA0\n"})
        EXPECT_TRUE(std::holds_alternative<Blank>(parse_frame_line(line))) << line;
}

// Also covers two tolerances: an unknown key with nested content is skipped, and a trailing CR LF
// is not treated as trailing characters.
TEST(FrameReader, ReadsAWholeFrame) {
    Frame f = parse_ok(
        R"({"v":1,"anchor":"top-left","offset":12.5,"scale":2,"monitor":"HDMI-1",)"
        R"("hud":{"dot":"#FF0000","state":"REC","elapsed":"01:02","presence":"4/8"},)"
        R"("night":{"tag":"P2","title":"Night"},)"
        R"("alerts":[{"id":"a","title":"Disk","detail":"low","bar":"#00FF00"}],)"
        R"("toasts":[{"id":"t","kind":"caller","born":5,"dies":10.5,"title":"Go","count":4,"index":"3"}],)"
        R"("future_key":{"deep":[1,2,{"x":null}]}})"
        "\r\n");
    EXPECT_EQ(f.anchor, Anchor::TopLeft);
    EXPECT_EQ(f.offset, 12.5);
    EXPECT_EQ(f.scale, 2.0);
    EXPECT_EQ(f.monitor, "HDMI-1");
    ASSERT_TRUE(f.hud);
    EXPECT_EQ(f.hud->state, "REC");
    EXPECT_EQ(f.hud->presence, "4/8");
    ASSERT_TRUE(f.night);
    EXPECT_EQ(f.night->tag, "P2");
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0].detail, "low");
    ASSERT_EQ(f.toasts.size(), 1u);
    EXPECT_EQ(f.toasts[0].kind, ToastKind::Caller);
    EXPECT_EQ(f.toasts[0].dies, 10.5);
    EXPECT_EQ(count_text(*f.toasts[0].count), "\u00D74");
}

TEST(FrameReader, RecordsWrittenAsArrays) {
    // Elements fill the fields by position, and fields past the end of a short array take their
    // defaults. Here the toasts are left out, and the two-element HUD leaves elapsed empty.
    Frame f = parse_ok(R"([1,"top-right",8,1.5,null,["#112233","LIVE"],{"title":"T"},[["id1",null,"Alert"]]])");
    EXPECT_EQ(f.anchor, Anchor::TopRight);
    EXPECT_EQ(f.offset, 8.0);
    ASSERT_TRUE(f.hud);
    EXPECT_EQ(f.hud->dot, "#112233");
    EXPECT_EQ(f.hud->state, "LIVE");
    EXPECT_EQ(f.hud->elapsed, "");
    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0].title, "Alert");
    // Too many elements is an error, unlike too few. Night takes two, and column 31 is the closing
    // quote of the third.
    EXPECT_EQ(parse_err(R"({"night":["tag","title","extra"]})"),
              "invalid length 3, expected fewer elements in array at line 1 column 31");
}

// An enumeration may also be written as an object with exactly one key, the variant's name, and
// null as its value. An unknown toast kind still becomes Other in this form, while a payload, no
// key or two keys are rejected.
TEST(FrameReader, EnumerationsAcceptTheObjectForm) {
    Frame f = parse_ok(R"({"anchor":{"top-left":null},"toasts":[{"kind":{"same":null}},{"kind":{"flash":null}}]})");
    EXPECT_EQ(f.anchor, Anchor::TopLeft);
    EXPECT_EQ(f.toasts[0].kind, ToastKind::Same);
    EXPECT_EQ(f.toasts[1].kind, ToastKind::Other);
    EXPECT_FALSE(parse_err(R"({"anchor":{"top-left":1}})").empty());
    EXPECT_FALSE(parse_err(R"({"anchor":{}})").empty());
    EXPECT_FALSE(parse_err(R"({"anchor":{"top-left":null,"top-right":null}})").empty());
}

TEST(FrameReader, ToastKindsAndCounts) {
    // Numbers get the multiplication sign and are rounded, so 2.5 shows as 3 with the sign in
    // front. A null count is the same as none.
    Frame f = parse_ok(R"({"toasts":[{"kind":"flash","count":"3"},{"count":2.5},{"count":null},{"kind":"marker"}]})");
    EXPECT_EQ(f.toasts[0].kind, ToastKind::Other);
    EXPECT_EQ(count_text(*f.toasts[0].count), "3");  // a string stays the text
    EXPECT_EQ(count_text(*f.toasts[1].count), "\u00D73");
    EXPECT_FALSE(f.toasts[2].count);
    EXPECT_EQ(f.toasts[3].kind, ToastKind::Marker);
}

TEST(FrameReader, RejectedLinesAndTheirTexts) {
    struct Case {
        const char* line;
        const char* text;
    };
    // Columns count from 1. For a scalar or a repeated key they point at its last character: in
    // the first case the second "toasts" spans columns 14 to 21, so 21 is reported. An array of
    // the wrong type is reported at its opening bracket instead. Duplicates are refused even for
    // unknown keys such as zz, and a version mismatch carries no position.
    const Case cases[] = {
        {R"({"toasts":[],"toasts":[]})", "duplicate field `toasts` at line 1 column 21"},
        {R"({"hud":{"state":"a","state":"b"}})", "duplicate field `state` at line 1 column 27"},
        {R"({"zz":1,"zz":2})", "duplicate field `zz` at line 1 column 12"},
        {R"({"v":2})", "render model v2 (this helper draws v1)"},
        {R"({"v":0})", "render model v0 (this helper draws v1)"},
        {R"({"v":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        {R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"anchor":"center"})",
         "unknown variant `center`, expected one of `top-left`, `top-right`, `bottom-left`, `bottom-right` at line 1 "
         "column 18"},
        {R"({"anchor":"Top-Left"})",
         "unknown variant `Top-Left`, expected one of `top-left`, `top-right`, `bottom-left`, `bottom-right` at line 1 "
         "column 20"},
        {R"({"toasts":[{"count":true}]})", "data did not match any variant of untagged enum Count at line 1 column 24"},
        {R"({"toasts":[{"count":[1]}]})", "data did not match any variant of untagged enum Count at line 1 column 21"},
        {R"({"toasts":[{"kind":1}]})", "invalid type: integer `1`, expected variant identifier at line 1 column 20"},
        {R"({"alerts":null})", "invalid type: null, expected a sequence at line 1 column 14"},
        {R"({"hud":{"state":null}})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"offset":"24"})", "invalid type: string \"24\", expected f64 at line 1 column 14"},
        {R"({"hud":3})", "invalid type: integer `3`, expected struct Hud at line 1 column 8"},
        {R"(null)", "invalid type: null, expected struct Frame at line 1 column 4"},
        {R"({} x)", "trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_err(c.line), c.text) << c.line;
}

TEST(FrameReader, SyntaxErrorsNameTheirPosition) {
    std::string e = parse_err(R"({"v":tru})");
    EXPECT_NE(e.find("invalid literal"), std::string::npos) << e;
    // The literal starts at column 6, and the brace at column 9 stands where the missing letter
    // should be.
    EXPECT_TRUE(e.ends_with("at line 1 column 9")) << e;
    // Input that ends too early is reported at its last character, here the seventh.
    EXPECT_TRUE(parse_err("{\"hud\":").ends_with("at line 1 column 7"));
}

TEST(FrameReader, NestingLimitIs128) {
    // 128 levels are the object plus 127 arrays; one more array is refused.
    EXPECT_TRUE(std::holds_alternative<Frame>(parse_frame_line(nested(128))));
    std::string e = parse_err(nested(129));
    EXPECT_TRUE(e.starts_with("recursion limit exceeded at line 1 column")) << e;
    // A deep line never exhausts the stack.
    EXPECT_FALSE(parse_err(std::string(200000, '[')).empty());
}

// Null is accepted only where the field is optional. The table of rejected lines holds the
// opposite cases, a null list and a null HUD state.
TEST(FrameReader, NullMeansNoneForOptionalValues) {
    Frame f = parse_ok(R"({"hud":null,"night":null,"monitor":null,"toasts":[{"tick":null,"time":null}]})");
    EXPECT_FALSE(f.hud || f.night || f.monitor);
    EXPECT_FALSE(f.toasts[0].tick || f.toasts[0].time);
}

TEST(FrameReader, RepairedBytesAreText) {
    // The reader thread replaces invalid UTF-8 before parsing; the result is a readable frame.
    std::string line = sanitize_utf8("{\"hud\":{\"state\":\"A\xFF" "B\"}}");
    Frame f = parse_ok(line);
    // The invalid byte has become U+FFFD. The literal is split before B because a hex escape would
    // otherwise take B as another digit.
    EXPECT_EQ(f.hud->state, "A\xEF\xBF\xBD" "B");
}

TEST(ParseColor, HexTextsAndFallbacks) {
    const Color fb{0.1, 0.2, 0.3};
    Color c = parse_color(std::string("#FFaa00"), fb);
    EXPECT_DOUBLE_EQ(c.r, 1.0);
    EXPECT_NEAR(c.g, 0.667, 0.001);
    EXPECT_DOUBLE_EQ(c.b, 0.0);
    // Only a # followed by exactly six hex digits is a colour. The last sample has the right
    // length of seven bytes but ends in a byte that is no hex digit, so checking the length alone
    // would let it through.
    for (const char* bad : {"#FFF", "FFAA00", "#GGAA00", "#FFAA000", "", "#FFAA0\xC3"})
        EXPECT_EQ(parse_color(std::string(bad), fb), fb) << bad;
    EXPECT_EQ(parse_color(std::nullopt, fb), fb);
}

TEST(CountText, RoundsHalfAwayFromZeroAndSaturates) {
    struct Case {
        double v;
        const char* text;
    };
    // Values beyond the 64-bit range stop at its ends and NaN becomes 0. Converting such doubles
    // to an integer directly would be undefined behaviour in C++, so the limits have to be applied
    // before the conversion.
    const Case cases[] = {{3, "\u00D73"},   {2.5, "\u00D73"},  {-2.5, "\u00D7-3"}, {2.4, "\u00D72"},
                          {2.6, "\u00D73"}, {1e300, "\u00D79223372036854775807"},
                          {-1e300, "\u00D7-9223372036854775808"}, {NAN, "\u00D70"}};
    for (const Case& c : cases) EXPECT_EQ(count_text(Count{c.v}), c.text) << c.v;
    EXPECT_EQ(count_text(Count{std::string("x2")}), "x2");
}

TEST(HasDetail, NeedsNonBlankText) {
    Toast t;
    EXPECT_FALSE(has_detail(t));
    // U+2003 is an em space, so trimming has to know Unicode white space here too.
    t.detail = "  \u2003 ";
    EXPECT_FALSE(has_detail(t));
    t.detail = " a ";
    EXPECT_TRUE(has_detail(t));
}
