// Clip export, remux and transcode with the real ffmpeg and ffprobe (outputs are read back by
// ffprobe), and with a stand-in ffmpeg on PATH for failures: a hardware encoder that fails, error
// output, a child killed by a signal.
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ipc/app.hpp"
#include "app/curl_easy.hpp"
#include "app/path_grants.hpp"
#include "commands/media/export.hpp"
#include "commands/recordings/library.hpp"
#include "commands/record/state.hpp"
#include "commands/media/transcode.hpp"
#include "core/runtime.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/update_feed.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::media;
using namespace lorvek::commands::capture;
using lorvek::testing::run_capture;
using lorvek::testing::ScopedEnv;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Hands everything to the real ffmpeg except what STANDIN_MODE says; every call is logged.
constexpr std::string_view kStandIn = R"(#!/bin/bash
echo "$*" >> "$(dirname "$0")/calls.log"
out="${@: -1}"; out="${out#file:}"
case "$STANDIN_MODE" in
  nvenc-fails)
    if [[ " $* " == *" h264_nvenc "* ]]; then
      printf 'partial' > "$out"
      printf 'Opening the device\nNo NVENC capable devices found\r\n' >&2
      exit 1
    fi ;;
  fail-lines) printf 'first\nsecond line\r\nthe last line\r\n' >&2; exit 1 ;;
  fail-empty) printf '  \n' >&2; exit 1 ;;
  signal) printf 'partial' > "$out"; kill -9 $$ ;;
esac
exec /usr/bin/ffmpeg "$@"
)";

