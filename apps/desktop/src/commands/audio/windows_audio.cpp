/*
 * Lists what can be recorded and finds the process behind a program source. list_audio_sources
 * takes one inventory of devices, sessions and processes on a worker thread, and
 * list_audio_source_items turns it into picker entries without asking the system again. When a
 * capture opens a program, find_program_pid picks the root of its process tree from a process
 * list, and in_process_tree then tells which processes belong to it. resolve_named_input maps a
 * plain device name to an input identifier.
 */
#include "commands/audio/windows_audio.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"
#include "platform/process_list.hpp"
#include "platform/process_tree.hpp"

namespace lorvek::commands::audio {
namespace {

namespace pa = platform::audio;

// Parent links in a process list can form a loop, for instance after a pid was reused, so a climb
// needs a limit.
constexpr int kMaxClimb = 32;

// The pointer refers into `processes` and holds only while that vector is unchanged.
const ProcessEntry* find_entry(const std::vector<ProcessEntry>& processes, std::uint32_t pid) {
    auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
    return it == processes.end() ? nullptr : &*it;
}

// This program, or a process it started (directly or further down).
bool is_own_process(const AudioDeviceInventory& inv, std::uint32_t pid) {
    std::uint32_t current = pid;
    for (int i = 0; i < kMaxClimb; ++i) {
        if (current == inv.own_pid) return true;
        const ProcessEntry* e = find_entry(inv.processes, current);
        // When the chain breaks off before reaching this program, the process counts as a foreign
        // one.
        if (!e || !e->parent_pid || *e->parent_pid == current) return false;
        current = *e->parent_pid;
    }
    return false;
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx): a two-byte
// letter counts once.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<AudioEndpoint> to_endpoint(const std::expected<pa::Endpoint, pa::AudioError>& e) {
    // An endpoint without an id cannot be opened or named in an identifier, so it is treated as
    // absent.
    if (!e || e->id.empty()) return std::nullopt;
    return AudioEndpoint{e->id, e->name};
}

}  // namespace

std::string audio_error_text(const pa::AudioError& e) {
    std::string text;
    switch (e.kind) {
    case pa::ErrorKind::unsupported: text = "this sound server cannot capture a single program's audio"; break;
    case pa::ErrorKind::blocked: text = "the sound server refuses Lorvek access to it"; break;
    case pa::ErrorKind::not_found: text = "the device is not there"; break;
    case pa::ErrorKind::invalidated: text = "the device was removed or changed"; break;
    case pa::ErrorKind::busy: text = "another program has the device to itself"; break;
    case pa::ErrorKind::other:
    case pa::ErrorKind::wrapper: text = e.description; break;
    }
    // A wrapper error is its description alone; the others get their code after a comma when they
    // have one.
    if (e.kind == pa::ErrorKind::wrapper || e.code.empty()) return text;
    return fmt::format("{}, {}", text, e.code);
}

std::vector<ProcessEntry> read_process_entries() {
    std::vector<ProcessEntry> out;
    for (auto& p : platform::list_processes()) {
        ProcessEntry e;
        e.pid = p.pid;
        // A process without a known executable keeps an empty name. It stays in the list because
        // its parent link may be needed for a climb.
        if (p.executable) e.name = core::unicode::path_text_lossy(p.executable->filename());
        e.parent_pid = platform::parent_process(p.pid);
        out.push_back(std::move(e));
    }
    return out;
}

// Only a failed connection fails the whole inventory. A missing default, input list or session
// list just leaves its field empty, and the process list is read only when single programs can be
// captured.
std::expected<AudioDeviceInventory, std::string> take_audio_inventory() {
    auto conn = pa::Connection::open();
    if (!conn) return std::unexpected(audio_error_text(conn.error()));
    AudioDeviceInventory inv;
    inv.default_render = to_endpoint(conn->default_endpoint(pa::Flow::render));
    inv.default_capture = to_endpoint(conn->default_endpoint(pa::Flow::capture));
    if (auto inputs = conn->endpoints(pa::Flow::capture))
        for (auto& e : *inputs)
            if (!e.id.empty()) inv.capture_endpoints.push_back({e.id, e.name});
    inv.per_program_supported = conn->per_program_supported();
    if (inv.per_program_supported) {
        if (auto pids = conn->session_pids()) inv.session_pids = std::move(*pids);
        inv.processes = read_process_entries();
    }
    inv.own_pid = core::io::process_id();
    return inv;
}

