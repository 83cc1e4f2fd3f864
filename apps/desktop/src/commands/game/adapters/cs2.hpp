// The Counter-Strike 2 adapter: a minimal loopback HTTP listener for the game's game-state posts,
// turning round changes into segment events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/game/game_integration.hpp"
#include "core/sockets.hpp"

namespace lorvek::commands::game {
struct GameContext;
}  // namespace lorvek::commands::game

namespace lorvek::commands::game::adapters {

inline constexpr std::size_t kGsiHeaderLimit = 1'048'576;
inline constexpr std::size_t kGsiBodyLimit = 1'048'576;
// The whole request, framing included: a chunk-size line or a trailer that never ends is refused
// once past this, not kept growing.
inline constexpr std::size_t kGsiRequestLimit = kGsiHeaderLimit + kGsiBodyLimit + 65'536;
inline constexpr std::string_view kGsiReplyOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kGsiReplyBad =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct GsiRound {
    std::optional<std::string> map_name;
    std::optional<std::string> team;
    bool in_round = false;
    std::optional<std::int32_t> round_index;
};

struct GsiLink;

// Lives for the whole run; survives every slice. The listening socket stays open between slices
// (connections wait in its backlog), and connections are served concurrently.
struct GsiState {
    std::mutex mutex;
    GsiRound round;
    core::sockets::KeptListener listen_socket;
    std::string listen_address;
    // Set when the supervisor ran anything but the next slice (another adapter, or nothing): posts
    // waiting in the backlog at the next slice are answered and dropped, never turned into events.
    std::atomic<bool> left{false};
    std::shared_ptr<GsiLink> link;  // how connections that outlive a slice reach the context
    GsiState() = default;
    GsiState(const GsiState&) = delete;
    GsiState& operator=(const GsiState&) = delete;
    // Closes the socket; connections still open afterwards no longer reach the context.
    ~GsiState();
};

// One game-state body applied to the round state.
std::optional<SegmentEvent> gsi_round_step(GsiRound& round, const nlohmann::json& body);

// Reads one request from the bytes of one connection (an HTTP parser with the caps above). A
// request is refused when its header block is not UTF-8 or names an Origin (a browser page, not
// the game), when the parser refuses it, or when it passes kGsiRequestLimit as a whole.
class GsiRequestReader {
public:
    enum class Status { NeedMore, Complete, Failed };

    GsiRequestReader();
    ~GsiRequestReader();
    GsiRequestReader(const GsiRequestReader&) = delete;
    GsiRequestReader& operator=(const GsiRequestReader&) = delete;

    Status feed(std::string_view chunk);
    // The peer ended the stream.
    Status finish();
    // The body as far as it came (all of it once Complete).
    const std::string& body() const;

private:
    struct Parser;
    Status take(std::string_view bytes);

    std::unique_ptr<Parser> parser_;
    std::string pending_;     // the header block so far, then body bytes the parser has not taken yet
    std::size_t taken_ = 0;   // how much of pending_ the parser took
    std::size_t fed_ = 0;     // every byte of the request so far
    Status status_ = Status::NeedMore;
};

// One listener slice. True when this source is unavailable (wrong source, port not bindable).
boost::asio::awaitable<bool> run_cs2_gsi(GameContext& ctx, IngestSource source);

}  // namespace lorvek::commands::game::adapters
