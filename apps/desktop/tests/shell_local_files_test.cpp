// The local-file scheme's rules: which paths are served and how byte ranges are read.
#include "serve/local_files.hpp"
#include "serve/media_server.hpp"
#include "support/sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lorvek::serve;
namespace fs = std::filesystem;

namespace {

std::string encode(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return "/" + out;
}

TEST(LocalFiles, ServesOnlyMediaFilesByTheirResolvedName) {
    lorvek::testing::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "Night One.MP4") << "0123456789";
    std::ofstream(d / "clip.webm") << "x";
    std::ofstream(d / "settings.json") << "{}";
    std::ofstream(d / "tokens.json") << "{}";
    fs::create_symlink(d / "settings.json", d / "disguised.mp4");
    fs::create_symlink(d / "clip.webm", d / "alias.mkv");
    fs::create_symlink(d / "clip.webm", d / "alias.txt");
    fs::create_directory(d / "folder.mov");
    // The file commands' path rule, as the program hands it in: here, the folder and nothing else.
    fs::create_directory(d / "elsewhere");
    std::ofstream(d / "elsewhere" / "theirs.mp4") << "x";
    fs::create_symlink(d / "elsewhere" / "theirs.mp4", d / "out.mp4");
    const fs::path allowed = fs::canonical(d);
    auto rule = [&](const fs::path& p) { return p.parent_path() == allowed; };

    struct Case {
        std::string uri_path;
        int status;
    } cases[] = {
        {encode((d / "Night One.MP4").string()), 200},
        {(d / "clip.webm").string(), 200},                        // not encoded at all
        {encode((d / "alias.mkv").string()), 200},                // a link to a media file
        {encode((d / "settings.json").string()), 403},
        {encode((d / "tokens.json").string()), 403},
        {encode((d / "disguised.mp4").string()), 403},            // media name, other file behind it
        {encode((d / "alias.txt").string()), 403},                // other name, media file behind it
        {encode((d / "folder.mov").string()), 403},
        {encode(d.string() + "/../" + d.filename().string() + "/clip.webm"), 403},
        {encode(d.string() + "/%2e%2e/clip.webm"), 404},          // decoded once: a folder named "%2e%2e"
        {encode((d / "missing.avi").string()), 404},
        {"clip.webm", 403},                                       // not absolute
        {"", 403},
        {encode((d / "elsewhere" / "theirs.mp4").string()), 403}, // a media file outside the rule
        {encode((d / "out.mp4").string()), 403},                  // a link to it from inside
    };
    for (const auto& c : cases) {
        LocalFileTarget t = resolve_local_file(c.uri_path, rule);
        EXPECT_EQ(t.status, c.status) << c.uri_path;
    }
    // Without a rule nothing is served.
    EXPECT_EQ(resolve_local_file(encode((d / "Night One.MP4").string()), {}).status, 403);
    LocalFileTarget t = resolve_local_file(encode((d / "Night One.MP4").string()), rule);
    EXPECT_EQ(t.size, 10u);
    EXPECT_EQ(t.mime, "video/mp4");
    EXPECT_EQ(t.path, fs::canonical(d / "Night One.MP4"));
}

TEST(LocalFiles, PercentDecoding) {
    EXPECT_EQ(percent_decode("%2Fhome%2Fme%2Fa%20b.mp4"), "/home/me/a b.mp4");
    EXPECT_EQ(percent_decode("%E2%82%AC"), "\xE2\x82\xAC");
    EXPECT_EQ(percent_decode("100%"), "100%");      // a lone percent stays
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");    // so do broken escapes
}

TEST(LocalFiles, ByteRanges) {
    struct Case {
        const char* header;
        std::uint64_t size;
        bool has_range;
        std::uint64_t start, length;
        bool unsatisfiable;
    } cases[] = {
        {"bytes=0-99", 1000, true, 0, 100, false},
        {"bytes=900-", 1000, true, 900, 100, false},
        {"bytes=900-5000", 1000, true, 900, 100, false},  // clamped to the end
        {"bytes=-10", 1000, true, 990, 10, false},
        {"bytes=-5000", 1000, true, 0, 1000, false},
        {"bytes=0-0", 1, true, 0, 1, false},
        {"bytes=5-9, 20-29", 1000, true, 5, 5, false},   // the first of a list
        {"bytes=1000-", 1000, false, 0, 0, true},
        {"bytes=-0", 1000, false, 0, 0, true},
        {"bytes=0-", 0, false, 0, 0, true},
        {"bytes=9-5", 1000, false, 0, 0, false},         // not understood: the whole file
        {"items=0-5", 1000, false, 0, 0, false},
        {"bytes=a-b", 1000, false, 0, 0, false},
        {"bytes=5", 1000, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        bool unsatisfiable = false;
        auto r = parse_byte_range(c.header, c.size, unsatisfiable);
        EXPECT_EQ(r.has_value(), c.has_range) << c.header;
        EXPECT_EQ(unsatisfiable, c.unsatisfiable) << c.header;
        if (r) {
            EXPECT_EQ(r->start, c.start) << c.header;
            EXPECT_EQ(r->length, c.length) << c.header;
        }
    }
}

}  // namespace

// The media server's listening socket (and what it accepts) must not leak into the browser's
// helper processes: every descriptor on its port is close-on-exec.
TEST(MediaServer, ItsSocketsAreCloseOnExec) {
    const std::string base = start_media_server("0123456789abcdef0123456789abcdef", "lorvek://app", nullptr);
    const auto colon = base.rfind(':');
    ASSERT_NE(colon, std::string::npos) << base;
    const int port = std::stoi(base.substr(colon + 1));
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The accepted end appears once the server took the connection: wait for it, bounded.
    auto ours = [&] {
        std::vector<int> fds;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(e.path().filename().string());
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
            if (local.sin_family == AF_INET && ntohs(local.sin_port) == port) fds.push_back(fd);
        }
        return fds;
    };
    std::vector<int> fds;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         (fds = ours()).size() < 2 && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fds.size(), 2u) << "the listening socket and the accepted one";
    for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    ::close(client);
}