// Shared fixture of the tests that touch files. Member order matters: initializers run in
// declaration order, so dir must exist before root and bin are built from it, and app before state
// and grants are taken from it. A file under root counts as a recording; a file elsewhere in dir
// counts as outside unless it is granted.
struct Media {
    TempDir dir;
    fs::path root = fs::path(dir.path()) / "rec";
    fs::path bin = fs::path(dir.path()) / "bin";
    ipc::App app{lorvek::test::records()};
    // Borrowed from app, like grants below, so both are valid only as long as app lives.
    record::RecorderState* state = &app.state<record::RecorderState>();
    app::PathGrants* grants = &app.state<app::PathGrants>();
    // Optional, so a test can drop the override halfway and go on with a different one or with
    // none.
    std::optional<ScopedEnv> path_env;
    std::optional<ScopedEnv> mode_env;
    Media() {
        fs::create_directories(root);
        (void)state->output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
    }
    // Puts the stand-in first on PATH with the given mode.
    void stand_in(const std::string& mode) {
        // May be called again in the same test: an existing folder is accepted and the script is
        // rewritten.
        fs::create_directories(bin);
        // The unnamed stream is closed at the end of this statement. That has to happen before the
        // script is run, since Linux refuses to execute a file that is still open for writing.
        std::ofstream(bin / "ffmpeg") << kStandIn;
        // The execute bit is needed; without it the search along PATH would not run this file.
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        // The new value is put together as a string before emplace destroys the earlier ScopedEnv,
        // so this pointer is not read after the environment has changed. After a second call bin
        // may stand in PATH twice, which changes no lookup.
        const char* old = std::getenv("PATH");
        path_env.emplace("PATH", bin.string() + ":" + (old ? old : "/usr/bin"));
        // Each launch of the script reads this variable afresh, so later steps can switch the
        // failure by replacing mode_env alone and leaving PATH as it is.
        mode_env.emplace("STANDIN_MODE", mode);
    }
    // Gives one entry per ffmpeg launch found through PATH, in order, with the arguments joined by
    // single spaces. A log that does not exist cannot be opened and yields an empty list, which is
    // how a test sees that ffmpeg was never started. Runs of /usr/bin/ffmpeg by its full path are
    // not logged.
    std::vector<std::string> calls() const {
        std::ifstream in(bin / "calls.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

// Quotes a path for the shell commands below; the path itself must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// What ffprobe reads from a file: the first video stream's codec, size and pixel format, the
// audio codec and the container's duration.
nlohmann::json ffprobe(const fs::path& p) {
    // Parsing throws when ffprobe prints no valid JSON, for example for an unreadable file, and
    // the exception fails the test.
    return nlohmann::json::parse(run_capture("ffprobe -v error -print_format json -show_format -show_streams " + q(p)));
}
// Finds the first stream of the given type, or null when there is none, so a test asserts on the
// pointer before it relies on it. The result points into info: with a temporary, as in
// stream_of(ffprobe(out), "video"), it may be used only within that one expression. The JSON must
// have a "streams" entry.
const nlohmann::json* stream_of(const nlohmann::json& info, const std::string& type) {
    for (const auto& s : info["streams"])
        if (s["codec_type"] == type) return &s;
    return nullptr;
}

void make_av(const fs::path& out, const std::string& video_opts, const std::string& size = "320x240",
             int seconds = 6) {
    run_capture("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds) +
                " -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) + " " + video_opts + " " + q(out));
}

// A loopback HTTP server (IPv4 or IPv6) that answers every request with one fixed reply and keeps
// each request's head, so a test sees which server a fetch truly reached.
class LoopbackServer {
public:
    // Binds, listens and starts the thread, or leaves fd_ at -1 with no thread when a step fails,
    // as on a host without IPv6. Callers learn of this through listening(), not through an
    // exception.
    LoopbackServer(bool v6, std::string reply) : reply_(std::move(reply)) {
        // Close-on-exec keeps the listening socket out of the ffmpeg processes the tests start.
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port stays 0 and the kernel picks a free one at bind. Several servers can
        // then run at once without agreeing on numbers.
        sockaddr_storage addr{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        // The checks stop at the first failure, so bind and listen are not tried on a bad
        // descriptor. Once listen has succeeded, clients can connect even before the thread
        // reaches its first accept.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port chosen by the kernel comes back in network byte order, hence ntohs. It is kept
        // as text because the tests paste it into addresses.
        port_ = std::to_string(ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
        // Started last, when fd_ and port_ are set. serve() reads fd_ and reply_ without the lock,
        // which works because neither changes while the thread runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // No descriptor means the constructor gave up before starting a thread, so there is
        // nothing to join.
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
        // The join comes before the close: were the descriptor closed first, its number could be
        // reused while serve() still calls accept on it.
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    const std::string& port() const { return port_; }
    // Returns a copy taken under the lock, so the caller can index it while the thread goes on
    // adding. Two calls may differ in length.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    // Serves one connection at a time until accept fails, which is what the shutdown in the
    // destructor brings about.
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            // Reads until the blank line that ends the headers. The 64 KiB limit and the break on
            // a closed or failed connection keep a client that never sends that line from growing
            // the buffer without end.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                // The head is stored before the reply goes out, so a client that has its answer is
                // already in heads(). The block releases the lock before the send, so a slow
                // client does not hold up a test that reads the list.
                std::lock_guard lock(mutex_);
                // A connection that closes without sending anything is stored too, as an empty
                // string. An empty heads() therefore means that no accepted connection was read at
                // all, not just that no valid request came.
                heads_.push_back(head);
            }
            // send may take only part of a large body, so the loop goes on from the offset
            // reached.
            for (std::size_t off = 0; off < reply_.size();) {
                // A client may hang up early, as ffmpeg can once it has the second it was asked
                // for. MSG_NOSIGNAL turns that into an error return; a SIGPIPE would end the whole
                // test process.
                const ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    std::string reply_;
    // Stays -1 when no socket is listening; listening() and the destructor both go by this.
    int fd_ = -1;
    std::string port_;
    // Guards heads_, which the serving thread fills and the test thread reads; mutable so that the
    // const heads() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// Builds the whole reply in memory. The length is counted from the bytes read, and the connection
// is announced as closing because LoopbackServer hangs up after each reply. A file that cannot be
// opened gives a valid reply with an empty body.
std::string http_ok(const fs::path& body_file) {
    std::ifstream in(body_file, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// Starts no ffmpeg. The argument lists are compared in full and in order, because ffmpeg applies
// the options before -i to the input and those after it to the output.
TEST(MediaExport, ArgumentsAndFailureTexts) {
    struct FailureCase {
        // Holds an exit code first and a signal second; the row with an empty code and 9 is a
        // process that was killed.
        core::ExitStatus status;
        std::string err, want;
    };
    // The last line of the error output is the answer, unless the whole output is blank, when the
    // exit status is given. So "a\nb\r\nlast line\r\n" gives "last line", while "ends with empty
    // line\n\n" is not blank as a whole but has an empty last line, and nothing follows the colon.
    // A negative exit code is shown in hex, and a byte that is not UTF-8 becomes the replacement
    // character.
    for (const auto& c : std::vector<FailureCase>{
             {{1, {}}, "a\nb\r\nlast line\r\n", "ffmpeg failed: last line"},
             {{1, {}}, "only\n", "ffmpeg failed: only"},
             {{1, {}}, "ends with empty line\n\n", "ffmpeg failed: "},
             // A CR is part of the separator only right before an LF.
             {{1, {}}, "a\nlone cr\r", "ffmpeg failed: lone cr\r"},
             {{1, {}}, "x\r\r\n", "ffmpeg failed: x\r"},
             {{1, {}}, " \r\n\t", "ffmpeg exited with status exit code: 1"},
             {{static_cast<int>(0xC0000005u), {}}, "", "ffmpeg exited with status exit code: 0xc0000005"},
             {{{}, 9}, "", "ffmpeg exited with status killed by signal 9"},
             {{1, {}}, "bad \xff byte", "ffmpeg failed: bad \xef\xbf\xbd byte"},
         })
        EXPECT_EQ(ffmpeg_failure_text(c.status, c.err), c.want) << c.err;

    // Times go to ffmpeg with three decimals, rounded, so 1.23456 becomes 1.235; negative times
    // become zero.
    for (auto [secs, want] : std::vector<std::pair<double, std::string>>{
             {12.5, "12.500"}, {-4, "0.000"}, {1.23456, "1.235"}, {7, "7.000"}, {-2.5, "0.000"}})
        EXPECT_EQ(seconds_arg(secs), want);

    const std::string cwd = fs::current_path().string();
    // Over https the certificate is checked against the system's authorities.
    std::vector<std::string> https{"-y", "-protocol_whitelist", "https,tls,tcp,crypto", "-max_redirects", "0", "-tls_verify", "1"};
    // A system without an authority file gets no -ca_file. The expected list is built by the same
    // lookup, so the test holds on either kind of machine.
    if (auto ca = app::system_ca_file()) https.insert(https.end(), {"-ca_file", *ca});
    https.insert(https.end(), {"-ss", "7.000", "-i", "https://cdn.example/v.mp4", "-t", "30.000", "-c", "copy",
                               "file:" + cwd + "/out.mp4"});
    // The relative output name is made absolute and gets the file: prefix, so that ffmpeg cannot
    // take a name with a colon or a leading dash for a protocol or an option.
    EXPECT_EQ(export_clip_args("https://cdn.example/v.mp4", 7, 30, "out.mp4"), https);
    // From a file or loopback, ffmpeg follows no other protocol and opens no playlist.
    EXPECT_EQ(export_clip_args("/r/a.mkv", 0, 1, "/r/o.mp4"),
              (std::vector<std::string>{"-y", "-protocol_whitelist", "file", "-format_whitelist", std::string(kClipContainers),
                                        "-ss", "0.000", "-i", "file:/r/a.mkv", "-t", "1.000", "-c", "copy",
                                        "file:/r/o.mp4"}));
    const auto loopback = export_clip_args("http://127.0.0.1:5/t/a.mp4", 0, 1, "/r/o.mp4");
    // Entries 1 to 4 follow the leading -y. Plain http is allowed here because the host is
    // loopback, and a redirect limit of zero keeps ffmpeg on that host.
    EXPECT_EQ(std::vector<std::string>(loopback.begin() + 1, loopback.begin() + 5),
              (std::vector<std::string>{"-protocol_whitelist", "http,tcp", "-max_redirects", "0"}));
    // Only web addresses stay addresses: protocols and options become local files.
    for (const std::string local : {"concat:a|b", "-version", "subfile:x", "pipe:0", "HTTP:/nope", "ftp://h/x"})
        EXPECT_EQ(ffmpeg_input_arg(local), "file:" + cwd + "/" + local) << local;
    // An address goes on as the parser wrote it back.
    EXPECT_EQ(ffmpeg_input_arg("HTTPS://Host/v.m3u8"), "https://Host/v.m3u8");
    // The parser supplies the slash of an empty path, just as it lowers the scheme in the case
    // above.
    EXPECT_EQ(ffmpeg_input_arg("http://127.0.0.1:5"), "http://127.0.0.1:5/");
    EXPECT_EQ(ffmpeg_input_arg("/abs/in.mkv"), "file:/abs/in.mkv");
}

TEST(MediaExport, ExportWritesAClipThatFfprobeReads) {
    Media m;
    const fs::path source = m.root / "s" / "capture.mp4";
    fs::create_directories(source.parent_path());
    // A key frame every 25 frames is one per second at this rate. A clip that is only copied can
    // start cleanly only at a key frame, so the cut at second 2 below falls on one.
    make_av(source, "-c:v libx264 -preset ultrafast -g 25 -c:a aac", "320x240", 8);

    using core::runtime::block_on;
    // The blank source is reported although the duration of 0 is wrong as well, so the source is
    // checked first. The next line has a good source and reaches the duration check.
    EXPECT_EQ(block_on(export_clip(m.app, "   ", 0, 0, "x.mp4")).error(), kInputUrlRequired);
    EXPECT_EQ(block_on(export_clip(m.app, source.string(), 0, 0, "x.mp4")).error(), kDurationMustBePositive);

    // Inside the root its folders are made; the clip, once made, may be replaced by the next export.
    const std::string out = (m.root / "exports" / "new" / "clip.mp4").string();
    // Starts at second 2 and runs for 3 seconds; neither "exports" nor "new" exists yet.
    auto done = block_on(export_clip(m.app, source.string(), 2, 3, out));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, out);
    auto info = ffprobe(out);
    // The tolerance is wide because copied streams are cut at packet limits, and audio and video
    // packets do not end at the same moment.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 3.0, 0.6);
    // Fatal on purpose: the next line dereferences the same lookup.
    ASSERT_NE(stream_of(info, "video"), nullptr);
    EXPECT_EQ((*stream_of(info, "video"))["codec_name"], "h264");
    EXPECT_EQ((*stream_of(info, "audio"))["codec_name"], "aac");

    m.stand_in("fail-lines");
    EXPECT_EQ(block_on(export_clip(m.app, source.string(), 0, 1, out)).error(),
              "ffmpeg exited with status exit code: 1");
    m.mode_env.reset();
    m.mode_env.emplace("STANDIN_MODE", "signal");
    EXPECT_EQ(block_on(export_clip(m.app, source.string(), 0, 1, out)).error(),
              "ffmpeg exited with status killed by signal 9");
}

// Sources the page could not load itself, and files that would lead ffmpeg elsewhere, are refused
// before ffmpeg runs (the stand-in logs every run); a playlist that slipped past would meet ffmpeg's
// own whitelists.
TEST(MediaExport, ClipSourcesBeyondThePagesReachAreRefusedBeforeFfmpegRuns) {
    Media m;
    // Lies beside the recordings root rather than in it, and no grant is given for it.
    const fs::path outside = fs::path(m.dir.path()) / "outside.mp4";
    make_av(outside, "-c:v libx264 -preset ultrafast -c:a aac", "160x120", 2);
    // Installed after make_av, so that the log can hold nothing but launches made by export_clip.
    m.stand_in("");
    const fs::path hls = m.root / "list.m3u8";
    // A complete, working playlist whose only segment is the outside file. It has to be playable,
    // since the second half of the test shows ffmpeg following it.
    std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:" << outside.string() << "\n#EXT-X-ENDLIST\n";
    const fs::path disguised = m.root / "list.mp4";  // the name does not matter, the contents do
    // A byte order mark, spaces and a line break stand before the tag, so a check that compares
    // only the first bytes of the file would miss it.
    std::ofstream(disguised) << "\xEF\xBB\xBF  \r\n#EXTM3U\n#EXTINF:2,\n" << outside.string() << "\n";
    const fs::path concat = m.root / "list.ffconcat";
    std::ofstream(concat) << "ffconcat version 1.0\nfile '" << outside.string() << "'\n";

    struct Case {
        std::string input;
        std::string want;
    };
    auto not_allowed = [](const std::string& in) { return fmt::format(fmt::runtime(kSourceNotAllowed), in); };
    auto playlist = [](const fs::path& in) { return fmt::format(fmt::runtime(kSourceIsPlaylist), in.string()); };
    const std::vector<Case> cases = {
        {"http://example.com/v.mp4", not_allowed("http://example.com/v.mp4")},
        {"HTTP://10.0.0.8:8080/v.mp4", not_allowed("HTTP://10.0.0.8:8080/v.mp4")},
        {"http://127.0.0.1@example.com/v.mp4", not_allowed("http://127.0.0.1@example.com/v.mp4")},
        {"http://127.0.0.1.example.com/v.mp4", not_allowed("http://127.0.0.1.example.com/v.mp4")},
        {"http://localhost:80x/v.mp4", not_allowed("http://localhost:80x/v.mp4")},
        {"https://user@cdn.example/v.mp4", not_allowed("https://user@cdn.example/v.mp4")},
        {"ftp://127.0.0.1/v.mp4", not_allowed("ftp://127.0.0.1/v.mp4")},
        {"concat:" + outside.string() + "|" + outside.string(), not_allowed("concat:" + outside.string() + "|" + outside.string())},
        {"file:" + outside.string(), not_allowed("file:" + outside.string())},
        {"subfile,,start,0,end,0,,:" + outside.string(), not_allowed("subfile,,start,0,end,0,,:" + outside.string())},
        {"data:video/mp4;base64,AAAA", not_allowed("data:video/mp4;base64,AAAA")},
        {hls.string(), playlist(hls)},
        {disguised.string(), playlist(disguised)},
        {concat.string(), playlist(concat)},
        {outside.string(), std::string(record::kOutsideForReading)},
    };
    const std::string out = (m.root / "clip.mp4").string();
    for (const auto& c : cases) {
        auto r = core::runtime::block_on(export_clip(m.app, c.input, 0, 1, out));
        // Fatal, because the next line reads an error that a successful result does not have.
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.want) << c.input;
    }
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m.calls().empty()) << m.calls().front();
    EXPECT_FALSE(fs::exists(out));

    // The page's own addresses pass the check and reach ffmpeg, which is held to them.
    for (const std::string address : {"http://127.0.0.1:9/t/a.mp4", "http://[::1]:9/a.mp4", "http://LOCALHOST/a.mp4",
                                      "https://cdn.example/v.m3u8"})
        EXPECT_TRUE(is_web_address(address)) << address;

    // Past the check, ffmpeg itself opens no playlist with the clip's arguments; the same list read
    // without them does lead it to the file outside.
    const fs::path leaked = m.root / "leaked.mp4";
    auto plain = core::Command("/usr/bin/ffmpeg")
                     .args({"-v", "error", "-y", "-i", "file:" + hls.string(), "-t", "1", "-c", "copy", "file:" + leaked.string()})
                     .output(std::chrono::seconds(60));
    // Without this success, the refusal below could just as well come from a broken playlist.
    ASSERT_TRUE(plain && plain->status.success()) << (plain ? plain->stderr_text : plain.error());
    // Removed so that the last check speaks of the restricted run alone.
    fs::remove(leaked);
    auto held = core::Command("/usr/bin/ffmpeg").args(export_clip_args(hls.string(), 0, 1, leaked.string())).output(std::chrono::seconds(60));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->status.success());
    // Ties the failure to the whitelist; a failure for some other reason would not count.
    EXPECT_NE(held->stderr_text.find("not on whitelist"), std::string::npos) << held->stderr_text;
    EXPECT_FALSE(fs::exists(leaked) && fs::file_size(leaked) > 0);
}

// An address is read once, by libcurl's parser: what it cannot read one way only is refused before
// ffmpeg runs, and what it takes is fetched from the loopback server it names (192.0.2.2 is never
// reachable). A loopback server's redirect is not followed.
TEST(MediaExport, ClipAddressesAreFetchedOnlyWhereTheyTrulyPoint) {
    Media m;
    const fs::path clip = fs::path(m.dir.path()) / "served.mp4";
    // faststart puts the index ahead of the media data, so the clip can be read from front to
    // back. LoopbackServer needs this, since it sends the whole body whatever range was asked for.
    make_av(clip, "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart", "160x120", 2);
    LoopbackServer v4(false, http_ok(clip));
    LoopbackServer v6(true, http_ok(clip));
    LoopbackServer elsewhere(false, http_ok(clip));
    // Built after elsewhere, whose port goes into the Location header.
    LoopbackServer redirect(false, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + elsewhere.port() +
                                       "/x.mp4\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // v6 is left out on purpose: on a host without IPv6 the other cases still run.
    ASSERT_TRUE(v4.listening() && elsewhere.listening() && redirect.listening());
    const std::string p = v4.port();
    // The rows that use p6 are refused before a connection is made, so with no IPv6 server any
    // valid port will do.
    const std::string p6 = v6.listening() ? v6.port() : "1";
    // Three groups. Some addresses can be read two ways: whether a backslash ends the host decides
    // if the part before or after the @ is meant. Others spell loopback oddly, in hex, octal, one
    // decimal number, a short form, percent codes or mapped IPv6, and are refused even where they
    // would reach this very server. The rest name a different host or have a malformed start or
    // dot segments in the path.
    const std::vector<std::string> refused = {
        "http://127.0.0.1\\@192.0.2.2:" + p + "/x.mp4",
        "http://localhost\\@192.0.2.2:" + p + "/x.mp4",
        "http://[::1]\\@192.0.2.2:" + p + "/x.mp4",
        "http://127.0.0.1:" + p + "\\x.mp4",
        "http://127.0.0.1@192.0.2.2:" + p + "/x.mp4",
        "http://192.0.2.2@127.0.0.1:" + p + "/x.mp4",
        "http://%31%32%37.0.0.1:" + p + "/x.mp4",
        "http://127.0.0.1%2f@192.0.2.2:" + p + "/x.mp4",
        "http://0x7f.0.0.1:" + p + "/x.mp4",
        "http://2130706433:" + p + "/x.mp4",
        "http://0177.0.0.1:" + p + "/x.mp4",
        "http://127.1:" + p + "/x.mp4",
        "http://[0:0::1]:" + p6 + "/x.mp4",
        "http://[::ffff:127.0.0.1]:" + p + "/x.mp4",
        "http://[::1%25lo]:" + p6 + "/x.mp4",
        "http://192.0.2.2:" + p + "/x.mp4",
        "http://3221225986:" + p + "/x.mp4",
        "http:/127.0.0.1:" + p + "/x.mp4",
        "http://127.0.0.1:" + p + "/a/../x.mp4",
        "https://127.0.0.1\\@192.0.2.2/x.mp4",
        "https://[::ffff:c000:202]/x.mp4",
    };
    const std::string out = (m.root / "clip.mp4").string();
    for (const auto& url : refused) {
        auto r = core::runtime::block_on(export_clip(m.app, url, 0, 1, out));
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), fmt::format(fmt::runtime(kSourceNotAllowed), url));
    }
    // Since even a silent connection leaves an entry, empty lists show that neither server was
    // contacted.
    EXPECT_TRUE(v4.heads().empty() && v6.heads().empty());
    EXPECT_FALSE(fs::exists(out));

    // server is borrowed from the locals above. request_line is compared as a prefix of the stored
    // head, so the protocol version and the headers do not matter.
    struct Fetched {
        std::string url;
        const LoopbackServer* server;
        std::string request_line;
    };
    // An @ after the path has begun does not move the host: in the third row it belongs to the
    // query and is sent along, in the fourth to the fragment. The fourth prefix has no space at
    // its end, so it settles only the start of the path.
    std::vector<Fetched> fetched = {
        {"http://127.0.0.1:" + p + "/x.mp4", &v4, "GET /x.mp4 "},
        {"http://LOCALHOST:" + p + "/x.mp4", &v4, "GET /x.mp4 "},
        {"http://127.0.0.1:" + p + "/x.mp4?from=@192.0.2.2:" + p + "/", &v4, "GET /x.mp4?from=@192.0.2.2:" + p + "/ "},
        {"http://127.0.0.1:" + p + "/x.mp4#@192.0.2.2:" + p + "/", &v4, "GET /x.mp4"},
    };
    if (v6.listening()) fetched.push_back({"http://[::1]:" + p6 + "/x.mp4", &v6, "GET /x.mp4 "});
    for (const auto& f : fetched) {
        // Heads pile up over the rows, so the count from before the export is the index of this
        // export's first request.
        const std::size_t before = f.server->heads().size();
        auto r = core::runtime::block_on(export_clip(m.app, f.url, 0, 1, out));
        ASSERT_TRUE(r) << f.url << ": " << r.error();
        // Fatal, because the next line indexes at that position.
        ASSERT_GT(f.server->heads().size(), before) << f.url;
        EXPECT_TRUE(f.server->heads()[before].starts_with(f.request_line)) << f.url << "\n" << f.server->heads()[before];
        // One second was asked for; more than half of it shows that real media arrived and not
        // just a file header.
        EXPECT_GT(std::stod(ffprobe(out)["format"]["duration"].get<std::string>()), 0.5) << f.url;
    }

    // The successful fetches left a clip here, which would spoil the last check of the test.
    fs::remove(out);
    auto moved = core::runtime::block_on(export_clip(m.app, "http://127.0.0.1:" + redirect.port() + "/x.mp4", 0, 1, out));
    EXPECT_FALSE(moved);
    // One request shows that ffmpeg did reach the first server and stopped at its answer.
    EXPECT_EQ(redirect.heads().size(), 1u);
    EXPECT_TRUE(elsewhere.heads().empty()) << elsewhere.heads().front();
    EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0);
}

// A server whose certificate no authority of the system signed is not read from over https, though
// the same server serves ffmpeg when told to trust that certificate.
TEST(MediaExport, AnHttpsSourceWithAnUntrustedCertificateIsRefused) {
    Media m;
    const fs::path feed_dir = fs::path(m.dir.path()) / "feed";
    fs::create_directories(feed_dir);
    make_av(feed_dir / "x.mp4", "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart", "160x120", 2);
    lorvek::testing::HttpsFeed feed(feed_dir);

    const fs::path trusted = m.root / "trusted.mp4";
    // The control run: same server, same clip and the certificate check switched on, but with the
    // server's own authority file. Its success leaves trust as the reason for the failure below.
    auto control = core::Command("/usr/bin/ffmpeg")
                       .args({"-v", "error", "-y", "-tls_verify", "1", "-ca_file", feed.ca_file(), "-i",
                              feed.url("x.mp4"), "-t", "1", "-c", "copy", "file:" + trusted.string()})
                       .output(std::chrono::seconds(60));
    ASSERT_TRUE(control && control->status.success()) << (control ? control->stderr_text : control.error());

    const fs::path out = m.root / "clip.mp4";
    // The export takes its authorities from the system, and the one behind this server is not
    // among them.
    auto r = core::runtime::block_on(export_clip(m.app, feed.url("x.mp4"), 0, 1, out.string()));
    ASSERT_FALSE(r);
    // This wording comes from a finished ffmpeg run, so the address itself passed the check and it
    // was the connection that failed.
    EXPECT_TRUE(r.error().starts_with("ffmpeg exited with status")) << r.error();
    // ffmpeg may already have created the output when it gives up, so an empty file is accepted
    // and only written bytes count.
    EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0);
}

// An https source whose server answers with a redirect to plain http is not followed: ffmpeg,
// run with the export's own arguments (only told to trust the test server's certificate, which
// the export takes from the system), fails naming the source and never asks the http host, while
// the same arguments with redirects allowed do reach it over plain http.
TEST(MediaExport, AnHttpsSourceThatRedirectsToPlainHttpIsNotFollowed) {
    Media m;
    const fs::path clip = fs::path(m.dir.path()) / "served.mp4";
    make_av(clip, "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart", "160x120", 2);
    LoopbackServer plain(false, http_ok(clip));
    ASSERT_TRUE(plain.listening());
    const fs::path feed_dir = fs::path(m.dir.path()) / "feed";
    fs::create_directories(feed_dir);
    // The file holds an entire HTTP reply, status line and headers included, rather than a page
    // body. plain must already be listening, because its port is written into the redirect.
    std::ofstream(feed_dir / "moved.mp4") << "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" << plain.port()
                                          << "/x.mp4\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    lorvek::testing::HttpsFeed feed(feed_dir, true);
    const std::string source = feed.url("moved.mp4");
    const fs::path out = m.root / "clip.mp4";

    // The list is built directly instead of through export_clip, so that the authority file can be
    // swapped before ffmpeg runs.
    std::vector<std::string> args = export_clip_args(source, 0, 1, out.string());
    // Pins the options the test is about, and makes sure that the -max_redirects removed further
    // down is really there.
    ASSERT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
              (std::vector<std::string>{"-protocol_whitelist", "https,tls,tcp,crypto", "-max_redirects", "0"}));
    // On a system with an authority file only its value is replaced. Otherwise the pair is
    // inserted ahead of -ss, which keeps it among the input options before -i.
    if (auto ca = std::find(args.begin(), args.end(), "-ca_file"); ca != args.end())
        *(ca + 1) = feed.ca_file();
    else
        args.insert(std::find(args.begin(), args.end(), "-ss"), {"-ca_file", feed.ca_file()});
    // Only a failed launch is reported here; a run that ends with an error code is still a result,
    // and the caller judges it. EXPECT is used because ASSERT cannot stand in a lambda that
    // returns a value.
    auto run = [](const std::vector<std::string>& a) {
        auto r = core::Command("/usr/bin/ffmpeg").args(a).output(std::chrono::seconds(60));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r;
    };

    auto held = run(args);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->status.success());
    EXPECT_TRUE(plain.heads().empty()) << plain.heads().front();
    EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0);
    // The same function that words the transcode failures is given the real output, whose last
    // line starts with the source address.
    const std::string said = ffmpeg_failure_text(held->status, held->stderr_text);
    EXPECT_TRUE(said.starts_with("ffmpeg failed: " + source + ": ")) << said;

