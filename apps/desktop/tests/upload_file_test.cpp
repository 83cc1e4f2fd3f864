// Sending a file from disk through the upload command, against a loopback server that hashes what
// it receives: multipart and raw bodies, progress events, replies of any status, refused arguments
// and a cancel while the bytes flow.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "ipc/app.hpp"
#include "app/path_grants.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/media/upload.hpp"
#include "ipc/events.hpp"
#include "support/command_call.hpp"
#include "support/refused_port.hpp"
#include "support/sessions.hpp"
#include "support/update_feed.hpp"
#include "support/upload_sink.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::media;
using lorvek::testing::TempDir;
using lorvek::testing::UploadSink;
using Json = core::json::Value;
namespace fs = std::filesystem;

namespace {

// One progress event as the page would get it. Both counts are held against the file's size in
// bytes, and the id tells apart uploads that report into the same list.
struct Progress {
    std::string id;
    std::uint64_t sent, total;
};

// An app whose recordings folder holds one file of random bytes; every progress event is kept.
struct Fixture {
    TempDir dir;
    fs::path root = fs::path(dir.path()) / "rec";
    fs::path file = root / "night one.mp4";
    // Guards `events`, which is filled from the upload's side while the test thread may be reading
    // or waiting.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Progress> events;
    // Shared with the app through its records, so a path a test grants here is one the upload
    // command sees.
    std::shared_ptr<app::PathGrants> grants = std::make_shared<app::PathGrants>();
    // Declared last on purpose: members are built in order, and made_records() reads `grants` and
    // hands out a callback that uses `mutex`, `arrived` and `events`. On the way out the app is
    // destroyed first, while those are still alive.
    ipc::App app{made_records()};

    // Builds the records the app starts from, with an event sink that captures `this`. The fixture
    // must therefore stay where it is for as long as the app can send events.
    ipc::AppRecords made_records() {
        auto page = std::make_shared<ipc::Events>([this](std::string_view name, const Json& p) {
            // Other events the app may send are dropped, so `events` holds upload progress and
            // nothing else.
            if (name != kUploadProgressEvent) return;
            std::lock_guard lock(mutex);
            events.push_back({p.at("uploadId").get<std::string>(), p.at("sent").get<std::uint64_t>(), p.at("total").get<std::uint64_t>()});
            // Wakes every waiter, since each looks for an id of its own and the event may not be
            // the one it wants.
            arrived.notify_all();
        });
        auto records = lorvek::test::records({.events = page});
        records.grants = grants;
        return records;
    }

    // The default size is 3145745 bytes. The odd 17 at the end means that no even block size
    // divides the file, so a sender that loses or pads the last short block changes the hash.
    explicit Fixture(std::size_t bytes = 3 * 1024 * 1024 + 17) {
        fs::create_directories(root);
        (void)app.state<record::RecorderState>().output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
        std::vector<char> data(bytes);
        // A fixed seed gives the same bytes on each run, so a hash mismatch can be repeated.
        std::mt19937 gen(7);
        for (auto& c : data) c = static_cast<char>(gen());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before a test measures or hashes it.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // Blocks until an event for `id` has been recorded, or gives false when the limit passes. The
    // list is checked before the first wait, so an event that came before the call counts too.
    bool wait_for_progress(std::chrono::seconds limit, const std::string& id = "u1") {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] {
            return std::any_of(events.begin(), events.end(), [&](const Progress& e) { return e.id == id; });
        });
    }
    // Hands out a copy taken under the lock, so a caller can walk it while another upload is still
    // adding events.
    std::vector<Progress> progress() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Calls the upload command and returns once it has replied, so a test that needs an upload in
    // flight runs this on a thread of its own. There is no default url: each caller gives one.
    ipc::Reply upload(Json args) {
        Json a = {{"uploadId", "u1"}, {"filePath", file.string()}, {"method", "POST"}, {"body", "multipart"}};
        // An argument replaces the default of the same name whole and is not merged with it; names
        // without a default are added.
        for (auto& [k, v] : args.items()) a[k] = v;
        return lorvek::testing::call_command(app, "upload_file", a);
    }
};

// Parses a reply that should be JSON. An error reply fails the test with its text shown and yields
// an empty value, because an error's text is plain words that would not parse.
Json reply_json(const ipc::Reply& r) {
    EXPECT_EQ(r.kind, ipc::Reply::Kind::json) << r.text;
    return r.kind == ipc::Reply::Kind::json ? Json::parse(r.text) : Json();
}

}  // namespace

