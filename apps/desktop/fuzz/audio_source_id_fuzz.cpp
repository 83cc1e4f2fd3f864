// Audio source identifiers come from the page's recording configuration: parsing never crashes, a
// parsed identifier's canonical form parses to the same source, and canonical forms are fixed points.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/audio/audio_source_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lorvek::commands;
    using namespace lorvek::commands::audio;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto source = parse_audio_source(text);
    if (!source) return 0;
    const std::string canonical = format_audio_source(*source);
    auto again = parse_audio_source(canonical);
    if (!again || !(*again == *source) || format_audio_source(*again) != canonical) std::abort();
    (void)audio_source_label(*source, std::nullopt);
    (void)program_display_name(source->payload);
    return 0;
}
