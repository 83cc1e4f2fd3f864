/*
 * Converts between the text that names an audio source and its kind and payload, and makes the
 * label shown for it. parse_audio_source normalises its input, so format_audio_source turns a
 * parsed source into one canonical spelling.
 */
#include "commands/audio/audio_source_id.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::audio {

// The exact default names are tested before the prefixes, so a default that also begins with a
// prefix is not taken for a device. Unknown text gives nullopt.
std::optional<AudioSource> parse_audio_source(std::string_view text) {
    const std::string t = core::unicode::trim_white_space(text);
    if (t == kLoopbackDefault) return AudioSource{AudioSource::Kind::loopback_default, {}};
    if (t == kInputDefault) return AudioSource{AudioSource::Kind::input_default, {}};
    // The device part is kept exactly, case included, and a bare prefix is rejected.
    if (t.starts_with(kInputPrefix) && t.size() > kInputPrefix.size())
        return AudioSource{AudioSource::Kind::input, t.substr(kInputPrefix.size())};
    if (t.starts_with(kAppPrefix)) {
        std::string rest = core::unicode::trim_white_space(std::string_view(t).substr(kAppPrefix.size()));
        if (rest.empty()) return std::nullopt;
        // Lower-casing makes spellings that differ only in case name the same program.
        return AudioSource{AudioSource::Kind::app, core::unicode::to_lower_full(rest)};
    }
    return std::nullopt;
}

// The payload is not checked: an empty one gives a bare prefix, which the parser rejects.
std::string format_audio_source(const AudioSource& s) {
    switch (s.kind) {
    case AudioSource::Kind::loopback_default: return std::string(kLoopbackDefault);
    case AudioSource::Kind::input_default: return std::string(kInputDefault);
    case AudioSource::Kind::input: return std::string(kInputPrefix) + s.payload;
    case AudioSource::Kind::app: return std::string(kAppPrefix) + s.payload;
    }
    return {};
}

std::string audio_source_label(const AudioSource& s, std::optional<std::string_view> device_name) {
    switch (s.kind) {
    case AudioSource::Kind::loopback_default: return "System audio";
    case AudioSource::Kind::input_default: return "The default microphone";
    case AudioSource::Kind::input: return device_name ? std::string(*device_name) : std::string("The microphone");
    case AudioSource::Kind::app: return fmt::format("{} audio", program_display_name(s.payload));
    }
    return {};
}

std::string program_display_name(std::string_view name) {
    std::string t = core::unicode::trim_white_space(name);
    // Removes the ending in any case, so "player.exe" becomes "player". A name that is just ".exe"
    // stays, as nothing would be left.
    if (t.size() > 4 && core::ascii::iends_with(t, ".exe")) t.resize(t.size() - 4);
    return t;
}

}  // namespace lorvek::commands::audio