TEST(UploadFile, MultipartAndRawBodiesArriveWholeWithTheirLengthAndHeaders) {
    Fixture f;
    UploadSink server;
    // Hashed from the disk before anything is sent, so both uploads are compared with the source
    // and not with each other.
    const std::string sha = lorvek::testing::sha256_file(f.file);
    const auto size = fs::file_size(f.file);

    // The given file name differs from the one on disk, so the part's head shows which of the two
    // was used. X-Trace has an empty value to check that such a header is still sent.
    auto multipart = reply_json(f.upload({{"url", server.url("/storage/up/v1")},
                                          {"headers", {{"Authorization", "Bearer tok-1"}, {"X-Trace", ""}}},
                                          {"fileName", "Nächte 1.mp4"},
                                          {"contentType", "video/mp4"}}));
    // The whole object is compared, so an extra or missing field in the reply fails as well.
    EXPECT_EQ(multipart, Json({{"status", 200}, {"statusText", "OK"}, {"text", "{}"}}));
    // Its own upload id keeps its progress apart from the first upload's in the shared event list.
    auto raw = reply_json(f.upload({{"uploadId", "u2"}, {"url", server.url("/bucket/v1?sig=abc")}, {"method", "PUT"},
                                    {"body", "raw"}, {"headers", {{"x-amz-acl", "private"}}}, {"contentType", "video/mp4"}}));
    EXPECT_EQ(raw.at("status"), 200);

    const auto got = server.received();
    // Fatal on a mismatch, because the entries are read by index below.
    ASSERT_EQ(got.size(), 2u);
    const auto& m = got[0];
    EXPECT_EQ(m.method, "POST");
    EXPECT_EQ(m.target, "/storage/up/v1");
    EXPECT_TRUE(m.complete);
    EXPECT_EQ(m.part_sha256, sha);
    EXPECT_EQ(m.part_bytes, size);
    // A multipart body is longer than the file by its boundaries and part head, so the length is
    // held against the bytes the server counted. The raw body further down must match the file's
    // size exactly.
    EXPECT_EQ(std::stoull(m.headers.at("content-length")), m.body_bytes);
    EXPECT_EQ(m.headers.at("authorization"), "Bearer tok-1");
    EXPECT_TRUE(m.headers.contains("x-trace"));
    // With an Expect header a client may pause for an interim reply before it sends the body.
    EXPECT_FALSE(m.headers.contains("expect"));
    EXPECT_NE(m.part_head.find("name=\"file\"; filename=\"Nächte 1.mp4\""), std::string::npos) << m.part_head;
    EXPECT_NE(m.part_head.find("Content-Type: video/mp4"), std::string::npos) << m.part_head;

    const auto& r = got[1];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/bucket/v1?sig=abc");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body_sha256, sha);
    EXPECT_EQ(std::stoull(r.headers.at("content-length")), size);
    EXPECT_EQ(r.headers.at("content-type"), "video/mp4");
    EXPECT_EQ(r.headers.at("x-amz-acl"), "private");
    // The second upload went over the connection the first one opened.
    EXPECT_EQ(r.connection, m.connection);

    // Progress per upload: rising, never past the file's size, and ending at it.
    for (const std::string id : {"u1", "u2"}) {
        std::vector<Progress> mine;
        for (const auto& e : f.progress())
            if (e.id == id) mine.push_back(e);
        // Fatal, since back() on an empty list further down would be undefined.
        ASSERT_FALSE(mine.empty()) << id;
        // Strictly rising: an event that repeats the last count fails too.
        for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_GT(mine[i].sent, mine[i - 1].sent) << id;
        for (const auto& e : mine) EXPECT_EQ(e.total, size) << id;
        // Ending at the size, together with the rise checked above, also proves that no earlier
        // event went past it. This holds for multipart as well, so `sent` counts the file's bytes
        // and not the framing around them.
        EXPECT_EQ(mine.back().sent, size) << id;
    }
}