    // The whitelist alone does not hold it: the https layer reaches plain http over its tcp.
    std::vector<std::string> following = args;
    const auto limit = std::find(following.begin(), following.end(), "-max_redirects");
    // Takes out two entries, the option and its value; a lone "0" left behind would be read as an
    // output name.
    following.erase(limit, limit + 2);
    // Only the launch is required to succeed. What proves the point is the request that arrives at
    // the plain server.
    ASSERT_TRUE(run(following));
    EXPECT_FALSE(plain.heads().empty());
}

TEST(MediaExport, RemuxRewrapsBesideTheSourceThroughATemporaryName) {
    Media m;
    // The capital extension shows that the container is recognised regardless of case.
    const fs::path mkv = m.root / "night.MKV";
    make_av(mkv, "-c:v libx264 -preset ultrafast -c:a aac -f matroska");
    using core::runtime::block_on;

    // Names that are no MKV or AVI are answered unchanged.
    for (const char* name : {"clip.mp4", "noext", "v.webm", ".mkv"}) {
        // A single byte is no media file, so a run of ffmpeg on it would fail; the success below
        // means the name alone settled the matter. ".mkv" counts as a name without an extension,
        // because its only dot comes first.
        std::ofstream(m.root / name) << "x";
        auto r = block_on(remux_to_mp4(m.app, (m.root / name).string()));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->output_path, (m.root / name).string());
        EXPECT_FALSE(r->remuxed);
    }
    EXPECT_EQ(block_on(remux_to_mp4(m.app, (m.root / "gone.mkv").string())).error(),
              "File does not exist: " + (m.root / "gone.mkv").string());

    auto r = block_on(remux_to_mp4(m.app, mkv.string()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_path, (m.root / "night.mp4").string());
    EXPECT_TRUE(r->remuxed);
    // A remux adds the MP4 and keeps the source.
    EXPECT_TRUE(fs::exists(mkv));
    auto info = ffprobe(m.root / "night.mp4");
    // ffprobe gives a comma-separated list of names for this container family, so the test looks
    // for "mp4" inside it.
    EXPECT_NE(info["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
    EXPECT_EQ((*stream_of(info, "video"))["codec_name"], "h264");
    for (const auto& e : fs::directory_iterator(m.root))
        EXPECT_FALSE(e.path().filename().string().find(".remux-") != std::string::npos) << e.path();
    // The finished night.mp4 is found and returned as the answer, with remuxed false because
    // nothing was written this time.
    auto again = block_on(remux_to_mp4(m.app, mkv.string()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->output_path, (m.root / "night.mp4").string());
    EXPECT_FALSE(again->remuxed);

    // Failures leave no MP4 behind; a killed ffmpeg is a failure and leaves no half file either.
    const fs::path avi = m.root / "day.avi";
    std::ofstream(avi) << "not really avi";
    struct Case {
        std::string mode, want;
    };
    // Unlike an export, a remux quotes the last error line. In fail-empty the output is only
    // blanks, so the status is given in its place.
    for (const auto& c : std::vector<Case>{{"fail-lines", "ffmpeg failed: the last line"},
                                           {"fail-empty", "ffmpeg exited with status exit code: 1"},
                                           {"signal", "ffmpeg exited with status killed by signal 9"}}) {
        m.mode_env.reset();
        m.stand_in(c.mode);
        auto failed = block_on(remux_to_mp4(m.app, avi.string()));
        ASSERT_FALSE(failed) << c.mode;
        EXPECT_EQ(failed.error(), c.want);
        // Collects both the hidden temporary files, whose names start with ".day", and the final
        // name, so that a failure can say what was left.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(m.root))
            if (e.path().filename().string().starts_with(".day") || e.path().filename() == "day.mp4")
                left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << c.mode << ": " << left.front();
    }

    // The output of a granted input outside the root is granted too.
    m.mode_env.reset();
    // With both overrides dropped, make_av and the remux below run the real ffmpeg again.
    m.path_env.reset();
    const fs::path outside = fs::path(m.dir.path()) / "picked" / "pov.mkv";
    fs::create_directories(outside.parent_path());
    make_av(outside, "-c:v libx264 -preset ultrafast -c:a aac -f matroska", "160x120", 2);
    // The same call before and after the grant, so the grant is the only difference.
    EXPECT_EQ(block_on(remux_to_mp4(m.app, outside.string())).error(), record::kOutsideForReading);
    // Covers the MKV alone. That pov.mp4 can be read afterwards therefore comes from the remux
    // passing the grant on to its output.
    m.grants->grant_path(outside);
    ASSERT_TRUE(block_on(remux_to_mp4(m.app, outside.string())));
    EXPECT_TRUE(record::file_metadata(*m.state, *m.grants, (outside.parent_path() / "pov.mp4").string()));
}

TEST(MediaExport, TranscodeRulesAndArguments) {
    // The arguments are crf, height and audio bit rate. Values beyond a limit are moved to it
    // rather than refused: 40 becomes 32, 100 becomes 360 and 500 becomes 320; the next call hits
    // the opposite limits.
    auto s = transcode_settings(40, 100, 500);
    EXPECT_EQ(s.crf, 32);
    EXPECT_EQ(s.max_height, 360u);
    EXPECT_EQ(s.audio_bitrate_kbps, 320u);
    s = transcode_settings(5, 5000, 16);
    EXPECT_EQ(s.crf, 18);
    EXPECT_EQ(s.max_height, 2160u);
    EXPECT_EQ(s.audio_bitrate_kbps, 64u);
    // Values left out take the defaults, which later tests rely on, such as the crf of 26 in the
    // libx264 call.
    s = transcode_settings(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(std::tuple(s.crf, s.max_height, s.audio_bitrate_kbps), std::tuple(26, 1080u, 128u));

    // The filter takes the smaller of 720 and the source height, so it never enlarges, and rounds
    // down to an even number; -2 makes the width even as well. The rates follow from the target:
    // the maximum is 1.6 times 1500k, or 2400k, and the buffer is twice that, 4800k.
    const auto args = transcode_args(H264Encoder::nvenc, "/in/a.mkv", "/in/uploads/a.review.mp4", transcode_settings(26, 720, 128));
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-i", "file:/in/a.mkv", "-vf",
                                              "scale=-2:'trunc(min(720,ih)/2)*2',format=yuv420p", "-c:v", "h264_nvenc",
                                              "-preset", "p4", "-rc", "vbr", "-b:v", "1500k", "-maxrate", "2400k",
                                              "-bufsize", "4800k", "-c:a", "aac", "-b:a", "128k", "-movflags",
                                              "+faststart", "-f", "mp4", "file:/in/uploads/a.review.mp4"}));
    // Cuts out only the encoder's own options: 7 entries come before them, from -y to the encoder
    // name, and 9 after, from -c:a to the output. A change to the shared arguments must change
    // these two numbers too.
    auto rate_of = [](H264Encoder e, std::uint8_t crf, std::uint32_t h) {
        auto a = transcode_args(e, "i", "o", transcode_settings(crf, h, 128));
        return std::vector<std::string>(a.begin() + 7, a.end() - 9);
    };
    EXPECT_EQ(rate_of(H264Encoder::qsv, 22, 1080),
              (std::vector<std::string>{"-preset", "veryfast", "-b:v", "6000k", "-maxrate", "9600k", "-bufsize", "19200k"}));
    // This encoder gets a target rate only, and amf below a target and a maximum but no buffer
    // size.
    EXPECT_EQ(rate_of(H264Encoder::mf, 22, 1080),
              (std::vector<std::string>{"-hw_encoding", "1", "-rate_control", "pc_vbr", "-b:v", "6000k"}));
    EXPECT_EQ(rate_of(H264Encoder::amf, 30, 2160),
              (std::vector<std::string>{"-quality", "speed", "-rc", "vbr_peak", "-b:v", "10000k", "-maxrate", "16000k"}));
    // libx264 is steered by quality, so it gets the crf itself and no bit rate.
    EXPECT_EQ(rate_of(H264Encoder::x264, 19, 1440), (std::vector<std::string>{"-preset", "veryfast", "-crf", "19"}));
    // Checks the two sides of the height limits: 720 still belongs to the lower band and 721 to
    // the next, likewise 1440 and 1441. A lower crf asks for better quality and so for a higher
    // rate. crf is turned into an int in the message because a uint8_t would print as a character.
    for (auto [h, crf, b] : std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>>{
             {720, 23, 1500}, {721, 22, 6000}, {1440, 26, 5000}, {1441, 18, 20000}})
        EXPECT_EQ(hardware_bitrate_kbps(h, crf), b) << h << " " << int(crf);

    EXPECT_EQ(transcode_output_path("/c/capture.mkv"), fs::path("/c/uploads/capture.review.mp4"));
    // A name that is only ".mp4" has no extension to strip, so it is kept whole; the next row
    // replaces a stem that is not valid UTF-8 with "recording".
    EXPECT_EQ(transcode_output_path("/c/.mp4"), fs::path("/c/uploads/.mp4.review.mp4"));
    EXPECT_EQ(transcode_output_path("/c/bad\xff.mkv"), fs::path("/c/uploads/recording.review.mp4"));
    EXPECT_EQ(transcode_output_path("a.b.mkv"), fs::path("uploads/a.b.review.mp4"));

    // ffprobe's answer: texts only for duration and bit rate; the first whole height.
    auto p = parse_media_probe(R"({"streams":[{"codec_type":"audio"},{"height":-1},{"height":1080.5},{"height":1080}],
                                   "format":{"duration":"60.000","bit_rate":"+6000000"}})");
    // The audio stream has no height, and -1 and 1080.5 are passed over, so the fourth stream
    // decides. A leading plus in the bit rate is accepted.
    EXPECT_EQ(p, (MediaProbe{1080, 60.0, 6'000'000}));
    // A duration given as a number rather than text is ignored, and "12x" is dropped whole instead
    // of being read as 12.
    EXPECT_EQ(parse_media_probe(R"({"format":{"duration":60,"bit_rate":"12x"}})"), MediaProbe{});
    EXPECT_EQ(parse_media_probe("not json"), MediaProbe{});
    // No bit rate: estimated from the size and the duration.
    const MediaProbe no_rate{1080, 60.0, std::nullopt};
    // 90,000,000 bytes are 720,000,000 bits, and over 60 seconds that makes 12,000,000 a second.
    EXPECT_EQ(estimated_bit_rate(no_rate, 90'000'000), std::optional<std::uint64_t>(12'000'000));
    EXPECT_FALSE(fits_without_transcode(no_rate, 90'000'000, 1080));
    // A known bit rate is enough, so the missing duration does no harm. The next two lines fail on
    // the height: one is above the limit, the other unknown.
    EXPECT_TRUE(fits_without_transcode({1080, std::nullopt, 6'000'000}, 1, 1080));
    EXPECT_FALSE(fits_without_transcode({1080, std::nullopt, 6'000'000}, 1, 720));
    EXPECT_FALSE(fits_without_transcode({std::nullopt, 60.0, 1000}, 1, 1080));
    // Dividing by so short a duration goes far beyond 64 bits, so the result stays at the largest
    // value instead of overflowing.
    EXPECT_EQ(estimated_bit_rate({1, 1e-300, std::nullopt}, 1'000'000), std::numeric_limits<std::uint64_t>::max());
}

