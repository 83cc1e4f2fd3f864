#include "commands/record/sidecar.hpp"

#include <array>
#include <fmt/format.h>
#include <mutex>

#include "core/files.hpp"
#include "commands/record/session_media.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

std::mutex& sidecar_mutex() {
    static std::mutex m;
    return m;
}

template <class T>
void put(Value& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

using Reader = std::expected<void, std::string> (*)(RecordingMeta&, const Value&);

template <class T, class F>
std::expected<void, std::string> assign(T& field, const Value& v, F read) {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    field = std::move(*r);
    return {};
}

template <class T, class F>
std::expected<void, std::string> assign_opt(std::optional<T>& field, const Value& v, F read) {
    if (v.is_null()) {
        field.reset();
        return {};
    }
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    field = std::move(*r);
    return {};
}

#define LORVEK_TEXT(member) [](RecordingMeta& m, const Value& v) { return assign(m.member, v, core::json::read_string); }
#define LORVEK_OPT(member, reader) \
    [](RecordingMeta& m, const Value& v) { return assign_opt(m.member, v, reader); }

struct Member {
    std::string_view key;
    Reader read;
};

const std::array<Member, 17> kMembers{{
    {"started_at_iso", LORVEK_TEXT(started_at_iso)},
    {"ended_at_iso", LORVEK_OPT(ended_at_iso, core::json::read_string)},
    {"duration_secs", LORVEK_OPT(duration_secs, core::json::read_f64)},
    {"backend", LORVEK_OPT(backend, core::json::read_string)},
    {"segment_count", [](RecordingMeta& m, const Value& v) { return assign(m.segment_count, v, core::json::read_u64); }},
    {"combat_started_at_utc", LORVEK_OPT(combat_started_at_utc, core::json::read_string)},
    {"combat_ended_at_utc", LORVEK_OPT(combat_ended_at_utc, core::json::read_string)},
    {"zone_id", LORVEK_OPT(zone_id, core::json::read_string)},
    {"zone_name", LORVEK_OPT(zone_name, core::json::read_string)},
    {"segment_outcome", LORVEK_OPT(segment_outcome, core::json::read_string)},
    {"segment_index", LORVEK_OPT(segment_index, core::json::read_i32)},
    {"clips_saved", [](RecordingMeta& m, const Value& v) { return assign(m.clips_saved, v, core::json::read_u64); }},
    {"stream_video_id", LORVEK_OPT(stream_video_id, core::json::read_string)},
    {"stream_session_id", LORVEK_OPT(stream_session_id, core::json::read_string)},
    {"stream_file_name", LORVEK_OPT(stream_file_name, core::json::read_string)},
    {"started_at_mono_ms", LORVEK_OPT(started_at_mono_ms, core::json::read_u64)},
    {"started_at_mono_basis", LORVEK_OPT(started_at_mono_basis, core::json::read_string)},
}};

#undef LORVEK_TEXT
#undef LORVEK_OPT

std::expected<void, std::string> write_unlocked(const fs::path& folder, const RecordingMeta& meta) {
    const fs::path file = sidecar_path(folder);
    Value j;
    to_json(j, meta);
    auto text = core::json::write_pretty(j);
    if (!text) return std::unexpected(fmt::format("Failed to write recording sidecar at {}: {}", path_text(file), text.error()));
    auto written = core::files::write_replace(file, *text);
    if (!written)
        return std::unexpected(fmt::format("Failed to write recording sidecar at {}: {}", path_text(file), written.error()));
    return {};
}

std::optional<RecordingMeta> read_unlocked(const fs::path& folder) {
    auto text = core::files::read_all(sidecar_path(folder));
    if (!text) return std::nullopt;
    auto value = core::json::parse_strict(*text);
    if (!value) return std::nullopt;
    auto meta = meta_from_json(*value);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

}  // namespace

void to_json(Value& j, const RecordingMeta& m) {
    j = Value::object();
    j["started_at_iso"] = m.started_at_iso;
    put(j, "ended_at_iso", m.ended_at_iso);
    put(j, "duration_secs", m.duration_secs);
    put(j, "backend", m.backend);
    j["segment_count"] = m.segment_count;
    put(j, "combat_started_at_utc", m.combat_started_at_utc);
    put(j, "combat_ended_at_utc", m.combat_ended_at_utc);
    put(j, "zone_id", m.zone_id);
    put(j, "zone_name", m.zone_name);
    put(j, "segment_outcome", m.segment_outcome);
    put(j, "segment_index", m.segment_index);
    j["clips_saved"] = m.clips_saved;
    put(j, "stream_video_id", m.stream_video_id);
    put(j, "stream_session_id", m.stream_session_id);
    put(j, "stream_file_name", m.stream_file_name);
    put(j, "started_at_mono_ms", m.started_at_mono_ms);
    put(j, "started_at_mono_basis", m.started_at_mono_basis);
}

std::expected<RecordingMeta, std::string> meta_from_json(const Value& v) {
    RecordingMeta m;
    if (v.is_array()) {
        if (v.empty() || v.size() > kMembers.size()) return std::unexpected("invalid length for struct RecordingMeta");
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = kMembers[i].read(m, v[i]); !r) return std::unexpected(fmt::format("`{}`: {}", kMembers[i].key, r.error()));
        return m;
    }
    if (!v.is_object()) return std::unexpected("expected struct RecordingMeta");
    bool has_start = false;
    // The strict parser has already refused a key given twice.
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (const auto& member : kMembers) {
            if (member.key != it.key()) continue;
            if (auto r = member.read(m, it.value()); !r) return std::unexpected(fmt::format("`{}`: {}", member.key, r.error()));
            if (member.key == "started_at_iso") has_start = true;
            break;
        }
    }
    if (!has_start) return std::unexpected("missing field `started_at_iso`");
    return m;
}

fs::path sidecar_path(const fs::path& folder) { return folder / kSidecarName; }

std::expected<void, std::string> write_sidecar(const fs::path& folder, const RecordingMeta& meta) {
    std::lock_guard lock(sidecar_mutex());
    return write_unlocked(folder, meta);
}

std::optional<RecordingMeta> read_sidecar(const fs::path& folder) {
    // Writes rename a whole file into place, so a read needs no lock.
    return read_unlocked(folder);
}

bool is_stream_marked(const std::optional<fs::path>& folder) {
    if (!folder) return false;
    auto meta = read_sidecar(*folder);
    return meta && meta->stream_video_id;
}

std::expected<bool, std::string> rewrite_sidecar(const fs::path& folder, const SidecarBuilder& build) {
    std::lock_guard lock(sidecar_mutex());
    auto meta = build(read_unlocked(folder));
    if (!meta) return false;
    auto written = write_unlocked(folder, *meta);
    if (!written) return std::unexpected(written.error());
    return true;
}

std::expected<bool, std::string> update_sidecar(const fs::path& folder, const std::function<void(RecordingMeta&)>& change) {
    return rewrite_sidecar(folder, [&](std::optional<RecordingMeta> meta) {
        if (meta) change(*meta);
        return meta;
    });
}

}  // namespace lorvek::commands::record