// A status such as 403 or 500 comes back as a JSON reply, not as an error. Errors are kept for
// transfers that got no reply, were refused or were cancelled.
TEST(UploadFile, AnyReplyResolvesWithItsStatusAndABoundedText) {
    Fixture f;
    UploadSink server;
    const std::string xml = "<Error><Code>AccessDenied</Code><Message>Request expired</Message></Error>";
    // Sets what the server replies to the upload that follows; it is set anew before each of the
    // three.
    server.answer({403, "Forbidden", xml});
    EXPECT_EQ(reply_json(f.upload({{"url", server.url("/up")}, {"method", "PUT"}, {"body", "raw"}})),
              Json({{"status", 403}, {"statusText", "Forbidden"}, {"text", xml}}));

    // A refusal before the body was read is still the answer, not a failed transfer.
    server.answer({413, "Payload Too Large", "too big", true});
    auto early = reply_json(f.upload({{"url", server.url("/up")}}));
    EXPECT_EQ(early.at("status"), 413);
    EXPECT_EQ(early.at("text"), "too big");

    // A long reply is cut at the bound.
    server.answer({500, "Internal Server Error", std::string(kUploadReplyLimit * 3, 'x')});
    // Three times the limit is sent and exactly the limit must come back, so the text is cut and
    // the upload still resolves.
    auto big = reply_json(f.upload({{"url", server.url("/up")}, {"method", "PUT"}, {"body", "raw"}}));
    EXPECT_EQ(big.at("status"), 500);
    EXPECT_EQ(big.at("text").get<std::string>().size(), kUploadReplyLimit);
}

// Each row changes an otherwise valid call, so the refusal can be traced to the argument named in
// the row. The texts are compared whole, which shows that the intended check answered and not
// another one.
TEST(UploadFile, RefusesWhatCouldReachAnotherPlaceOrBreakTheRequest) {
    Fixture f;
    UploadSink server;
    // Beside the recordings folder and not in it: the file exists and is readable, so its place is
    // the only reason to refuse it.
    const fs::path outside = fs::path(f.dir.path()) / "outside.mp4";
    std::ofstream(outside) << "secret";
    struct Case {
        const char* what;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"file scheme", {{"url", "file:///etc/passwd"}}, "Uploads go over http or https only, not file"},
        {"ftp scheme", {{"url", "ftp://127.0.0.1/x"}}, "Uploads go over http or https only, not ftp"},
        {"relative", {{"url", "/storage/up"}}, "The upload address is not an absolute URL"},
        {"credentials", {{"url", "http://me:pw@127.0.0.1:9/x"}}, "The upload address must not carry a user name or password"},
        {"user only", {{"url", "http://me@127.0.0.1:9/x"}}, "The upload address must not carry a user name or password"},
        {"space", {{"url", "http://127.0.0.1:9/a b"}}, "The upload address holds spaces or control characters"},
        // Plain http stays on this computer, and an address reads one way only.
        {"plain http to a network host", {{"url", "http://192.0.2.2:9/x"}}, "Plain http goes to this computer only; 192.0.2.2 takes https"},
        {"backslash", {{"url", "http://127.0.0.1\\@192.0.2.2:9/x"}}, "The upload address holds a backslash"},
        {"numeric host", {{"url", "http://2130706433:9/x"}}, "The upload address is not written plainly (it reads as http://127.0.0.1:9/x)"},
        {"encoded host", {{"url", "https://%31%39%32.0.2.2/x"}}, "The upload address is not written plainly (it reads as https://192.0.2.2/x)"},
        {"mapped IPv6", {{"url", "https://[::ffff:c000:202]/x"}}, "The upload address names an IPv6 address other than [::1]"},
        {"header CRLF", {{"url", server.url("/x")}, {"headers", {{"X-A", "ok\r\nX-Injected: 1"}}}},
         "The upload header X-A holds a line break or control character"},
        {"header name", {{"url", server.url("/x")}, {"headers", {{"X A:", "v"}}}}, "An upload header's name is not a plain token"},
        {"header number", {{"url", server.url("/x")}, {"headers", {{"X-N", 5}}}}, "The upload header X-N must be a text"},
        {"framing header", {{"url", server.url("/x")}, {"headers", {{"Content-Length", "1"}}}},
         "The upload header Content-Length is set by the transfer itself"},
        {"multipart type", {{"url", server.url("/x")}, {"headers", {{"content-type", "text/plain"}}}},
         "The upload header content-type is set by the transfer itself"},
        {"method", {{"url", server.url("/x")}, {"method", "DELETE"}}, "Uploads are sent with POST or PUT, not DELETE"},
        {"body kind", {{"url", server.url("/x")}, {"body", "chunks"}}, "An upload's body is multipart or raw, not chunks"},
        {"file name", {{"url", server.url("/x")}, {"fileName", "a\"; name=\"other"}}, "The upload's file name holds quotes or control characters"},
        {"content type", {{"url", server.url("/x")}, {"contentType", "video/mp4\r\nX: y"}}, "The upload's content type is not a media type"},
        {"outside the folder", {{"url", server.url("/x")}, {"filePath", outside.string()}},
         "Selected file is outside the Lorvek recording directory."},
        {"relative path", {{"url", server.url("/x")}, {"filePath", "rec/night one.mp4"}}, "Selected path is not an absolute path."},
        {"folder", {{"url", server.url("/x")}, {"filePath", f.root.string()}}, "Selected path is not a file."},
        {"device", {{"url", server.url("/x")}, {"filePath", "/dev/zero"}}, "Selected path is not a file."},
        {"upload id", {{"url", server.url("/x")}, {"uploadId", "../a b"}}, "An upload id is 1 to 64 letters, digits, '-' or '_'"},
    };
    for (const auto& c : cases) {
        const auto r = f.upload(c.args);
        EXPECT_EQ(r.kind, ipc::Reply::Kind::error) << c.what;
        // A row with an empty text would check only that the call is refused; the rows above all
        // give one.
        if (!c.error.empty()) {
            EXPECT_EQ(r.text, c.error) << c.what;
        }
    }
    // Checked after all rows: the refusals came before any request reached the server and before
    // any progress was reported.
    EXPECT_TRUE(server.received().empty());
    EXPECT_TRUE(f.progress().empty());
}

