// The sidecar record as JSON: its members in file order, and the strict reading of a file's value.
#include <array>
#include <fmt/format.h>

#include "commands/recordings/sidecar.hpp"

namespace lorvek::commands::record {

using core::json::Value;

namespace {

// An empty optional adds no key at all. The reader leaves a member without a key at its default,
// which is also empty, so absence survives a write and a read.
template <class T>
void put(Value& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

using Reader = std::expected<void, std::string> (*)(RecordingMeta&, const Value&);

// The field changes only once the reader has succeeded; on a failure it keeps its value and the
// reader's reason goes up to meta_from_json, which adds the key.
template <class T, class F>
std::expected<void, std::string> assign(T& field, const Value& v, F read) {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    field = std::move(*r);
    return {};
}

// Unlike assign, a null is accepted here and clears the field, so a null and a missing key both
// end as an empty optional.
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

// These lambdas capture nothing, which is what lets them convert to the plain function pointer in
// Reader.
#define LORVEK_TEXT(member) [](RecordingMeta& m, const Value& v) { return assign(m.member, v, core::json::read_string); }
#define LORVEK_OPT(member, reader) \
    [](RecordingMeta& m, const Value& v) { return assign_opt(m.member, v, reader); }

struct Member {
    std::string_view key;
    Reader read;
};

// The order is part of the format, because the array form is read by index: a new member belongs
// at the end, with its line in to_json and the count raised. A count above the number of entries
// would compile and leave an entry with a null reader. For example, an array holding a start text,
// null and 12.5 sets the start, no end and a duration of 12.5.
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

}  // namespace

// Whatever j held is dropped first. The start and the two counters are written even when empty or
// 0.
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
        // Index 0 is the start time, so refusing an empty array is enough to require it here. A
        // shorter array leaves the remaining members at their defaults, while an 18th value would
        // have no reader.
        if (v.empty() || v.size() > kMembers.size()) return std::unexpected("invalid length for struct RecordingMeta");
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = kMembers[i].read(m, v[i]); !r) return std::unexpected(fmt::format("`{}`: {}", kMembers[i].key, r.error()));
        return m;
    }
    if (!v.is_object()) return std::unexpected("expected struct RecordingMeta");
    bool has_start = false;
    // The strict parser has already refused a key given twice.
    for (auto it = v.begin(); it != v.end(); ++it) {
        // A key that matches no entry is passed over without an error. It is not kept in the
        // record either, so the next rewrite of the sidecar drops it.
        for (const auto& member : kMembers) {
            if (member.key != it.key()) continue;
            if (auto r = member.read(m, it.value()); !r) return std::unexpected(fmt::format("`{}`: {}", member.key, r.error()));
            if (member.key == "started_at_iso") has_start = true;
            break;
        }
    }
    // A flag is needed because an empty start text that was given looks the same in the record as
    // one that was missing.
    if (!has_start) return std::unexpected("missing field `started_at_iso`");
    return m;
}

}  // namespace lorvek::commands::record
