// The accelerator parser takes text straight from settings.json and the page. Whatever it accepts must
// print back to a text that parses to the same combination, and every refusal must say why.
#include "platform/global_shortcuts.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = lorvek::platform::parse_accelerator(text);
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    auto again = lorvek::platform::parse_accelerator(parsed->text());
    if (!again || again->id() != parsed->id()) std::abort();
    return 0;
}