TEST(UploadFile, NoReplyOrAFailedHandshakeRejectsWithWhyAndAPickedFileOutsideTheFolderIsSent) {
    Fixture f;
    // A port nobody listens on: it is bound but never listened on, and held for the whole attempt so
    // that no other process can take it up in between.
    const lorvek::testing::RefusedPort held;
    const std::string refused = held.url("http", "/up");
    const auto r = f.upload({{"url", refused}});
    ASSERT_EQ(r.kind, ipc::Reply::Kind::error);
    // rfind with position 0 looks at the start only, so this is a starts-with test. The reason
    // after the prefix can vary and is searched loosely below.
    EXPECT_EQ(r.text.rfind("Upload failed: no reply from " + refused + ": ", 0), 0u) << r.text;
    // Without its first letter the word matches both "Connect" and "connect".
    EXPECT_NE(r.text.find("onnect"), std::string::npos) << r.text;

    // A certificate nobody trusts: the TLS handshake fails, so no reply came.
    {
        const fs::path feed_dir = fs::path(f.dir.path()) / "feed";
        fs::create_directories(feed_dir);
        lorvek::testing::HttpsFeed tls(feed_dir);
        const auto untrusted = f.upload({{"url", tls.url("up")}});
        ASSERT_EQ(untrusted.kind, ipc::Reply::Kind::error);
        EXPECT_EQ(untrusted.text.rfind("Upload failed: no reply from " + tls.url("up") + ": ", 0), 0u) << untrusted.text;
        EXPECT_NE(untrusted.text.find("SSL"), std::string::npos) << untrusted.text;
    }

    // A file the user picked in a dialog is granted and may be sent from anywhere.
    UploadSink server;
    // Outside the recordings folder, like the file refused in the test before; the grant two lines
    // down is what makes the difference.
    const fs::path picked = fs::path(f.dir.path()) / "picked.mkv";
    std::ofstream(picked, std::ios::binary) << std::string(4096, 'p');
    f.grants->grant_path(picked);
    auto ok = reply_json(f.upload({{"url", server.url("/up")}, {"filePath", picked.string()}, {"body", "raw"}}));
    EXPECT_EQ(ok.at("status"), 200);
    // This server was created after the two failed attempts, so its first entry is the picked
    // file.
    EXPECT_EQ(server.received().at(0).body_sha256, lorvek::testing::sha256_file(picked));
}

