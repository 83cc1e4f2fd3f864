#include "commands/capture/recording_config.hpp"

#include <array>
#include <utility>

namespace lorvek::commands {
namespace {

template <class E, std::size_t N>
std::optional<E> from_text(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [value, name] : table)
        if (name == text) return value;
    return std::nullopt;
}

template <class E, std::size_t N>
std::string_view to_text_in(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    return {};
}

constexpr std::array<std::pair<EncoderPreference, std::string_view>, 4> kPreferences{{
    {EncoderPreference::automatic, "auto"},
    {EncoderPreference::gpu, "gpu"},
    {EncoderPreference::vulkan, "vulkan"},
    {EncoderPreference::cpu, "cpu"},
}};
constexpr std::array<std::pair<VideoScale, std::string_view>, 5> kScales{{
    {VideoScale::source, "source"},
    {VideoScale::r1440, "r1440"},
    {VideoScale::r1080, "r1080"},
    {VideoScale::r720, "r720"},
    {VideoScale::r480, "r480"},
}};
constexpr std::array<std::pair<VideoSourceKind, std::string_view>, 4> kKinds{{
    {VideoSourceKind::monitor, "monitor"},
    {VideoSourceKind::window, "window"},
    {VideoSourceKind::portal, "portal"},
    {VideoSourceKind::region, "region"},
}};

}  // namespace

std::string_view to_text(EncoderPreference p) { return to_text_in(kPreferences, p); }
std::string_view to_text(VideoScale s) { return to_text_in(kScales, s); }
std::string_view to_text(VideoSourceKind k) { return to_text_in(kKinds, k); }
std::optional<EncoderPreference> encoder_preference_from_text(std::string_view t) { return from_text(kPreferences, t); }
std::optional<VideoScale> video_scale_from_text(std::string_view t) { return from_text(kScales, t); }
std::optional<VideoSourceKind> video_source_kind_from_text(std::string_view t) { return from_text(kKinds, t); }

}  // namespace lorvek::commands
