// Reading one game-state request and applying its body: no sockets here, so the parts that take
// outside bytes can be fuzzed on their own.
#include <charconv>

#include "commands/game/adapters/cs2.hpp"
#include "core/unicode.hpp"

namespace lorvek::game {
namespace unicode = core::unicode;
namespace {

const nlohmann::json* at_path(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    const nlohmann::json* node = &doc;
    for (const char* key : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

const std::string* string_at(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    const nlohmann::json* node = at_path(doc, keys);
    return node && node->is_string() ? &node->get_ref<const std::string&>() : nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Calls `fn(name, value)` for each "name: value" line of a header block, both trimmed.
template <typename Fn>
void for_each_header(std::string_view headers, Fn&& fn) {
    while (!headers.empty()) {
        std::size_t nl = headers.find('\n');
        std::string_view line = headers.substr(0, nl);
        headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (fn(unicode::trim_white_space(line.substr(0, colon)), unicode::trim_white_space(line.substr(colon + 1)))) return;
    }
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<SegmentEvent> gsi_round_step(GsiRound& round, const nlohmann::json& body) {
    if (const std::string* map = string_at(body, {"map", "name"})) round.map_name = *map;
    if (const std::string* team = string_at(body, {"player", "team"})) round.team = *team;
    const std::string* phase = string_at(body, {"round", "phase"});
    if (!phase) return std::nullopt;
    if (!round.in_round && *phase == "live") {
        round.in_round = true;
        round.round_index.reset();
        const nlohmann::json* n = at_path(body, {"map", "round"});
        if (n && n->is_number_integer() &&
            (n->is_number_unsigned() ? n->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true)) {
            auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n->get<std::int64_t>()));
            round.round_index = static_cast<std::int32_t>(low + 1u);
        }
        return SegmentStarted{std::nullopt, round.map_name};
    }
    if (round.in_round && (*phase == "over" || *phase == "freezetime")) {
        round.in_round = false;
        std::optional<std::int32_t> index = round.round_index;
        round.round_index.reset();
        std::optional<std::string> outcome;
        const std::string* winner = string_at(body, {"round", "win_team"});
        if (winner && round.team) outcome = ascii_iequal(*winner, *round.team) ? "win" : "loss";
        return SegmentEnded{std::nullopt, round.map_name, outcome, index};
    }
    return std::nullopt;
}

std::uint64_t gsi_content_length(std::string_view headers) {
    std::uint64_t length = 0;
    for_each_header(headers, [&](std::string_view name, std::string_view value) {
        if (!ascii_iequal(name, "content-length")) return false;
        auto n = parse_length(value);
        if (!n) return false;
        length = *n;
        return true;
    });
    return length;
}

bool gsi_has_origin(std::string_view headers) {
    bool found = false;
    for_each_header(headers, [&](std::string_view name, std::string_view) {
        found = ascii_iequal(name, "origin");
        return found;
    });
    return found;
}

GsiRequestReader::Status GsiRequestReader::take_headers(std::size_t header_end) {
    std::string_view headers(buffer_.data(), header_end);
    if (!unicode::is_valid_utf8(headers) || gsi_has_origin(headers)) return status_ = Status::Failed;
    length_ = gsi_content_length(headers);
    if (length_ > kGsiBodyLimit) return status_ = Status::Failed;
    have_headers_ = true;
    body_ = buffer_.substr(header_end, static_cast<std::size_t>(length_));
    buffer_.clear();
    buffer_.shrink_to_fit();
    return status_ = body_.size() >= length_ ? Status::Complete : Status::NeedMore;
}

GsiRequestReader::Status GsiRequestReader::feed(std::string_view chunk) {
    if (status_ != Status::NeedMore) return status_;
    if (have_headers_) {
        body_.append(chunk.substr(0, static_cast<std::size_t>(length_ - body_.size())));
        return status_ = body_.size() >= length_ ? Status::Complete : Status::NeedMore;
    }
    std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(chunk);
    std::size_t end = buffer_.size() >= 4 ? buffer_.find("\r\n\r\n", from) : std::string::npos;
    if (end != std::string::npos) return take_headers(end + 4);
    if (buffer_.size() > kGsiHeaderLimit) return status_ = Status::Failed;
    return status_;
}

GsiRequestReader::Status GsiRequestReader::finish() {
    if (status_ != Status::NeedMore) return status_;
    // A body cut short by the client closing is still served; a missing header end is not.
    return status_ = have_headers_ ? Status::Complete : Status::Failed;
}

}  // namespace lorvek::game