// The order matters: each upload must be seen running before the next step relies on it, and a
// reply is read only after its thread has been joined.
TEST(UploadFile, CancelEndsATransferMidWayAndAPageCannotStartMoreThanTwo) {
    Fixture f(48 * 1024 * 1024);
    UploadSink server;
    // The file is 48 MiB and the hold comes after 2 MiB, so neither upload can finish before it is
    // cancelled.
    server.hold_after(2 * 1024 * 1024);
    // Written by the two threads and read after join(), which is what makes the unlocked access
    // sound. Being optional, they also show whether a reply came at all.
    std::optional<ipc::Reply> reply, other;
    std::thread runner([&] { reply = f.upload({{"url", server.url("/up")}, {"method", "PUT"}, {"body", "raw"}}); });
    // Wait, bounded, until bytes flow.
    ASSERT_TRUE(f.wait_for_progress(std::chrono::seconds(30)));
    // Each upload holds a worker for as long as it runs: a second one may run beside it, a third
    // (or one under an id already running) is refused at once.
    std::thread second([&] { other = f.upload({{"uploadId", "u2"}, {"url", server.url("/up")}, {"method", "PUT"}, {"body", "raw"}}); });
    // Without this wait the third upload could be tried while only one is running, and would then
    // be let in.
    ASSERT_TRUE(f.wait_for_progress(std::chrono::seconds(30), "u2"));
    EXPECT_EQ(f.upload({{"uploadId", "u3"}, {"url", server.url("/up")}}).text, "At most 2 uploads run at once");
    // Both places are taken here as well, yet the answer names the id: a duplicate id is reported
    // ahead of the limit.
    EXPECT_EQ(f.upload({{"url", server.url("/up")}}).text, "An upload with the id u1 is already running");

    // True means that a running upload was found under the id. Its own call then returns with the
    // cancelled error, which lets the join below finish.
    EXPECT_TRUE(reply_json(lorvek::testing::call_command(f.app, "cancel_upload", {{"uploadId", "u1"}})).get<bool>());
    runner.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, ipc::Reply::Kind::error);
    EXPECT_EQ(reply->text, kUploadCancelled);
    // The last event may belong to either upload. Both send the same file and both are held, so it
    // must be short of the full size in either case.
    EXPECT_LT(f.progress().back().sent, fs::file_size(f.file));
    lorvek::testing::call_command(f.app, "cancel_upload", {{"uploadId", "u2"}});
    second.join();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->text, kUploadCancelled);
    server.release();
    // Ended, so nothing is left to cancel and the id is free again.
    EXPECT_FALSE(reply_json(lorvek::testing::call_command(f.app, "cancel_upload", {{"uploadId", "u1"}})).get<bool>());
}

// Each App has its own running set: two uploads filling one App neither block an upload under the
// same id in another nor are cancelled from it.
TEST(UploadFile, TwoAppsSideBySideDoNotShareTheirRunningUploads) {
    // The second fixture's file is 3145745 bytes, still more than the 2097152 after which the
    // server holds, so its upload also stays open until it is cancelled.
    Fixture a(48 * 1024 * 1024), b;
    UploadSink server;
    server.hold_after(2 * 1024 * 1024);
    // Carries no upload id, so both Apps run it under the default u1; that shared id is the point
    // of the test.
    const Json raw = {{"url", server.url("/up")}, {"method", "PUT"}, {"body", "raw"}};
    std::optional<ipc::Reply> a1, a2, b1;
    std::thread first([&] { a1 = a.upload(raw); });
    ASSERT_TRUE(a.wait_for_progress(std::chrono::seconds(30)));
    std::thread second([&] {
        Json args = raw;
        args["uploadId"] = "u2";
        a2 = a.upload(args);
    });
    ASSERT_TRUE(a.wait_for_progress(std::chrono::seconds(30), "u2"));

    // Asked while u1 runs in the first App and nothing runs in the second. False shows that the
    // cancel looks in its own App only.
    EXPECT_FALSE(reply_json(lorvek::testing::call_command(b.app, "cancel_upload", {{"uploadId", "u1"}})).get<bool>());
    std::thread other([&] { b1 = b.upload(raw); });
    // Progress here means the upload was let in although the first App already has two running,
    // one of them under the same id.
    ASSERT_TRUE(b.wait_for_progress(std::chrono::seconds(30)));
    EXPECT_TRUE(reply_json(lorvek::testing::call_command(b.app, "cancel_upload", {{"uploadId", "u1"}})).get<bool>());
    other.join();
    ASSERT_TRUE(b1);
    EXPECT_EQ(b1->text, kUploadCancelled);
    // The other App's progress never named its uploads.
    for (const auto& e : b.progress()) EXPECT_EQ(e.id, "u1");

    // Both of the first App's uploads still run: its own cancel finds them.
    EXPECT_TRUE(reply_json(lorvek::testing::call_command(a.app, "cancel_upload", {{"uploadId", "u1"}})).get<bool>());
    EXPECT_TRUE(reply_json(lorvek::testing::call_command(a.app, "cancel_upload", {{"uploadId", "u2"}})).get<bool>());
    first.join();
    second.join();
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(a1->text, kUploadCancelled);
    EXPECT_EQ(a2->text, kUploadCancelled);
    server.release();
}

