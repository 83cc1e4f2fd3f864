// Strict JSON reading and the ordered writers used for every file and IPC value the program owns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvek::core::json {

// Objects keep their keys in insertion order, so records are written in their declared order.
using Value = nlohmann::ordered_json;

// Thrown by record writers when a value cannot be expressed as JSON (e.g. a non-UTF-8 path).
struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Parses one JSON value; only space, tab, LF or CR may follow it. A byte-order mark, a key that
// occurs twice in one object, invalid UTF-8 and nesting deeper than 512 levels are refused.
std::expected<Value, std::string> parse_strict(std::string_view text);

// Two-space indentation, one member per line, "key": value, "1.0" for whole floats, NaN/inf as
// null, only ", \ and control characters escaped, no final line break.
std::expected<std::string, std::string> write_pretty(const Value& value);
// The same value with no white space at all.
std::expected<std::string, std::string> write_compact(const Value& value);

// The integer and number kinds. Integers written with a fraction or exponent are refused; the
// error text is the reader's reason, e.g. "invalid value: integer `-1`, expected u64".
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<std::uint32_t, std::string> read_u32(const Value& v);
std::expected<std::uint8_t, std::string> read_u8(const Value& v);
std::expected<std::int32_t, std::string> read_i32(const Value& v);
std::expected<double, std::string> read_f64(const Value& v);
std::expected<std::string, std::string> read_string(const Value& v);
std::expected<bool, std::string> read_bool(const Value& v);

// Describes a value for error texts: "string \"abc\"", "integer `5`", "null", "map" …
std::string describe(const Value& v);

// A path as a JSON string; throws WriteError(kInvalidUtf8Path) when it is not valid UTF-8.
Value path_value(const std::filesystem::path& p);

}  // namespace lorvek::core::json
