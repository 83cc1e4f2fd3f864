/*
 * Turns JSON text into ordered values and back, and converts single values to C++ types with
 * readable reasons on failure. Parsing refuses bad text while it is being read, through a callback
 * that can stop the parser midway. The typed readers check a value's stored kind first and build
 * their error texts from its description, which for strings goes through the same serializer as
 * the writers. Failures come back as text in std::expected, except for the path conversion, which
 * throws.
 */
#include "core/json.hpp"

#include "core/unicode.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace lorvek::core::json {
namespace {

constexpr int kMaxDepth = 512;

// Kept apart from nlohmann's exceptions so that parse_strict can tell its own refusals from parser
// errors and pass their text on unchanged.
struct StrictRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// nlohmann prefixes its messages with "[json.exception.x.y] "; the reason alone reads better.
std::string reason_of(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        // "[json.exception.parse_error.101] parse error at …" becomes "parse error at …"; a text
        // without the closing "] " is left whole.
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// A negative indent gives the compact form. The strict handler makes a string with invalid UTF-8
// throw instead of being replaced or dropped, and that becomes the error here.
std::expected<std::string, std::string> dump(const Value& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& e) {
        return std::unexpected(reason_of(e));
    }
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

template <class T>
std::expected<T, std::string> read_integer(const Value& v, std::string_view kind) {
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // one above the int64 range would be misread there. For u8, 300 exceeds 255 and gives "invalid
    // value: integer `300`, expected u8".
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(v, kind));
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The parser stores non-negative integers as unsigned, but a Value built from a C++ int is
        // signed even when positive, so unsigned targets need this branch too. The sign is tested
        // before the cast, which would turn -1 into a huge number.
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0) return std::unexpected(invalid_value(v, kind));
            if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value(v, kind));
        } else {
            if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(v, kind));
        }
        return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, kind));
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
    // nlohmann would skip a byte-order mark silently; our files must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark is not allowed");

    // One set of keys for each object still open, innermost last. {"a":{"a":1}} passes because the
    // inner object has its own set; {"a":1,"a":2} is refused at the second key.
    std::vector<std::unordered_set<std::string>> keys_seen;
    auto check = [&](int depth, nlohmann::ordered_json::parse_event_t event, Value& parsed) {
        using E = nlohmann::ordered_json::parse_event_t;
        switch (event) {
            case E::object_start:
                keys_seen.emplace_back();
                [[fallthrough]];
            case E::array_start:
                // The outermost container arrives with depth 0, so 512 nested levels pass and the
                // 513th, at depth 512, is refused. Objects and arrays count alike.
                if (depth >= kMaxDepth) throw StrictRefusal("nesting is too deep");
                break;
            case E::object_end:
                keys_seen.pop_back();
                break;
            case E::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!keys_seen.back().insert(key).second)
                    throw StrictRefusal(fmt::format("duplicate field `{}`", key));
                break;
            }
            default:
                break;
        }
        // Returning false would only drop the value and let parsing go on, so refusals throw
        // instead.
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), check, true, false);
    } catch (const StrictRefusal& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const nlohmann::ordered_json::exception& e) {
        return std::unexpected(reason_of(e));
    }
}

std::expected<std::string, std::string> write_pretty(const Value& value) { return dump(value, 2); }

std::expected<std::string, std::string> write_compact(const Value& value) { return dump(value, -1); }

std::expected<std::uint64_t, std::string> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::expected<std::uint32_t, std::string> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint8_t, std::string> read_u8(const Value& v) { return read_integer<std::uint8_t>(v, "u8"); }
std::expected<std::int32_t, std::string> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }

// Integers are accepted as well; those beyond 2^53 may be rounded to the nearest double.
std::expected<double, std::string> read_f64(const Value& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

std::expected<std::string, std::string> read_string(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Value::value_t::string: {
            // Serializing adds the quotes and escapes, so control characters can't break up the
            // error text; a string that can't be serialized still gets a description.
            auto text = dump(v, -1);
            return fmt::format("string {}", text ? *text : std::string("(not UTF-8)"));
        }
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

Value path_value(const std::filesystem::path& p) {
    auto text = unicode::path_text(p);
    if (!text) throw WriteError(std::string(kInvalidUtf8Path));
    return Value(std::move(*text));
}

}  // namespace lorvek::core::json