// A live-stream part: the range of the file as it is when the part starts, as a raw POST with the
// page's headers; nothing is sent past the end; a marked file must still be that stream's.
TEST(SendStreamPart, SendsTheRangeAsItIsNowAndOnlyFromTheStreamedFile) {
    // 5 MiB and 3 bytes, 5242883 in all: room for a full 2 MiB part in the middle, with an end
    // that is not on a part boundary.
    Fixture f(5 * 1024 * 1024 + 3);
    UploadSink server;
    const fs::path session = f.root / "session_1";
    fs::create_directories(session);
    const fs::path capture = session / "capture.mp4";
    fs::copy_file(f.file, capture);
    // The sidecar beside the capture marks it as streamed into v1. The parts below that name a
    // video id are checked against this mark.
    record::RecordingMeta meta;
    meta.started_at_iso = "2026-12-15T20:00:00Z";
    meta.stream_video_id = "v1";
    meta.stream_session_id = "s1";
    ASSERT_TRUE(record::write_sidecar(session, meta));
    const auto size = fs::file_size(capture);
    std::ifstream in(capture, std::ios::binary);
    // The whole capture is kept in memory, so that the expected hash of each range comes from the
    // bytes themselves and not from the command.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Sends one part with valid defaults, 2 MiB from offset 0 of v1's capture; `over` replaces
    // single arguments, as in Fixture::upload.
    const auto part = [&](Json over) {
        Json a = {{"uploadId", "p1"}, {"filePath", capture.string()}, {"videoId", "v1"}, {"offset", 0}, {"len", 2097152},
                  {"url", server.url("/api/sessions/s1/videos/v1/parts?offset=0")}, {"headers", {{"Authorization", "Bearer t"}}}};
        for (auto& [k, v] : over.items()) a[k] = v;
        return lorvek::testing::call_command(f.app, "send_stream_part", a);
    };
    // Hashes a range held in memory, to compare with the hash the server made of the body it
    // received.
    const auto sha = [](const std::string& s) {
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
        // Two hex digits for each of the 32 bytes and one place for the closing zero, 65 in all.
        char hex[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, d, sizeof d);
        return std::string(hex);
    };

    // A middle range, then one cut at the file's end, then one past it (no request at all).
    EXPECT_EQ(reply_json(part({{"offset", 1000}})), Json({{"status", 200}, {"statusText", "OK"}, {"text", "{}"}, {"bytes", 2097152}}));
    // Starts at 5242873 and asks for 2097152 bytes, but only 10 are left, so 10 are sent and
    // reported. The null video id leaves out the check against the sidecar.
    EXPECT_EQ(reply_json(part({{"offset", size - 10}, {"videoId", nullptr}})).at("bytes"), 10);
    // At the very end there is nothing to send: the call succeeds with status 0 and 0 bytes, so a
    // caller can tell "nothing new yet" from an error.
    EXPECT_EQ(reply_json(part({{"offset", size}})), Json({{"status", 0}, {"statusText", ""}, {"text", ""}, {"bytes", 0}}));
    const auto got = server.received();
    // Three calls but two requests, which proves that the empty range never reached the server.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    // Bytes 1000 up to 2098151: a start off any block boundary shows that the offset is honoured
    // to the byte.
    EXPECT_EQ(got[0].body_sha256, sha(bytes.substr(1000, 2097152)));
    EXPECT_EQ(got[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(got[0].headers.at("authorization"), "Bearer t");
    EXPECT_EQ(got[1].body_sha256, sha(bytes.substr(size - 10)));

    // Refused before anything is sent: another stream's file, a file outside the recordings, a
    // header that would break the request, a part too long.
    EXPECT_EQ(part({{"videoId", "v2"}}).text, capture.string() + " is no longer the recording streamed into v2");
    // The video id is null so that the refusal comes from the file's place and not from a missing
    // stream mark.
    EXPECT_EQ(part({{"filePath", "/etc/passwd"}, {"videoId", nullptr}}).kind, ipc::Reply::Kind::error);
    EXPECT_EQ(part({{"headers", {{"X-A", "a\r\nHost: elsewhere"}}}}).text, "The upload header X-A holds a line break or control character");
    // The largest 32-bit value is refused outright, not cut to the file's end as the shorter
    // overlong range was. The bound is 64 MiB.
    EXPECT_EQ(part({{"len", 4294967295u}}).text, "A part is at most 67108864 bytes");
    EXPECT_EQ(part({{"url", "file:///etc/passwd"}}).text, "Uploads go over http or https only, not file");
    // Still the two requests from before, so none of the refused parts reached the server.
    EXPECT_EQ(server.received().size(), 2u);
}
