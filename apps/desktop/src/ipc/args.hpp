// Argument kinds: how one argument is read from the value under its key. A kind has `type` and
// `read(const Json&)`; Optional<K> makes a missing key or null mean "absent".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.hpp"

namespace lorvek::ipc::kind {

using Json = core::json::Value;

struct Text {
    static constexpr std::string_view name = "Text";
    using type = std::string;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_string(v); }
};
struct U64 {
    static constexpr std::string_view name = "U64";
    using type = std::uint64_t;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_u64(v); }
};
struct U32 {
    static constexpr std::string_view name = "U32";
    using type = std::uint32_t;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_u32(v); }
};
struct U8 {
    static constexpr std::string_view name = "U8";
    using type = std::uint8_t;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_u8(v); }
};
struct I32 {
    static constexpr std::string_view name = "I32";
    using type = std::int32_t;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_i32(v); }
};
struct F64 {
    static constexpr std::string_view name = "F64";
    using type = double;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_f64(v); }
};
struct Bool {
    static constexpr std::string_view name = "Bool";
    using type = bool;
    static std::expected<type, std::string> read(const Json& v) { return core::json::read_bool(v); }
};
// Any JSON value; null is a value too (required: the key must be there).
struct JsonValue {
    static constexpr std::string_view name = "JsonValue";
    using type = Json;
    static std::expected<type, std::string> read(const Json& v) { return v; }
};
// A record read by its own reader: `std::expected<T, std::string> reader(const Json&)`.
template <auto Reader>
struct Record {
    static constexpr std::string_view name = "Record";
    using type = typename std::invoke_result_t<decltype(Reader), const Json&>::value_type;
    static std::expected<type, std::string> read(const Json& v) { return Reader(v); }
};

// A missing key or null gives std::nullopt; anything else is read as K.
template <class K>
struct Optional {
    using type = std::optional<typename K::type>;
    using inner = K;
    static constexpr bool optional = true;
    static std::expected<type, std::string> read(const Json& v) {
        if (v.is_null()) return type{};
        auto r = K::read(v);
        if (!r) return std::unexpected(r.error());
        return type(std::move(*r));
    }
};

using OptText = Optional<Text>;
using OptU32 = Optional<U32>;
using OptU8 = Optional<U8>;
using OptI32 = Optional<I32>;
using OptJsonValue = Optional<JsonValue>;
template <auto Reader>
using OptRecord = Optional<Record<Reader>>;

template <class K>
concept IsOptional = requires { K::optional; };

// The kind's name as the table writes it: "Text", "OptU32", "Record", "OptRecord".
template <class K>
std::string name_of() {
    if constexpr (IsOptional<K>) return "Opt" + name_of<typename K::inner>();
    else return std::string(K::name);
}

}  // namespace lorvek::ipc::kind
