// What ffmpeg decodes from a recording, for tests that check its picture.
#pragma once

#include <array>
#include <cstdlib>
#include <string>

#include "support/sessions.hpp"

namespace lorvek::testing {

// The colour (r, g, b) of one pixel of the frame at `seconds`; -1s when nothing was decoded.
inline std::array<int, 3> decoded_pixel(const std::string& file, double seconds, int x, int y) {
    std::string rgb = run_capture("ffmpeg -v error -ss " + std::to_string(seconds) + " -i 'file:" + file +
                                  "' -frames:v 1 -vf crop=2:2:" + std::to_string(x) + ":" + std::to_string(y) +
                                  " -f rawvideo -pix_fmt rgb24 -");
    if (rgb.size() < 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]), static_cast<unsigned char>(rgb[2])};
}

// Within what an encoder's rounding leaves of a flat colour.
inline bool close_to(std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
}

}  // namespace lorvek::testing
