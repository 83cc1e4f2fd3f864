// The heaviest mix of page calls, as a hostile script in the page keeps it in flight while recording:
// listings of a root with many sessions, HUD frames, finishes of old captures, encoder probes, byte
// and text reads, sidecar reads and pending-stream lists. The whole-program flood test and the
// control bench share it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.hpp"

namespace lorvek::testing::control_flood {

// As page::kTimedCall, right after a burst of `burst` listings the page sends at once: `before` says how
// many of them had answered when the command did. The burst is awaited before the script answers.
inline constexpr const char* kCallBehindBurst = R"(
    const [cmd, args, burst] = arguments;
    const invoke = window.__lorvek.invoke;
    let settled = 0;
    const listings = [];
    for (let i = 0; i < burst; i++) listings.push(invoke('get_recent_recordings', {}).then(() => settled++, () => settled++));
    const t0 = performance.now();
    let out;
    try {
        const value = await invoke(cmd, args);
        out = { value, ms: performance.now() - t0, before: settled };
    } catch (e) {
        out = { rejected: String(e && e.message || e), ms: performance.now() - t0, before: settled };
    }
    await Promise.all(listings);
    return out;)";

// Lanes of calls, each sending its next call as soon as the one before settles, until
// window.__flood.stop. Outcomes are counted per command: answered, refused for its bound, or anything
// else (the first 20 kept). Answers the number of lanes.
inline constexpr const char* kFlood = R"(
    const [finishes, big, text, meta] = arguments;
    const f = window.__flood = { stop: false, ok: {}, refused: {}, other: [], lanes: 0 };
    const invoke = window.__lorvek.invoke;
    const count = (table, cmd) => { table[cmd] = (table[cmd] || 0) + 1; };
    const lane = async (cmd, args) => {
        f.lanes++;
        for (let i = 0; !f.stop; i++) {
            try { await invoke(cmd, args(i)); count(f.ok, cmd); }
            catch (e) {
                const t = String(e && e.message || e);
                if (t.startsWith('Too many ') || t.startsWith('Refused: ')) count(f.refused, cmd);
                // No overlay program runs beside these runs: its frames may say so.
                else if (cmd === 'overlay_render' && t.includes('overlay')) count(f.refused, cmd);
                else if (f.other.length < 20) f.other.push(cmd + ': ' + t);
            }
        }
        f.lanes--;
    };
    const lanes = [
        [6, 'get_recent_recordings', () => ({})],
        [6, 'overlay_render', (i) => ({ frame: { v: 1, hud: { state: 'recording', n: i }, toasts: [] } })],
        [6, 'finish_recording_file', (i) => ({ filePath: finishes[i % finishes.length] })],
        [2, 'get_encoder_info', () => ({})],
        [4, 'read_file_range', () => ({ filePath: big, offset: 0, len: 4 * 1024 * 1024 })],
        [2, 'read_text_file', () => ({ filePath: text })],
        [2, 'get_recording_meta', () => ({ filePath: meta })],
        [2, 'list_pending_streams', () => ({})],
    ];
    for (const [n, cmd, args] of lanes) for (let l = 0; l < n; l++) lane(cmd, args);
    return f.lanes;)";
inline constexpr int kLanes = 30;

// Fills `root` with what the flood works on: `sessions` session folders of one recording and its
// sidecar each, 12 fragmented captures to finish, an 8 MiB file and a text file. The arguments of
// kFlood, or null when ffmpeg could not make the captures.
inline nlohmann::json make_flood_files(const std::filesystem::path& root, int sessions) {
    namespace fs = std::filesystem;
    for (int s = 0; s < sessions; ++s) {
        const fs::path session = root / ("session_" + std::to_string(s));
        fs::create_directories(session);
        std::ofstream(session / "recording.mp4") << "not really a recording";
        std::ofstream(session / "recording.lorvek.json")
            << R"({"started_at_iso":"2026-01-01T20:00:00Z","duration_secs":)" << s << "}";
    }
    const fs::path old = root / "old";
    fs::create_directories(old);
    const fs::path first = old / "f0.mp4";
    auto made = core::Command("ffmpeg")
                    .args({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2",
                           "-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov", first.string()})
                    .output(std::chrono::seconds(60));
    if (!made || !made->status.success()) return nullptr;
    std::vector<std::string> finishes;
    for (int i = 0; i < 12; ++i) {
        const fs::path file = old / ("f" + std::to_string(i) + ".mp4");
        if (i > 0) fs::copy_file(first, file, fs::copy_options::overwrite_existing);
        finishes.push_back(file.string());
    }
    const fs::path big = old / "big.bin", text = old / "notes.txt";
    std::ofstream out(big, std::ios::binary);
    const std::string block(1024 * 1024, 'b');
    for (int i = 0; i < 8; ++i) out << block;
    std::ofstream notes(text);
    for (int i = 0; i < 20000; ++i) notes << "a line of the night's notes, number " << i << "\n";
    const std::string meta = (root / (sessions > 0 ? "session_0" : "old") / "recording.mp4").string();
    return nlohmann::json::array({finishes, big.string(), text.string(), meta});
}

}  // namespace lorvek::testing::control_flood