TEST(MediaExport, TranscodeSkipsWhatFitsAndWritesBrowserReadyVideo) {
    Media m;
    // Reports no hardware encoder, so the result does not depend on the graphics card of the
    // machine.
    const HardwareProbe none = [](EncoderPreference) { return std::optional<H264Encoder>(); };
    // A small H.264 file: ffprobe's real values say it fits, nothing is written.
    const fs::path small = m.root / "s" / "small.mp4";
    fs::create_directories(small.parent_path());
    make_av(small, "-c:v libx264 -preset ultrafast -c:a aac", "320x240", 3);
    const MediaProbe real = probe_media(small.string());
    ASSERT_EQ(real.height, std::optional<std::uint32_t>(240));
    ASSERT_TRUE(real.duration && real.bit_rate);
    // Confirms that the source meets the condition for skipping; otherwise the expectations below
    // would test something else.
    EXPECT_LT(*real.bit_rate, kSkipBitRateLimit);
    // The fields are path, crf, height limit, audio bit rate and encoder preference. The empty
    // ones take the defaults, and 240 lines are well within 1080.
    auto skipped = run_transcode(*m.state, *m.grants, {small.string(), {}, {}, {}, {}}, none);
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_FALSE(skipped->transcoded);
    EXPECT_EQ(skipped->output_path, small.string());
    EXPECT_EQ(skipped->output_size_bytes, fs::file_size(small));
    // The decision comes before any preparation of the output, so not even the folder is made.
    EXPECT_FALSE(fs::exists(small.parent_path() / "uploads"));

    // An odd-height 4:4:4 source taller than an odd height asked for: re-encoded to an even
    // height and 4:2:0.
    const fs::path tall = m.root / "s" / "tall.mkv";
    make_av(tall, "-c:v ffv1 -pix_fmt yuv444p -c:a pcm_s16le", "642x481", 2);
    auto done = run_transcode(*m.state, *m.grants, {tall.string(), 30, 401, 96, EncoderPreference::cpu}, none);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->transcoded);
    const fs::path out = m.root / "s" / "uploads" / "tall.review.mp4";
    EXPECT_EQ(done->output_path, out.string());
    EXPECT_EQ(done->output_size_bytes, fs::file_size(out));
    auto info = ffprobe(out);
    const auto* v = stream_of(info, "video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
    // The smaller of 401 and 481 is 401; half of that is cut to 200, and doubled it gives 400.
    EXPECT_EQ((*v)["height"], 400);
    EXPECT_EQ((*v)["width"].get<int>() % 2, 0);
    EXPECT_EQ((*stream_of(info, "audio"))["codec_name"], "aac");

    // Writes to the same output name again, so the height of 360 read back also shows that an
    // earlier review copy is replaced.
    auto scaled = run_transcode(*m.state, *m.grants, {tall.string(), {}, 360, {}, EncoderPreference::cpu}, none);
    ASSERT_TRUE(scaled) << scaled.error();
    EXPECT_EQ((*stream_of(ffprobe(out), "video"))["height"], 360);

    EXPECT_EQ(run_transcode(*m.state, *m.grants, {(m.root / "none.mkv").string(), {}, {}, {}, {}}, none).error(),
              "File does not exist: " + (m.root / "none.mkv").string());
}

