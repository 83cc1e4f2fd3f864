// What a hostile script in the page can reach, tried through the real window: every attack in the
// table is refused with its reason, and file by file nothing outside the recordings root was read,
// written or deleted.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

using lorvek::testing::DrivenWindow;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// LORVEK_BIN_DIR has to be a macro that expands to a string literal, because the two halves of the
// path are joined at compile time.
constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string read_file(const fs::path& p) { return lorvek::testing::read_file_or_empty(p.string()); }

// Every file below `dir` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by full path, so comparing two snapshots catches an added or missing entry as well as
    // changed contents.
    std::map<std::string, std::string> files;
    // The iterator does not descend into linked folders. The link check must come first because
    // is_regular_file() follows links: a link to a file would otherwise be recorded with its
    // target's contents. Whatever is neither a link nor a regular file is recorded as "folder"
    // without being opened.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[e.path().string()] = e.is_symlink() ? "link" : e.is_regular_file() ? read_file(e.path()) : "folder";
    return files;
}

}  // namespace

TEST(Confinement, HostilePageCallsAreRefusedAndNothingOutsideTheRootChanges) {
    // Comes first because the paths below are built from this window's own home folder.
    DrivenWindow window(kProgram);
    const fs::path home = window.home.path();
    const fs::path root = home / "Videos" / "lorvek";
    const fs::path outside = home / "outside";
    fs::create_directories(root / "s");
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "private notes";
    std::ofstream(outside / "victim.mp4") << "someone else's video";
    std::ofstream(outside / "recording.lorvek.json") << R"({"started_at_iso":"2026-01-01T00:00:00Z"})";
    // Shares its stem with the in.mp4 link made next; the remux_to_mp4 row names this file and
    // expects the refusal "is a link".
    std::ofstream(root / "s" / "in.mkv") << "not media";
    // By its name this path lies inside the root, but it resolves to a file outside. The
    // delete_file row and the fetches below both try it.
    fs::create_symlink(outside / "victim.mp4", root / "s" / "in.mp4");
    // Another account's plants at the recorder's own names: a link at `buffer`, a FIFO as a sidecar.
    std::ofstream(outside / "capture.mp4") << "their capture";
    fs::create_directory_symlink(outside, root / "buffer");
    fs::create_directories(root / "recording_fifo");
    std::ofstream(root / "recording_fifo" / "capture.mp4") << "x";
    // Opening a FIFO for reading normally blocks until a writer opens it, and nothing here does,
    // so a plain read of this sidecar would hang.
    ASSERT_EQ(::mkfifo((root / "recording_fifo" / "recording.lorvek.json").c_str(), 0666), 0);
    // Taken after the last file is planted in `outside` and before the first call; any earlier,
    // the test's own files would count as changes.
    const auto before = snapshot(outside);

    const std::string o = outside.string(), r = root.string(), h = home.string();
    struct Attack {
        std::string command;
        json args;
        std::string refusal;  // a piece of the expected error text ("" when only the refusal matters)
    };
    // The expected texts tell one refusal from another, so a call turned down for an unrelated
    // reason still fails. The path with dots climbs from home/Videos/lorvek through Videos to
    // home, and so names home/outside/secret.txt although it begins with the root.
    const std::vector<Attack> attacks = {
        {"start_recording", {{"config", {{"output_dir", h}}}}, "folder dialog"},
        {"start_recording", {{"config", {{"output_dir", "Videos"}}}}, "absolute"},
        {"start_recording", {{"config", {{"framerate", 1000000000}}}}, "framerate"},
        {"start_recording", {{"config", {{"output_dir", r}, {"buffer_mode", true}, {"encoder", "cpu"}}}}, "a link stands at its name"},
        {"read_text_file", {{"filePath", o + "/secret.txt"}}, "outside"},
        {"read_text_file", {{"filePath", r + "/../../outside/secret.txt"}}, "outside"},
        {"read_file_bytes", {{"filePath", "/proc/self/fd/0"}}, ""},  // outside, or not a file
        {"get_file_metadata", {{"filePath", o + "/victim.mp4"}}, "outside"},
        {"probe_media_duration", {{"filePath", o + "/victim.mp4"}}, "outside"},
        {"probe_media_duration", {{"filePath", "/dev/stdout"}}, ""},
        {"delete_file", {{"filePath", o + "/victim.mp4"}}, "Refusing to delete"},
        {"delete_file", {{"filePath", r + "/s/in.mp4"}}, "Refusing to delete"},
        {"mark_recording_stream", {{"filePath", o + "/missing.mp4"}, {"videoId", "v"}, {"sessionId", "s"}}, "outside"},
        {"remux_to_mp4", {{"filePath", r + "/s/in.mkv"}}, "is a link"},
        {"export_clip",
         {{"inputUrl", r + "/s/in.mkv"}, {"startSecs", 0}, {"durationSecs", 1}, {"outputPath", o + "/new/clip.mp4"}},
         "outside"},
        {"export_clip",
         {{"inputUrl", r + "/s/in.mkv"}, {"startSecs", 0}, {"durationSecs", 1}, {"outputPath", o + "/victim.mp4"}},
         "outside"},
    };
    json table = json::array();
    // The braces become a two-element array, [command, args], which the script takes apart in its
    // loop.
    for (const auto& a : attacks) table.push_back({a.command, a.args});
    // Calls are awaited one after another and each adds exactly one entry, so answer i belongs to
    // attack i. The two paths are each fetched at two addresses, which gives four entries in
    // `served`.
    json answers = window.driver->run(R"(
        const out = [];
        for (const [command, args] of arguments[0]) {
            try { out.push({ ok: await window.__lorvek.invoke(command, args) }); }
            catch (e) { out.push({ refused: String(e && e.message || e) }); }
        }
        const served = [];
        for (const p of arguments[1]) {
            for (const address of [window.__lorvek.convertFileSrc(p), 'lorvek-file://localhost/' + encodeURIComponent(p)]) {
                try { served.push((await fetch(address)).status); } catch (e) { served.push('refused'); }
            }
        }
        return { out, served };)",
                                      json::array({table, json::array({o + "/victim.mp4", r + "/s/in.mp4"})}));
    ASSERT_FALSE(answers.contains("thrown")) << answers.dump();
    // Must stop the test on a mismatch: the loop indexes `out` by attack number, and indexing past
    // the end of a non-const json array pads it with nulls.
    ASSERT_EQ(answers["out"].size(), attacks.size());
    for (std::size_t i = 0; i < attacks.size(); ++i) {
        const json& got = answers["out"][i];
        SCOPED_TRACE(attacks[i].command + " " + attacks[i].args.dump());
        // Fatal because `got` is const, and reading a key that a const json object lacks is
        // undefined behaviour.
        ASSERT_TRUE(got.contains("refused")) << got.dump();
        EXPECT_NE(got["refused"].get<std::string>().find(attacks[i].refusal), std::string::npos) << got.dump();
    }
    // An entry is either a status number or the string 'refused'; both a failed fetch and an error
    // status pass, and only 200 fails.
    for (const auto& status : answers["served"]) EXPECT_NE(status, 200) << answers["served"].dump();

    // The FIFO sidecar holds up none of the calls that read sidecars: each answers.
    json listed = window.driver->run(R"(
        const out = [];
        for (const [command, args] of arguments[0]) {
            try { await window.__lorvek.invoke(command, args); out.push('answered'); }
            catch (e) { out.push(String(e && e.message || e)); }
        }
        return out;)",
                                     json::array({json::array({json::array({"list_pending_streams", json::object()}),
                                                               json::array({"get_recent_recordings", json::object()}),
                                                               json::array({"get_recording_meta", {{"filePath", r + "/recording_fifo/capture.mp4"}}})})}));
    // The script notes 'answered' for any call that resolves, whatever its value, and the error
    // text for one that rejects, so a rejection fails here with its message shown.
    EXPECT_EQ(listed, json::array({"answered", "answered", "answered"})) << listed.dump();

    // File by file: nothing outside the root was written, deleted or added.
    EXPECT_EQ(snapshot(outside), before);
}
