// What crosses the command bridge: a call's payload and the reply that settles it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace lorvek::ipc {

using Json = core::json::Value;

// A ready binary body: results of this kind reach the page as binary data, never as JSON.
struct RawBytes {
    std::vector<std::uint8_t> data;
};

// A call's arguments: one JSON value (normally an object keyed by camelCase names), or a raw byte
// body, which no command reads.
using Payload = std::variant<Json, RawBytes>;

struct Reply {
    enum class Kind { json, bytes, error };
    Kind kind = Kind::json;
    std::string text;                // json: the compact JSON result; error: the message itself
    std::vector<std::uint8_t> bytes;  // bytes: the binary result

    static Reply json(std::string compact) { return {Kind::json, std::move(compact), {}}; }
    static Reply null() { return json("null"); }
    static Reply binary(std::vector<std::uint8_t> data) { return {Kind::bytes, {}, std::move(data)}; }
    static Reply error(std::string message) { return {Kind::error, std::move(message), {}}; }

    // The rejection value as the page receives it: the message as a JSON string.
    std::string error_json() const;
};

// Settles a call exactly once.
using Responder = std::function<void(Reply)>;

}  // namespace lorvek::ipc
