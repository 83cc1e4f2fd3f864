/*
 * Reads a recording's settings from JSON over a full set of defaults, so a value that is not given
 * keeps its default. One table of rows, each pairing a key with a small reader, serves both input
 * forms: an array walks it by index, an object looks its keys up in it. Every reader reports
 * failure as text, and the first failure ends the read with no config returned. Enum names sit in
 * tables of their own, used for reading and for writing alike. The frame rate cap is a separate
 * check that the reader does not make, so a caller has to run it on the result.
 */
#include "commands/capture/recording_config.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

#include "core/unicode.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::commands::capture {

using core::json::Value;

namespace {

// The match is exact, case included: "gpu" is found, "GPU" and " gpu" give none.
template <class E, std::size_t N>
std::optional<E> from_text(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [value, name] : table)
        if (name == text) return value;
    return std::nullopt;
}

// A value without a row gives an empty view. The views point at string literals, so they stay
// valid after the call.
template <class E, std::size_t N>
std::string_view to_text_in(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    return {};
}

// A new enumerator needs a row here and, to be named in the refusal text, an entry in the list its
// kFields row passes to read_enum; that list is written out separately and nothing ties the two
// together.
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

// The names serve the refusal text only; what is accepted is decided by from_text. For the
// encoder, "fast" gives: unknown variant `fast`, expected one of `auto`, `gpu`, `vulkan`, `cpu`.
template <class E>
std::expected<E, std::string> read_enum(const Value& v, std::optional<E> (*from_text)(std::string_view),
                                        std::initializer_list<std::string_view> names) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", core::json::describe(v)));
    const auto& text = v.get_ref<const std::string&>();
    if (auto e = from_text(text)) return *e;
    std::string expected;
    // The separator depends on the text built so far, so the first name gets none.
    for (auto n : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", n);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// One bad item refuses the whole list. Order and duplicates are kept, and an empty array gives an
// empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const Value& v) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", core::json::describe(v)));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto s = core::json::read_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Assigns only after a successful read, so a failure leaves the field as it was. Field and result
// types are deduced apart, which lets a plain string go into an optional one.
template <class T, class R>
std::expected<void, std::string> set(T& field, R&& read) {
    if (!read) return std::unexpected(read.error());
    field = std::move(*read);
    return {};
}

using Setter = std::expected<void, std::string> (*)(RecordingConfig&, const Value&);

// The readers capture nothing, so they convert to plain function pointers and the table needs no
// allocation for them.
struct Field {
    std::string_view key;
    Setter read;
};

// The declared order: the positional form takes its values in this order.
const std::array<Field, 12> kFields{{
    {"output_dir", [](RecordingConfig& c, const Value& v) { return set(c.output_dir, core::json::read_string(v)); }},
    {"framerate", [](RecordingConfig& c, const Value& v) { return set(c.framerate, core::json::read_u32(v)); }},
    {"capture_cursor", [](RecordingConfig& c, const Value& v) { return set(c.capture_cursor, core::json::read_bool(v)); }},
    {"video_source_kind",
     [](RecordingConfig& c, const Value& v) {
         return set(c.video_source_kind,
                    read_enum<VideoSourceKind>(v, video_source_kind_from_text, {"monitor", "window", "portal", "region"}));
     }},
    {"video_source_id",
     [](RecordingConfig& c, const Value& v) -> std::expected<void, std::string> {
         // An explicit null means no id, the same as leaving the key out, and is handled before
         // the string reader sees it.
         if (v.is_null()) {
             c.video_source_id.reset();
             return {};
         }
         return set(c.video_source_id, core::json::read_string(v));
     }},
    {"audio_sources", [](RecordingConfig& c, const Value& v) { return set(c.audio_sources, read_string_list(v)); }},
    {"video_scale",
     [](RecordingConfig& c, const Value& v) {
         return set(c.video_scale,
                    read_enum<VideoScale>(v, video_scale_from_text, {"source", "r1440", "r1080", "r720", "r480"}));
     }},
    {"crf", [](RecordingConfig& c, const Value& v) { return set(c.crf, core::json::read_u8(v)); }},
    {"encoder_preset", [](RecordingConfig& c, const Value& v) { return set(c.encoder_preset, core::json::read_string(v)); }},
    {"audio_bitrate_kbps", [](RecordingConfig& c, const Value& v) { return set(c.audio_bitrate_kbps, core::json::read_u32(v)); }},
    {"buffer_mode", [](RecordingConfig& c, const Value& v) { return set(c.buffer_mode, core::json::read_bool(v)); }},
    {"encoder",
     [](RecordingConfig& c, const Value& v) {
         return set(c.encoder,
                    read_enum<EncoderPreference>(v, encoder_preference_from_text, {"auto", "gpu", "vulkan", "cpu"}));
     }},
}};

}  // namespace

std::string_view to_text(EncoderPreference p) { return to_text_in(kPreferences, p); }
std::string_view to_text(VideoScale s) { return to_text_in(kScales, s); }
std::string_view to_text(VideoSourceKind k) { return to_text_in(kKinds, k); }
std::optional<EncoderPreference> encoder_preference_from_text(std::string_view t) { return from_text(kPreferences, t); }
std::optional<VideoScale> video_scale_from_text(std::string_view t) { return from_text(kScales, t); }
std::optional<VideoSourceKind> video_source_kind_from_text(std::string_view t) { return from_text(kKinds, t); }

std::expected<RecordingConfig, std::string> read_recording_config(const Value& v) {
    RecordingConfig config = default_recording_config();
    if (v.is_array()) {
        // Only a longer list is refused. A shorter one fills the leading fields: two values set
        // output_dir and framerate, and the other ten keep their defaults. This bound also keeps
        // the index into kFields valid.
        if (v.size() > kFields.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct RecordingConfig with 12 elements", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = kFields[i].read(config, v[i]); !r) return std::unexpected(r.error());
        return config;
    }
    if (!v.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct RecordingConfig", core::json::describe(v)));
    for (auto it = v.begin(); it != v.end(); ++it) {
        // Kept out of kFields so that the positional form stays at twelve values; it can be given
        // by key only. The portal token and parent window have no reader at all, so such keys are
        // skipped like unknown ones.
        if (it.key() == "portal_chooser") {
            if (auto r = set(config.portal_chooser, core::json::read_bool(it.value())); !r) return std::unexpected(r.error());
            continue;
        }
        // A key that matches no row runs through the loop without effect, which is how unknown
        // keys are skipped.
        for (const auto& field : kFields) {
            if (field.key != it.key()) continue;
            if (auto r = field.read(config, it.value()); !r) return std::unexpected(r.error());
            break;
        }
    }
    return config;
}

std::string default_output_dir() {
    if (auto videos = platform::videos_dir()) return core::unicode::path_text_lossy(*videos / "lorvek");
    return std::string(kFallbackRoot);
}

RecordingConfig default_recording_config() {
    RecordingConfig c;
    c.output_dir = default_output_dir();
    return c;
}

// A config from default_recording_config already carries a folder; the fallback covers one whose
// output_dir was left unset.
std::string output_dir_of(const RecordingConfig& config) { return config.output_dir ? *config.output_dir : default_output_dir(); }

// The cap itself is allowed: 240 passes, 241 is refused.
std::expected<void, std::string> check_recording_values(const RecordingConfig& config) {
    if (config.framerate > kMaxFramerate)
        return std::unexpected(fmt::format("framerate {} is out of range: at most {} frames per second",
                                           config.framerate, kMaxFramerate));
    return {};
}

}  // namespace lorvek::commands::capture
