// Reading one game-state request and applying its body: no sockets here, so the parts that take
// outside bytes can be fuzzed on their own.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commands/game/adapters/cs2.hpp"
#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::game::adapters {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace unicode = core::unicode;
namespace {

// Walks one key per level and gives null as soon as a level is not an object or lacks the key, so
// a body of the wrong shape never throws. The pointer leads into `doc` and holds only while that
// document lives unchanged.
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

// A value of another JSON type counts as absent, just like a missing key.
const std::string* string_at(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    const nlohmann::json* node = at_path(doc, keys);
    return node && node->is_string() ? &node->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<SegmentEvent> gsi_round_step(GsiRound& round, const nlohmann::json& body) {
    // Map and team are stored before the phase is looked at, so a body without a phase still
    // updates them, and a body without them keeps the earlier values.
    if (const std::string* map = string_at(body, {"map", "name"})) round.map_name = *map;
    if (const std::string* team = string_at(body, {"player", "team"})) round.team = *team;
    const std::string* phase = string_at(body, {"round", "phase"});
    if (!phase) return std::nullopt;
    if (!round.in_round && *phase == "live") {
        round.in_round = true;
        round.round_index.reset();
        const nlohmann::json* n = at_path(body, {"map", "round"});
        // An unsigned value above INT64_MAX would not fit the signed read below, so it leaves the
        // index empty.
        if (n && n->is_number_integer() &&
            (n->is_number_unsigned() ? n->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true)) {
            // Keeps the low 32 bits and adds one in unsigned arithmetic, where wrapping is
            // defined: 4 gives 5, -1 gives 0, and 4294967296 gives 1.
            auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n->get<std::int64_t>()));
            round.round_index = static_cast<std::int32_t>(low + 1u);
        }
        return SegmentStarted{std::nullopt, round.map_name};
    }
    // Either phase closes the round, but clearing `in_round` means "freezetime" after "over"
    // yields no second end.
    if (round.in_round && (*phase == "over" || *phase == "freezetime")) {
        round.in_round = false;
        std::optional<std::int32_t> index = round.round_index;
        round.round_index.reset();
        std::optional<std::string> outcome;
        const std::string* winner = string_at(body, {"round", "win_team"});
        // Without both a winner and a known team the outcome stays empty rather than becoming a
        // loss. Case is ignored, so "ct" matches "CT".
        if (winner && round.team) outcome = core::ascii::iequals(*winner, *round.team) ? "win" : "loss";
        return SegmentEnded{std::nullopt, round.map_name, outcome, index};
    }
    return std::nullopt;
}

struct GsiRequestReader::Parser {
    http::request_parser<http::string_body> http;
};

GsiRequestReader::GsiRequestReader() : parser_(std::make_unique<Parser>()) {
    // Both limits have to be in place before the first bytes are parsed; going past one surfaces
    // as a parser error, which `feed` turns into Failed.
    parser_->http.header_limit(static_cast<std::uint32_t>(kGsiHeaderLimit));
    parser_->http.body_limit(kGsiBodyLimit);
}

GsiRequestReader::~GsiRequestReader() = default;

// After `finish` accepts a cut-short request, this holds just the part of the body that arrived.
const std::string& GsiRequestReader::body() const { return parser_->http.get().body(); }

// Complete and Failed are final: later chunks are ignored and the settled status is returned
// again.
GsiRequestReader::Status GsiRequestReader::feed(std::string_view chunk) {
    if (status_ != Status::NeedMore) return status_;
    // Counts every byte received, including those already erased from `pending_`; exactly the
    // limit is still accepted.
    fed_ += chunk.size();
    if (fed_ > kGsiRequestLimit) {
        pending_.clear();
        pending_.shrink_to_fit();
        return status_ = Status::Failed;
    }
    pending_.append(chunk);
    auto& parser = parser_->http;
    while (taken_ < pending_.size()) {
        const bool had_header = parser.is_header_done();
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(pending_.data() + taken_, pending_.size() - taken_), ec);
        taken_ += used;
        // Not a failure: the unread bytes stay in `pending_` and are offered again together with
        // the next chunk.
        if (ec == http::error::need_more) break;
        if (ec) return status_ = Status::Failed;
        if (!had_header && parser.is_header_done()) {
            // The parser stops at the header's end: what it took so far is the whole header block.
            const std::string_view header(pending_.data(), taken_);
            if (!unicode::is_valid_utf8(header) || parser.get().count(http::field::origin) > 0)
                return status_ = Status::Failed;
            // Turned on only after the header has passed its checks, so no body is parsed before
            // them; from here one `put` call may carry on through the body.
            parser.eager(true);
        }
        if (parser.is_done()) {
            pending_.clear();
            pending_.shrink_to_fit();
            return status_ = Status::Complete;
        }
        // No progress and no error would otherwise repeat this loop forever.
        if (used == 0) break;
    }
    // A header still coming is kept whole (it is checked whole once it ends); body bytes the parser
    // took are dropped.
    if (parser.is_header_done()) {
        // The erase moves the unread bytes to the front, so the offset has to return to zero with
        // it.
        pending_.erase(0, taken_);
        taken_ = 0;
    }
    return status_;
}

GsiRequestReader::Status GsiRequestReader::finish() {
    if (status_ != Status::NeedMore) return status_;
    // A body cut short by the client closing is still served; a missing header end is not.
    return status_ = parser_->http.is_header_done() ? Status::Complete : Status::Failed;
}

}  // namespace lorvek::commands::game::adapters