// Links planted in the output's folder (by anyone who may write there) lead the review copy nowhere
// else: one at its name is replaced by the new file, and an "uploads" that is a link is refused.
TEST(MediaExport, TranscodeWritesThroughNoLinkPlantedAtItsOutput) {
    Media m;
    const fs::path src = m.root / "night" / "pov.mkv";
    fs::create_directories(src.parent_path() / "uploads");
    make_av(src, "-c:v ffv1 -c:a pcm_s16le", "640x480", 1);
    const fs::path outside = fs::path(m.dir.path()) / "outside.txt";
    std::ofstream(outside) << "not yours";
    const fs::path out = src.parent_path() / "uploads" / "pov.review.mp4";
    // Placed at the exact name the transcode will use, pointing to a file outside the root.
    fs::create_symlink(outside, out);

    auto done = run_transcode(*m.state, *m.grants, {src.string(), {}, 360, {}, EncoderPreference::cpu}, {});
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->transcoded);
    EXPECT_FALSE(fs::is_symlink(out));
    // Read back through the output path, which is now a real video instead of the link.
    EXPECT_EQ((*stream_of(ffprobe(out), "video"))["height"], 360);
    EXPECT_EQ(done->output_size_bytes, fs::file_size(out));
    std::ifstream in(outside);
    // Had the output been opened through the link, this text would have been overwritten.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not yours");
    for (const auto& e : fs::directory_iterator(out.parent_path())) EXPECT_EQ(e.path(), out) << "no temporary left";

    const fs::path away = fs::path(m.dir.path()) / "away";
    fs::create_directories(away);
    // The folder and the review copy in it have to go first, as the link takes the folder's own
    // name.
    fs::remove_all(out.parent_path());
    fs::create_directory_symlink(away, out.parent_path());
    auto refused = run_transcode(*m.state, *m.grants, {src.string(), {}, 360, {}, EncoderPreference::cpu}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Refusing to write through a link: " + out.parent_path().string());
    // The refusal comes before anything is written, so not even a temporary file shows up behind
    // the link.
    EXPECT_TRUE(fs::is_empty(away));
}

