// Reading JSON objects into records by the rules of our files: exact keys, unknown keys skipped,
// a key given twice (also under an alias) refused, wrong types refused.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.hpp"

namespace lorvek::app::record {

using Json = core::json::Value;

// Tracks which fields were seen, so a key and its alias count as the same field.
class Fields {
public:
    // True the first time `field` is seen; an error text the second time.
    std::expected<void, std::string> mark(std::string_view field) {
        if (!seen_.insert(std::string(field)).second) return std::unexpected(fmt::format("duplicate field `{}`", field));
        return {};
    }

private:
    std::set<std::string> seen_;
};

inline std::expected<void, std::string> expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected {}", core::json::describe(v), what));
    return {};
}

// null or a string.
inline std::expected<std::optional<std::string>, std::string> read_opt_string(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = core::json::read_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

inline std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

}  // namespace lorvek::app::record