std::expected<AudioDeviceInventory, std::string> inventory_audio_devices() {
    // Written by the worker and read after the join, which makes the capture by reference sound.
    // Exceptions cannot cross threads, so the worker turns its own into an error value; the outer
    // catch is for a thread that could not be started.
    std::expected<AudioDeviceInventory, std::string> result = std::unexpected(std::string(kInventoryPanicked));
    try {
        std::thread worker([&] {
            try {
                result = take_audio_inventory();
            } catch (...) {
                result = std::unexpected(std::string(kInventoryPanicked));
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("could not start the audio device listing ({})", e.what()));
    }
    return result;
}

// A failed inventory gives one warning and no items. The other two warnings come with whatever can
// still be listed.
std::vector<AudioSourceItem> list_audio_sources(std::vector<std::string>& warnings) {
    auto inv = inventory_audio_devices();
    if (!inv) {
        warnings.push_back(fmt::format(fmt::runtime(kInventoryFailedWarning), inv.error()));
        return {};
    }
    if (!inv->per_program_supported) warnings.emplace_back(kPerProgramUnsupportedWarning);
    if (!inv->default_render) warnings.emplace_back(kNoDefaultOutputWarning);
    return list_audio_source_items(*inv);
}

std::vector<AudioSourceItem> list_audio_source_items(const AudioDeviceInventory& inv) {
    std::vector<AudioSourceItem> out;
    if (inv.default_render)
        out.push_back({std::string(kLoopbackDefault), fmt::format("System audio \u00b7 {}", inv.default_render->name),
                       true, "device"});
    if (inv.default_capture)
        out.push_back({std::string(kInputDefault), fmt::format("Default microphone \u00b7 {}", inv.default_capture->name),
                       true, "device"});
    for (const auto& e : inv.capture_endpoints)
        out.push_back({std::string(kInputPrefix) + e.id, e.name, false, "device"});
    if (!inv.per_program_supported) return out;

    // `name` is lower-cased and serves both the identifier and the duplicate check; `key` is the
    // lower-cased display name, used for sorting.
    struct Program {
        std::string name;
        std::string display;
        std::string key;
    };
    std::vector<Program> programs;
    for (std::uint32_t pid : inv.session_pids) {
        // Leaves out this program and its children, so the recorder does not offer its own sound.
        if (pid == 0 || is_own_process(inv, pid)) continue;
        const ProcessEntry* e = find_entry(inv.processes, pid);
        if (!e) continue;
        std::string lower = core::unicode::to_lower_full(e->name);
        // One entry per program name, however many of its processes have a session; the first one
        // supplies the spelling shown.
        if (lower.empty() ||
            std::any_of(programs.begin(), programs.end(), [&](const Program& p) { return p.name == lower; }))
            continue;
        std::string display = program_display_name(e->name);
        programs.push_back({std::move(lower), display, core::unicode::to_lower_full(display)});
    }
    // Sorting by the lower-cased name puts "alpha" before "Beta", which plain byte order would
    // not. Equal keys, such as those of "foo" and "foo.exe", keep their session order.
    std::stable_sort(programs.begin(), programs.end(), [](const Program& a, const Program& b) { return a.key < b.key; });
    for (auto& p : programs)
        out.push_back({std::string(kAppPrefix) + p.name, fmt::format("{} audio", p.display), false, "application"});
    return out;
}

// Exact matches are tried over the whole list before any cut-off name, and the first hit wins.
// Blank text finds nothing.
std::optional<std::string> resolve_named_input(std::string_view text, const std::vector<AudioEndpoint>& endpoints) {
    const std::string t = core::unicode::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    for (const auto& e : endpoints)
        if (e.name == t) return std::string(kInputPrefix) + e.id;
    // Some systems cut device names at 31 characters; such a name still finds its device.
    if (scalar_count(t) == 31)
        for (const auto& e : endpoints)
            if (e.name.starts_with(t)) return std::string(kInputPrefix) + e.id;
    return std::nullopt;
}

std::vector<std::uint32_t> matching_process_pids(const std::vector<ProcessEntry>& processes, std::string_view name) {
    std::vector<std::uint32_t> out;
    for (const auto& p : processes)
        if (core::ascii::iequals(p.name, name)) out.push_back(p.pid);
    return out;
}

// Starts at the lowest matching pid that has an audio session, or the lowest of all, and climbs
// while the parent has the same name. With 40 and its child 52 both "app.exe" and the session at
// 52, the result is 40, so the tree also covers 40's other children.
std::optional<std::uint32_t> find_program_pid(const std::vector<ProcessEntry>& processes, std::string_view name,
                                              const std::vector<std::uint32_t>& session_pids) {
    auto pids = matching_process_pids(processes, name);
    if (pids.empty()) return std::nullopt;
    std::sort(pids.begin(), pids.end());
    std::uint32_t current = pids.front();
    for (std::uint32_t pid : pids)
        if (std::find(session_pids.begin(), session_pids.end(), pid) != session_pids.end()) {
            current = pid;
            break;
        }
    auto matching = [&](std::uint32_t pid) -> const ProcessEntry* {
        const ProcessEntry* e = find_entry(processes, pid);
        return e && core::ascii::iequals(e->name, name) ? e : nullptr;
    };
    for (int step = 0; step < kMaxClimb; ++step) {
        const ProcessEntry* e = matching(current);
        if (!e || !e->parent_pid || *e->parent_pid == current || !matching(*e->parent_pid)) break;
        current = *e->parent_pid;
    }
    return current;
}

// Asks the platform for each parent at the time of the call instead of using a list, so a process
// started after the stream was opened is placed too. The root belongs to its own tree; a chain
// that breaks off or exceeds 64 steps does not.
bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
    std::uint32_t current = pid;
    for (int i = 0; i < 64; ++i) {
        if (current == root) return true;
        auto parent = platform::parent_process(current);
        if (!parent || *parent == current) return false;
        current = *parent;
    }
    return false;
}

}  // namespace lorvek::commands::audio
