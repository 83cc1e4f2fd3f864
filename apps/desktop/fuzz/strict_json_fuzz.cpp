// Strict JSON reading: never crashes, and whatever it accepts survives a write and a re-read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace lj = lorvek::core::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lj::parse_strict(text);
    if (!parsed) return 0;
    auto compact = lj::write_compact(*parsed);
    auto pretty = lj::write_pretty(*parsed);
    if (!compact || !pretty) std::abort();  // accepted text is valid UTF-8, so it can be written
    auto again = lj::parse_strict(*pretty);
    if (!again || lj::write_compact(*again) != compact) std::abort();
    (void)lj::read_u64(*parsed);
    (void)lj::read_i32(*parsed);
    (void)lj::read_f64(*parsed);
    return 0;
}
