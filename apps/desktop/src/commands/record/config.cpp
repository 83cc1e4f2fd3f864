/*
 * Turns a JSON value into a RecordingConfig, and decides which folder recordings may go into and
 * prepares it. read_recording_config starts from the defaults and applies readers from one table,
 * kFields, over them; the first bad value ends the reading with its error. Types and names are
 * judged there, while the frame rate limit and the folder have checks of their own that the reader
 * does not call. The default folder links both halves: it fills in a config without output_dir,
 * and check_recordings_root accepts it without a pick in the dialog.
 */
#include "commands/record/config.hpp"

#include "core/errno_text.hpp"
#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "app/path_grants.hpp"
#include "commands/record/session_media.hpp"
#include "core/file_io.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// `from_text` alone decides what is accepted; `names` only feeds the error message, so the two
// must be kept in step by hand. For "tv" as a source kind the error reads: unknown variant `tv`,
// expected one of `monitor`, `window`, `portal`, `region`.
template <class E>
std::expected<E, std::string> read_enum(const Value& v, std::optional<E> (*from_text)(std::string_view),
                                        std::initializer_list<std::string_view> names) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", core::json::describe(v)));
    const auto& text = v.get_ref<const std::string&>();
    if (auto e = from_text(text)) return *e;
    std::string expected;
    for (auto n : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", n);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// One item that is not a string refuses the whole list; an empty array is a valid, empty list.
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

// Joins reading and storing for the table below: a failed read passes its error on and leaves the
// field as it was.
template <class T, class R>
std::expected<void, std::string> set(T& field, R&& read) {
    if (!read) return std::unexpected(read.error());
    field = std::move(*read);
    return {};
}

using Setter = std::expected<void, std::string> (*)(RecordingConfig&, const Value&);

// One row serves both input forms: `key` is matched for objects, while the row's position is the
// index for arrays. Moving a row therefore changes what positional input means.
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
         // Null clears the source id instead of being handed to the string reader, so a config can
         // say outright that it names no source.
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

// Values that are left out keep their defaults, in both forms. The array ["/rec", 30] sets
// output_dir and framerate, and the other ten fields stay as they were.
std::expected<RecordingConfig, std::string> read_recording_config(const Value& v) {
    RecordingConfig config = default_recording_config();
    if (v.is_array()) {
        // This limit also keeps the index into kFields below within the table.
        if (v.size() > kFields.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct RecordingConfig with 12 elements", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = kFields[i].read(config, v[i]); !r) return std::unexpected(r.error());
        return config;
    }
    if (!v.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct RecordingConfig", core::json::describe(v)));
    // A key that matches no row is passed over without an error. On a bad value only the error is
    // returned, so a half-filled config does not get out.
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (const auto& field : kFields) {
            if (field.key != it.key()) continue;
            if (auto r = field.read(config, it.value()); !r) return std::unexpected(r.error());
            break;
        }
    }
    return config;
}

std::string default_output_dir() {
    if (auto videos = platform::videos_dir()) return path_text(*videos / "lorvek");
    return std::string(kFallbackRoot);
}

// Only output_dir needs working out at run time; the other fields keep the values a new
// RecordingConfig starts with.
RecordingConfig default_recording_config() {
    RecordingConfig c;
    c.output_dir = default_output_dir();
    return c;
}

// Only an absent folder is replaced by the default. An empty string counts as given and comes back
// as it is; check_recordings_root refuses it.
std::string output_dir_of(const RecordingConfig& config) { return config.output_dir ? *config.output_dir : default_output_dir(); }

// Accepts a folder on any of three grounds, tried in turn: it is spelled like the default, it
// resolves to the same place as the default, or it was picked in the dialog.
std::expected<void, std::string> check_recordings_root(const std::string& root) {
    const fs::path given(root);
    if (root.empty() || !given.is_absolute())
        return std::unexpected(fmt::format("The recordings folder must be an absolute path, not \"{}\"", root));
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // Normalizing keeps a final separator, and paths with and without one compare unequal.
        // "/v/x/../lorvek/" becomes "/v/lorvek/" and then "/v/lorvek"; the root "/" is left alone.
        if (!n.has_filename() && n != n.root_path()) n = n.parent_path();  // a trailing separator
        return n;
    };
    const fs::path fallback = normal(fs::path(default_output_dir()));
    // Compared as text first, because canonical fails for a folder that does not exist yet, as the
    // default may not before the first recording.
    if (normal(given) == fallback) return {};
    std::error_code ec;
    // Resolving links lets a link that leads to the default folder pass. When either path cannot
    // be resolved, the decision falls to the picked folders.
    const fs::path canonical = fs::canonical(given, ec);
    if (!ec) {
        const fs::path default_canonical = fs::canonical(fallback, ec);
        if (!ec && canonical == default_canonical) return {};
    }
    if (app::is_picked_folder(given)) return {};
    return std::unexpected(fmt::format(
        "The recordings folder {} was not chosen in the folder dialog; choose it there before recording into it.",
        path_text(given)));
}

std::expected<void, std::string> check_recording_values(const RecordingConfig& config) {
    if (config.framerate > kMaxFramerate)
        return std::unexpected(fmt::format("framerate {} is out of range: at most {} frames per second",
                                           config.framerate, kMaxFramerate));
    return {};
}

std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
    // Creating comes first and an existing entry is no error, so the checks below judge whatever
    // stands there now, whether it was made here or earlier. The mode given here applies only to a
    // folder this call creates.
    if (auto made = core::io::make_directory(dir, 0700); !made && made.error() != EEXIST)
        return std::unexpected(core::errno_text(made.error()));
    // Described without following a link: a link planted in the folder's place is refused.
    auto info = core::io::info(dir, false);
    if (!info) return std::unexpected(core::errno_text(info.error()));
    if (info->kind != core::io::Kind::directory || info->owner != core::io::user_id())
        return std::unexpected(fmt::format(
            "The recordings folder {} is not a folder of your own, so Lorvek will not record into it. Remove it or "
            "choose another recordings folder.",
            path_text(dir)));
    // Any access for group or others is taken away: 0755 & 077 is 055, so the folder is set to
    // 0700, while 0700 & 077 is 0 and nothing changes. This comes after the owner check, so only a
    // folder of the user's own is altered.
    if ((info->permissions & 077) != 0) {
        if (auto tightened = core::io::set_permissions(dir, 0700); !tightened)
            return std::unexpected(core::errno_text(tightened.error()));
    }
    return {};
}

std::expected<void, std::string> ensure_recordings_root(const fs::path& root) {
    // Anyone may create folders under /tmp: only a private folder of our own is used there.
    if (root.lexically_normal() == fs::path(kFallbackRoot)) return ensure_private_folder(root);
    if (root.empty()) return {};  // a relative root: the working folder itself
    std::error_code ec;
    // Missing parents are created too. The result is judged by `ec`, since the returned bool is
    // also false when the folder was already there.
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace lorvek::commands::record
