/*
 * Holds the JSON layer to its contract from the outside: parse_strict turns text into a value, the
 * read_* functions narrow a value to one C++ type, and two writers turn it back into text. These
 * report failure in their result, whereas path_value throws. Some tests compare whole error
 * messages, so a reworded message breaks them.
 */
#include "core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lj = lorvek::core::json;

TEST(StrictJson, RefusesWhatTheLenientReaderWouldTake) {
    struct Case { std::string text; std::string reason_part; };
    // The nested duplicate shows that inner objects are checked as well as the outermost one. The
    // 600 nested arrays are well-formed JSON, so only a limit on depth can refuse them.
    const Case refused[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"o":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"({} x)", "syntax error"},
        {"{\"a\":\"\xff\"}", "UTF-8"},
        {"", "syntax error"},
        {std::string(600, '[') + std::string(600, ']'), "too deep"},
    };
    for (const auto& c : refused) {
        auto r = lj::parse_strict(c.text);
        // Stops here on a wrongly accepted text, because the next lines read the error. Only 40
        // bytes are shown, as the nested row is 1200 long.
        ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
        EXPECT_NE(r.error().find(c.reason_part), std::string::npos) << r.error();
        // The reason must be in the reader's own words, without the prefix that the JSON library
        // puts on its exceptions.
        EXPECT_FALSE(r.error().starts_with("[json.exception")) << r.error();
    }
    // The same key in sibling objects and trailing white space are fine.
    auto ok = lj::parse_strict("{\"a\":{\"k\":1},\"b\":{\"k\":2}} \t\r\n");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ((*ok)["b"]["k"], 2);
    // Key order is kept.
    EXPECT_EQ(lj::write_compact(*lj::parse_strict(R"({"z":1,"a":2})")).value(), R"({"z":1,"a":2})");
}

TEST(StrictJson, IntegerKindsRefuseFractionsSignsAndOverflow) {
    // value() insists that the parser took the text, so a refusal below comes from the typed
    // reader and not from the syntax check.
    auto v = [](const char* t) { return lj::parse_strict(t).value(); };
    EXPECT_EQ(lj::read_u64(v("18446744073709551615")).value(), std::numeric_limits<std::uint64_t>::max());
    // One past the largest u64: it must be refused, not rounded or wrapped to 0.
    EXPECT_FALSE(lj::read_u64(v("18446744073709551616")));
    EXPECT_FALSE(lj::read_u64(v("-1")));
    EXPECT_FALSE(lj::read_u64(v("1.5")));
    // 1.0 and 1e2 are whole numbers by value, yet they are refused: the way a number is written
    // decides its kind.
    EXPECT_FALSE(lj::read_u64(v("1.0")));
    EXPECT_FALSE(lj::read_u64(v("1e2")));
    EXPECT_FALSE(lj::read_u64(v("\"1\"")));
    EXPECT_EQ(lj::read_u32(v("4294967295")).value(), 4294967295u);
    EXPECT_FALSE(lj::read_u32(v("4294967296")));
    EXPECT_EQ(lj::read_u8(v("255")).value(), 255);
    EXPECT_FALSE(lj::read_u8(v("256")));
    EXPECT_EQ(lj::read_i32(v("-2147483648")).value(), std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(lj::read_i32(v("2147483648")));
    EXPECT_FALSE(lj::read_i32(v("-2147483649")));
    // An integer is accepted where a float is wanted. null is not, so a NaN, which the writers put
    // out as null, does not read back as a number.
    EXPECT_EQ(lj::read_f64(v("3")).value(), 3.0);
    EXPECT_EQ(lj::read_f64(v("-1.25")).value(), -1.25);
    EXPECT_FALSE(lj::read_f64(v("null")));
    // Right kind but out of range says "invalid value"; the wrong kind says "invalid type".
    EXPECT_EQ(lj::read_u32(v("-1")).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(lj::read_u64(v("1.5")).error(), "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(lj::read_string(v("null")).error(), "invalid type: null, expected a string");
}

TEST(OrderedWriters, PrettyLayoutIsExact) {
    lj::Value v = lj::Value::object();
    // The space after \x01 also ends the escape, which would otherwise go on taking hex digits.
    v["text"] = "a\"b\\c\n\x01 é ✓";
    v["none"] = nullptr;
    v["empty"] = lj::Value::array();
    v["list"] = lj::Value::array({lj::Value{{"k", 1}}, 2});
    // Must come out as 1.0 and not 1, since the integer readers tell the two apart.
    v["one"] = 1.0;
    v["tenth"] = 0.1;
    v["nan"] = std::nan("");
    v["big"] = 1e300;
    v["obj"] = lj::Value::object();
    const std::string expected =
        "{\n"
        "  \"text\": \"a\\\"b\\\\c\\n\\u0001 é ✓\",\n"
        "  \"none\": null,\n"
        "  \"empty\": [],\n"
        "  \"list\": [\n"
        "    {\n"
        "      \"k\": 1\n"
        "    },\n"
        "    2\n"
        "  ],\n"
        "  \"one\": 1.0,\n"
        "  \"tenth\": 0.1,\n"
        "  \"nan\": null,\n"
        "  \"big\": 1e+300,\n"
        "  \"obj\": {}\n"
        "}";
    EXPECT_EQ(lj::write_pretty(v).value(), expected);
    EXPECT_EQ(lj::write_compact(v).value(),
              R"({"text":"a\"b\\c\n\u0001 é ✓","none":null,"empty":[],"list":[{"k":1},2],"one":1.0,"tenth":0.1,"nan":null,"big":1e+300,"obj":{}})");
}

TEST(OrderedWriters, InvalidUtf8IsAWriteErrorNotACrash) {
    lj::Value v = {{"p", std::string("bad\xff")}};
    EXPECT_FALSE(lj::write_compact(v));
    EXPECT_FALSE(lj::write_pretty(v));
    // The byte 0xFF occurs nowhere in UTF-8. In the next path 0xC3 opens a two-byte sequence that
    // '(' cannot continue.
    EXPECT_THROW(lj::path_value(std::filesystem::path("/tmp/\xff")), lj::WriteError);
    try {
        lj::path_value("/tmp/\xc3(");
    } catch (const lj::WriteError& e) {
        EXPECT_EQ(std::string(e.what()), lj::kInvalidUtf8Path);
    }
    EXPECT_EQ(lj::path_value("/tmp/é").get<std::string>(), "/tmp/é");
}
