// The game-state listener's request reading and round step on arbitrary bytes: never crashes,
// the same bytes give the same outcome however they are split into reads, and a body never
// exceeds its cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/game/adapters/cs2.hpp"

using namespace lorvek::commands::game;
using namespace lorvek::commands::game::adapters;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    GsiRequestReader whole;
    auto a = whole.feed(bytes);
    if (a == GsiRequestReader::Status::NeedMore) a = whole.finish();

    GsiRequestReader split;
    auto b = GsiRequestReader::Status::NeedMore;
    std::size_t step = size % 7 + 1;
    for (std::size_t i = 0; i < size && b == GsiRequestReader::Status::NeedMore; i += step)
        b = split.feed(bytes.substr(i, step));
    if (b == GsiRequestReader::Status::NeedMore) b = split.finish();

    if (a != b) std::abort();
    if (a == GsiRequestReader::Status::Complete) {
        if (whole.body() != split.body() || whole.body().size() > kGsiBodyLimit) std::abort();
        auto body = nlohmann::json::parse(whole.body(), nullptr, false);
        if (!body.is_discarded()) {
            GsiRound round;
            (void)gsi_round_step(round, body);
            (void)gsi_round_step(round, body);
        }
    }
    return 0;
}
