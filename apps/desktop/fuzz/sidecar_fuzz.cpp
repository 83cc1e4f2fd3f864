// The sidecar reader on arbitrary file contents: it never crashes, and whatever it accepts is
// written back in the file form and read again to the very same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/recordings/sidecar.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lorvek;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = core::json::parse_strict(text);
    if (!value) return 0;
    auto meta = commands::record::meta_from_json(*value);
    if (!meta) return 0;
    core::json::Value written;
    to_json(written, *meta);
    auto file = core::json::write_pretty(written);
    if (!file) std::abort();
    auto again = core::json::parse_strict(*file);
    if (!again) std::abort();
    auto reread = commands::record::meta_from_json(*again);
    if (!reread || !(*reread == *meta)) std::abort();
    return 0;
}
