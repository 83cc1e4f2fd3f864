// The real program sends a file from its recordings folder when its page asks: the page calls
// upload_file through the bridge, the back end streams the file to a loopback stand-in of the
// storage, and the page hears the progress. The stand-in hashes what arrives.
#include "support/sessions.hpp"
#include "support/update_feed.hpp"
#include "support/upload_sink.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Three uploads run in sequence through one window against one storage sink: a multipart POST that
// succeeds, a raw PUT that the sink answers with 403, and a PUT of a file outside the recordings
// folder. The page script subscribes to the progress before it invokes the command, and returns
// `reply` or `error` beside the events, so each case reads the key it expects. The sink's list of
// requests grows over the whole test, which lets the last case show that nothing more was sent.
constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Runs one upload from the page, listening to its progress for as long as it runs.
const char* kUpload = R"(
    const [request] = arguments;
    const events = [];
    const stop = await window.__lorvek.listen('upload-progress', (e) => events.push(e.payload));
    try {
        const reply = await window.__lorvek.invoke('upload_file', request);
        // The last event is sent before the reply; give it a bounded moment to be delivered.
        for (let i = 0; i < 100 && events.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
        return { reply, events };
    } catch (e) {
        return { error: String(e), events };
    } finally {
        stop();
    }
)";

}  // namespace

TEST(Upload, ThePageSendsARecordingFromDiskWithItsExactBytesAndHearsTheProgress) {
    lt::DrivenWindow w(kProgram);
    // The window comes first because it owns the home directory that this path is built from.
    const fs::path root = fs::path(w.home.path()) / "Videos" / "lorvek" / "saved";
    fs::create_directories(root);
    const fs::path file = root / "night.mp4";
    {
        // 5 MiB plus 3 gives 5,242,883 bytes, an odd size, so no even chunk size divides it and a
        // lost short tail would show. The fixed seed makes the same bytes on every run.
        std::vector<char> data(5 * 1024 * 1024 + 3);
        std::mt19937 gen(5);
        for (auto& c : data) c = static_cast<char>(gen());
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before its size is taken and the upload reads it.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const auto size = fs::file_size(file);
    lt::UploadSink storage;

    const json sent = w.driver->run(kUpload, json::array({json{{"uploadId", "pov-1"},
                                                               {"filePath", file.string()},
                                                               {"url", storage.url("/storage/up/v1")},
                                                               {"method", "POST"},
                                                               {"body", "multipart"},
                                                               {"headers", {{"Authorization", "Bearer stored-token"}}},
                                                               {"fileName", "night.mp4"},
                                                               {"contentType", "video/mp4"}}}));
    ASSERT_TRUE(sent.contains("reply")) << sent.dump();
    EXPECT_EQ(sent["reply"], json({{"status", 200}, {"statusText", "OK"}, {"text", "{}"}}));
    const auto got = storage.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].complete);
    // Multipart framing surrounds the file in the request body, so the hash compared is that of
    // the file's part alone.
    EXPECT_EQ(got[0].part_sha256, lt::sha256_file(file));
    EXPECT_EQ(got[0].headers.at("authorization"), "Bearer stored-token");
    const auto& events = sent["events"];
    ASSERT_FALSE(events.empty());
    std::uint64_t previous = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e["uploadId"], "pov-1");
        EXPECT_EQ(e["total"], size);
        // Starting from 0 and strictly rising, this rejects an event with nothing sent as well as
        // a repeated or reordered one.
        EXPECT_GT(e["sent"].get<std::uint64_t>(), previous);
        previous = e["sent"].get<std::uint64_t>();
    }
    // The last event must report all 5,242,883 bytes, not merely come close.
    EXPECT_EQ(previous, size);

    // A refusal is the page's to read; a file outside the folder never leaves.
    storage.answer({403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"});
    // An HTTP error status arrives as a normal reply with its body text; the invocation does not
    // reject.
    const json refused = w.driver->run(kUpload, json::array({json{{"uploadId", "pov-2"}, {"filePath", file.string()},
                                                                  {"url", storage.url("/bucket/v1")}, {"method", "PUT"},
                                                                  {"body", "raw"}}}));
    EXPECT_EQ(refused["reply"]["status"], 403) << refused.dump();
    EXPECT_EQ(refused["reply"]["text"], "<Error><Code>AccessDenied</Code></Error>");
    const fs::path outside = fs::path(w.home.path()) / "outside.mp4";
    std::ofstream(outside) << "not for the service";
    const json kept = w.driver->run(kUpload, json::array({json{{"uploadId", "pov-3"}, {"filePath", outside.string()},
                                                               {"url", storage.url("/bucket/v2")}, {"method", "PUT"},
                                                               {"body", "raw"}}}));
    EXPECT_EQ(kept["error"], "Selected file is outside the Lorvek recording directory.") << kept.dump();
    // The two earlier uploads account for both requests; a third would mean the outside file had
    // reached the storage.
    EXPECT_EQ(storage.received().size(), 2u);
}