TEST(MediaExport, TranscodeFallsBackToLibx264WhenTheHardwareRunFails) {
    Media m;
    const fs::path src = m.root / "pov.mkv";
    make_av(src, "-c:v ffv1 -c:a pcm_s16le", "640x480", 2);
    const fs::path out = m.root / "uploads" / "pov.review.mp4";
    // Filled by the lambda below through a reference, so it must outlive every call of the probe.
    std::vector<EncoderPreference> asked;
    const HardwareProbe nvenc = [&](EncoderPreference p) {
        asked.push_back(p);
        return p == EncoderPreference::cpu ? std::optional<H264Encoder>() : std::optional(H264Encoder::nvenc);
    };

    // In this mode only a call that names h264_nvenc fails. Any other is handed to the real
    // ffmpeg, so the second attempt writes a real video.
    m.stand_in("nvenc-fails");
    auto done = run_transcode(*m.state, *m.grants, {src.string(), {}, 360, {}, EncoderPreference::gpu}, nvenc);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->transcoded);
    // The probe is asked once, with the preference of the request; the fallback does not ask
    // again.
    EXPECT_EQ(asked, std::vector<EncoderPreference>{EncoderPreference::gpu});
    auto calls = m.calls();
    // Fatal, because the next two lines index both entries. Their order shows that hardware is
    // tried first.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("-c:v h264_nvenc"), std::string::npos);
    EXPECT_NE(calls[1].find("-c:v libx264 -preset veryfast -crf 26"), std::string::npos);
    EXPECT_EQ((*stream_of(ffprobe(out), "video"))["codec_name"], "h264");

    // "cpu" runs libx264 once; its failure is the answer, with nothing left behind.
    m.mode_env.reset();
    m.mode_env.emplace("STANDIN_MODE", "fail-lines");
    // Starts the count afresh, so the number of calls below belongs to this run alone.
    fs::remove(m.bin / "calls.log");
    auto failed = run_transcode(*m.state, *m.grants, {src.string(), 20, 360, {}, EncoderPreference::cpu}, nvenc);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ffmpeg failed: the last line");
    EXPECT_EQ(m.calls().size(), 1u);
    // The first run of this test left a finished copy at this name, so its absence shows that a
    // failed transcode leaves no older copy behind either. The folder itself stays.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_directory(out.parent_path()));

    // A killed hardware run is a failure too: libx264 follows and its partial output is gone.
    m.mode_env.reset();
    m.mode_env.emplace("STANDIN_MODE", "signal");
    fs::remove(m.bin / "calls.log");
    // The mode kills whatever is started, so both the hardware attempt and libx264 die, which
    // makes two calls and a failure.
    auto killed = run_transcode(*m.state, *m.grants, {src.string(), {}, 360, {}, EncoderPreference::automatic}, nvenc);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "ffmpeg exited with status killed by signal 9");
    EXPECT_EQ(m.calls().size(), 2u);
    EXPECT_FALSE(fs::exists(out));

    // When ffmpeg cannot be started at all, the first candidate's failure is the answer.
    m.path_env.reset();
    // The folder named here is never created, so no ffmpeg can be found. Failing to launch is
    // worded differently from a run that ends badly.
    m.path_env.emplace("PATH", (fs::path(m.dir.path()) / "empty").string());
    auto unstartable = run_transcode(*m.state, *m.grants, {src.string(), {}, 360, {}, EncoderPreference::automatic}, nvenc);
    ASSERT_FALSE(unstartable);
    EXPECT_TRUE(unstartable.error().starts_with("ffmpeg launch failed: ")) << unstartable.error();
}
