// Audio source identifiers: "win-loopback:default" (the system audio), "win-input:default", "win-input:"
// plus a device id, "win-app:" plus a program's file name; their canonical form and their labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvek::commands::audio {

inline constexpr std::string_view kLoopbackDefault = "win-loopback:default";
inline constexpr std::string_view kInputDefault = "win-input:default";
inline constexpr std::string_view kInputPrefix = "win-input:";
inline constexpr std::string_view kAppPrefix = "win-app:";

struct AudioSource {
    enum class Kind { loopback_default, input_default, input, app };
    Kind kind = Kind::loopback_default;
    std::string payload;  // the device id of `input`, the lower-cased program name of `app`
    bool operator==(const AudioSource&) const = default;
};

std::optional<AudioSource> parse_audio_source(std::string_view text);
std::string format_audio_source(const AudioSource& source);
std::string audio_source_label(const AudioSource& source, std::optional<std::string_view> device_name);
// The name without a trailing ".exe" (any letter case), trimmed.
std::string program_display_name(std::string_view name);

}  // namespace lorvek::commands::audio
