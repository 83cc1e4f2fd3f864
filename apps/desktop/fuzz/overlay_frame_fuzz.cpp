// Feeds arbitrary bytes through the overlay's frame-line reader as its input thread does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "overlay/src/frame.hpp"

using namespace lorvek::overlay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    LineResult r = parse_frame_line(text);
    if (auto* f = std::get_if<Frame>(&r)) {
        if (f->v != kFrameVersion) std::abort();  // other versions are refused, never drawn
        for (const Toast& t : f->toasts) {
            if (t.count) (void)count_text(*t.count);
            (void)has_detail(t);
            (void)parse_color(t.title_color, Color{});
        }
    } else if (auto* e = std::get_if<FrameError>(&r)) {
        if (e->text.empty()) std::abort();  // every refusal says why
    }
    return 0;
}
