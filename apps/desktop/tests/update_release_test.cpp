// The updater against real tools: signatures made by minisign, a loopback https feed served by
// `openssl s_server` with a certificate made here, and real files replaced on disk.
#include "app/clock.hpp"
#include "update/updater.hpp"
#include "support/update_feed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace lorvek::update;
using lorvek::app::appimage_file;
using lorvek::app::appimage_file_for;
using lorvek::app::current_install_kind;
using lorvek::app::InstallKind;
using lorvek::testing::HttpsFeed;
using Signer = lorvek::testing::MinisignKey;

namespace {

// Binary mode keeps each byte as stored. A file that cannot be opened yields an empty string, not
// an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream closes on return, so the text is flushed before
// another reader, such as the signing tool or the feed, opens the file.
void write_all(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string sha256_hex(const fs::path& p) { return lorvek::testing::sha256_file(p); }

// Gives the text of the UpdateError that `f` throws, for the caller to compare. When nothing is
// thrown it records a non-fatal failure and returns an empty string, so the test goes on. An
// exception of another type is not caught here and passes through to gtest.
std::string expect_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const UpdateError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no UpdateError";
    return {};
}

// A fresh folder for one test, removed with all its content when the object goes out of scope.
// Keys, feeds and staged files live below it, so it is declared before the objects that use it and
// destroyed after them.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "lorvek-updater-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so it needs the mutable local
        // string and not a temporary path's text.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing a filesystem_error out of the
        // destructor; the error is dropped.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string base64(const std::string& s) {
    // The encoded length from libsodium counts a closing zero byte. For 3 input bytes it is 5:
    // four characters and the zero, which pop_back removes below so that the string holds just the
    // 4 characters.
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// The feed's options with its certificate trusted.
FetchOptions trust(const HttpsFeed& feed) { return {feed.ca_file(), 20}; }

// Both arguments are pasted in unescaped: `version` goes between quotes, while `platforms` must
// already be a JSON object with its braces.
std::string manifest(const std::string& version, const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"  Faster uploads  ","pub_date":"2026-12-01T00:00:00Z",)" +
           R"("platforms":)" + platforms + "}";
}

}  // namespace

TEST(UpdaterVersions, OrderFollowsSemanticVersions) {
    // `want` is the sign of the comparison. Parts compare as numbers, so 0.1.10 is above 0.1.9 and
    // rc.2 is below rc.10, though text order would say the opposite in both cases. A pre-release
    // ranks below its release, and a leading v or a +build suffix changes nothing.
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {{"0.1.30", "0.1.29", 1}, {"0.1.29", "0.1.29", 0}, {"0.1.28", "0.1.29", -1},
                 {"0.2.0", "0.1.99", 1},  {"0.1.10", "0.1.9", 1},  {"v1.0.0", "1.0.0", 0},
                 {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0+build5", "1.0.0", 0}};
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Malformed versions must throw, not sort somewhere. The second argument is valid, so the
    // first is what causes the error.
    for (const char* bad : {"", "1.2", "1.2.x", "1..2", "1.2.3-"})
        EXPECT_THROW(compare_versions(bad, "0.1.29"), UpdateError) << bad;
}

TEST(UpdaterManifest, PicksThisPlatformAndComparesVersions) {
    const std::string entry = R"({"url":"https://h/a","signature":"sig"})";
    // The foreign platform comes first and has its own url, so a parser that simply took the first
    // entry would return "x" here.
    auto r = parse_manifest(manifest("0.1.30", R"({"windows-x86_64":{"url":"x","signature":"y"},"linux-x86_64":)" +
                                                   entry + "}"),
                            "0.1.29", "dev");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.1.30");
    EXPECT_EQ(r->url, "https://h/a");
    EXPECT_EQ(r->date, "2026-12-01T00:00:00Z");

    // A key that names the install kind wins over the plain one.
    r = parse_manifest(manifest("0.1.30", R"({"linux-x86_64":{"url":"plain","signature":"s"},)"
                                          R"("linux-x86_64-appimage":{"url":"kind","signature":"s"}})"),
                       "0.1.29", "appimage");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "kind");

    // Top-level url and signature serve the one platform.
    r = parse_manifest(R"({"version":"0.2.0","url":"https://h/b","signature":"s"})", "0.1.29", "dev");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->notes);
    EXPECT_EQ(r->url, "https://h/b");

    // An equal or older version is not an error: the result is just empty. The platform entry is
    // complete in both manifests, so the version alone decides.
    EXPECT_FALSE(parse_manifest(manifest("0.1.29", "{\"linux-x86_64\":" + entry + "}"), "0.1.29", "dev"));
    EXPECT_FALSE(parse_manifest(manifest("0.1.2", "{\"linux-x86_64\":" + entry + "}"), "0.1.29", "dev"));

    // One message covers text that is not JSON, a top-level array, an object without a version, a
    // version that does not parse, and a platform entry without a signature.
    const std::string bad = "Could not fetch a valid release JSON from the remote";
    for (const std::string& text : {std::string("<html>not json</html>"), std::string("[]"),
                                   std::string(R"({"platforms":{}})"), std::string(R"({"version":"soon"})"),
                                   manifest("0.1.30", R"({"linux-x86_64":{"url":"only"}})")})
        EXPECT_EQ(expect_failure([&] { parse_manifest(text, "0.1.29", "dev"); }), bad) << text;
    // A well-formed manifest that lacks this platform gets a different message, which names the
    // key that was looked for.
    EXPECT_EQ(expect_failure([&] {
                  parse_manifest(manifest("0.1.30", R"({"windows-x86_64":{"url":"x","signature":"y"}})"), "0.1.29",
                                 "dev");
              }),
              "the platform `linux-x86_64` was not found in the response `platforms` object");
}

TEST(UpdaterSignature, MinisignSignatureVerifiesAndTamperingFails) {
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // so several tests in one process can each call it.
    ASSERT_GE(sodium_init(), 0);
    TempDir tmp;
    Signer ours(tmp.path() / "ours"), theirs(tmp.path() / "theirs");
    const fs::path file = tmp.path() / "Lorvek.AppImage";
    write_all(file, std::string(300000, 'L') + "release");
    const std::string sig = ours.sign(file);

    // The file's text and its base64 form both work, for key and signature alike.
    EXPECT_NO_THROW(verify_minisign(file, sig, ours.pubkey()));
    EXPECT_NO_THROW(verify_minisign(file, base64(sig), base64(ours.pubkey())));

    // The other key signs the very same, unchanged file, so the key is the only thing that
    // differs.
    EXPECT_EQ(expect_failure([&] { verify_minisign(file, theirs.sign(file), ours.pubkey()); }),
              "The signature was created with a different key than the one provided");

    std::string body = read_all(file);
    // Flips the lowest bit of one byte, turning an 'L' into an 'M'. The file's length stays the
    // same, so only its content can give the change away.
    body[1234] ^= 0x01;
    write_all(file, body);
    EXPECT_EQ(expect_failure([&] { verify_minisign(file, sig, ours.pubkey()); }),
              "The signature does not match the downloaded file");

    // A changed trusted comment is caught too.
    std::string forged = sig;
    // The searched text is 18 characters long, newline included, so the x lands at the start of
    // the comment's own text. The newline keeps the search from matching inside the "untrusted
    // comment:" line.
    forged.insert(forged.find("\ntrusted comment: ") + 18, "x");
    // The original content goes back first; otherwise the flipped byte would still fail the check
    // and hide whether the comment is covered.
    write_all(file, std::string(300000, 'L') + "release");
    EXPECT_EQ(expect_failure([&] { verify_minisign(file, forged, ours.pubkey()); }),
              "The signature does not match the downloaded file");
}

TEST(UpdaterSignature, TrustedCommentNamesTheVersion) {
    struct Case {
        const char* comment;
        const char* version;
        bool names;
    } cases[] = {
        {"timestamp:1797439295\tfile:Lorvek-0.2.0.AppImage\thashed", "0.2.0", true},
        {"timestamp:1797439295\tfile:Lorvek-0.2.0-x86_64.AppImage", "0.2.0", true},
        {"timestamp:1797439295\tfile:lorvek_v0.2.0", "0.2.0", true},
        {"version:0.2.0", "0.2.0", true},
        {"timestamp:1\tversion:v0.2.0", "0.2.0", true},
        {"timestamp:1797439295\tfile:Lorvek-0.1.9.AppImage\thashed", "0.2.0", false},  // an older build
        {"timestamp:1797439295\tfile:Lorvek-10.2.0.AppImage", "0.2.0", false},
        {"timestamp:1797439295\tfile:Lorvek-0.2.01.AppImage", "0.2.0", false},
        {"timestamp:1797439295\tfile:Lorvek-0.2.0.1.AppImage", "0.2.0", false},
        {"timestamp:1797439295\tfile:release.bin", "0.2.0", false},
        {"signed 0.2.0 by hand", "0.2.0", false},  // only the named fields count
        {"version:0.2.0-rc.1", "0.2.0", false},
        {"", "0.2.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(trusted_comment_names(c.comment, c.version), c.names) << c.comment;
}

TEST(UpdaterSignature, AnOlderSignedBuildOfferedAsNewerIsRefusedBeforeDownload) {
    ASSERT_GE(sodium_init(), 0);
    TempDir tmp;
    Signer ours(tmp.path() / "ours");
    const fs::path older = tmp.path() / "Lorvek-0.1.28.AppImage";
    write_all(older, "older build");
    Release r;
    r.version = "0.1.30";
    r.url = "https://127.0.0.1:1/Lorvek-0.1.28.AppImage";  // never fetched
    // The signature is genuine and its trusted comment carries the old file name. Only the claimed
    // version is false, so a check of the key alone would not notice.
    r.signature = ours.sign(older);
    const std::string why = expect_failure([&] { verify_release_binding(r, ours.pubkey()); });
    EXPECT_NE(why.find("offered as version 0.1.30"), std::string::npos) << why;
    EXPECT_NE(why.find("Lorvek-0.1.28.AppImage"), std::string::npos) << why;
    const fs::path staged = tmp.path() / ".staged";
    // The text must equal the one from the direct check. An attempt to connect to the url would
    // have ended in a different error, so equality shows that the binding is checked before any
    // download.
    EXPECT_EQ(expect_failure([&] { download_verified(r, staged, {}, ours.pubkey(), [](auto) {}, [](auto) {}); }), why);
    EXPECT_FALSE(fs::exists(staged));
    // The same file, named for what it is, binds.
    r.version = "0.1.28";
    EXPECT_NO_THROW(verify_release_binding(r, ours.pubkey()));
    // A comment changed after signing is not believed.
    Release forged = r;
    forged.version = "0.1.30";
    const auto at = forged.signature.find("0.1.28.AppImage");
    // Swaps six characters for six, so the comment now agrees with the claimed version 0.1.30.
    // Comparing names would pass; what fails is the signature that covers the comment.
    forged.signature.replace(at, 6, "0.1.30");
    EXPECT_EQ(expect_failure([&] { verify_release_binding(forged, ours.pubkey()); }), "The signature does not match the downloaded file");
}

TEST(UpdaterFeed, ChecksAndDownloadsOverLoopbackHttps) {
    ASSERT_GE(sodium_init(), 0);
    TempDir tmp;
    Signer ours(tmp.path() / "ours"), theirs(tmp.path() / "theirs");
    const fs::path root = tmp.path() / "feed";
    fs::create_directories(root);
    // The feed serves this folder as it is at each request, so files written or changed after this
    // point are what later fetches receive.
    HttpsFeed feed(root);

    // minisign's trusted comment names the signed file, and the file's name carries its version.
    const fs::path release_file = root / "Lorvek-0.1.30-x86_64.AppImage";
    std::string payload(3'000'000, '\0');
    // A fixed pattern whose first bytes are 0, 16, 32 and 49. The cast keeps the low 8 bits, so
    // the values wrap, and the content is the same on each run.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
    write_all(release_file, payload);
    const std::string sig = ours.sign(release_file);
    // The signature has several lines, so it goes through the JSON writer, which escapes the line
    // breaks and adds the quotes. That is why the literal before it ends without one.
    const std::string entry = R"({"url":")" + feed.url(release_file.filename().string()) + R"(","signature":)" +
                              lorvek::core::json::Value(sig).dump() + "}";
    write_all(root / "newer.json", manifest("0.1.30", "{\"linux-x86_64\":" + entry + "}"));
    write_all(root / "equal.json", manifest("0.1.29", "{\"linux-x86_64\":" + entry + "}"));
    write_all(root / "other.json", manifest("0.1.30", "{\"windows-x86_64\":" + entry + "}"));
    write_all(root / "broken.json", "this is not json");

    // Fetches and parses in one step, as an AppImage install at 0.1.29. The manifests carry only
    // the plain platform key, so this also covers falling back to it when no key names the install
    // kind.
    const auto check = [&](const std::string& name) {
        return parse_manifest(fetch_text(feed.url(name), trust(feed)), "0.1.29", "appimage");
    };
    auto release = check("newer.json");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "0.1.30");
    EXPECT_FALSE(check("equal.json"));
    EXPECT_EQ(expect_failure([&] { check("other.json"); }),
              "the platform `linux-x86_64` was not found in the response `platforms` object");
    EXPECT_EQ(expect_failure([&] { check("broken.json"); }), "Could not fetch a valid release JSON from the remote");

    // Without the test certificate trusted, the same feed is refused.
    EXPECT_NE(expect_failure([&] { fetch_text(feed.url("newer.json"), {}); }).find("Could not download"),
              std::string::npos);
    // Plain http is never fetched.
    EXPECT_NE(expect_failure([&] { fetch_text("http://127.0.0.1:1/x.json", trust(feed)); }).find("https"),
              std::string::npos);

    // A good download: progress adds up to the file, the signature holds.
    const fs::path staged = tmp.path() / ".Lorvek.update";
    // Starts at -2 because -1 is a real answer, meaning an unknown length; -2 would show that the
    // callback never ran.
    std::int64_t announced = -2;
    std::size_t received = 0;
    int starts = 0;
    download_verified(
        *release, staged, trust(feed), ours.pubkey(),
        [&](std::int64_t len) {
            ++starts;
            announced = len;
        },
        [&](std::size_t n) { received += n; });
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(announced, -1);  // this server sends no length
    EXPECT_EQ(received, payload.size());
    // Compares the staged file with the served one, so bytes that were counted but not written
    // would show up here.
    EXPECT_EQ(sha256_hex(staged), sha256_hex(release_file));
    fs::remove(staged);
    // The form that signs the whole file is checked from the file on disk.
    Release legacy = *release;
    legacy.signature = ours.sign(release_file, true);
    // If both signing forms gave the same text, the next download would merely repeat the first
    // one, so the test stops here in that case.
    ASSERT_NE(legacy.signature, release->signature);
    download_verified(legacy, staged, trust(feed), ours.pubkey(), [](auto) {}, [](auto) {});
    EXPECT_EQ(sha256_hex(staged), sha256_hex(release_file));
    fs::remove(staged);

    // Another key's signature: the Part's text, and nothing left on disk.
    Release forged = *release;
    forged.signature = theirs.sign(release_file);
    EXPECT_EQ(expect_failure([&] { download_verified(forged, staged, trust(feed), ours.pubkey(), [](auto) {}, [](auto) {}); }),
              "The signature was created with a different key than the one provided");
    EXPECT_FALSE(fs::exists(staged));

    // A bound below the file's size stops the download with its own text, and nothing stays.
    Release small = *release;
    // The served file has 3,000,000 bytes, three times this bound, while its signature is still
    // valid, so size is the only ground for refusal.
    small.size = 1'000'000;
    EXPECT_NE(expect_failure([&] { download_verified(small, staged, trust(feed), ours.pubkey(), [](auto) {}, [](auto) {}); })
                  .find("larger than the 1000000 bytes"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(staged));

    // The served file changed by one byte after signing.
    payload[777] ^= 0x40;
    // Byte 777 went from 0xB3 to 0xF3 and the length is unchanged. Both releases still hold the
    // signatures made before the change, so neither form may accept the file.
    write_all(release_file, payload);
    // Runs the same check for the two signing forms, since one of them is verified from the file
    // on disk. `&*release` gives a plain pointer to the optional's value.
    for (const Release* r : {&*release, &legacy}) {
        EXPECT_EQ(expect_failure([&] { download_verified(*r, staged, trust(feed), ours.pubkey(), [](auto) {}, [](auto) {}); }),
                  "The signature does not match the downloaded file");
        EXPECT_FALSE(fs::exists(staged));
    }
}

TEST(UpdaterInstall, ReplaceKeepsModeAndContent) {
    ASSERT_GE(sodium_init(), 0);
    TempDir tmp;
    const fs::path target = tmp.path() / "Lorvek.AppImage", staged = tmp.path() / ".Lorvek.AppImage.update";
    write_all(target, "#!/bin/sh\necho old\n");
    // The two files get different modes, 0750 and 0600, so the mode found afterwards tells which
    // file it came from.
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    write_all(staged, "#!/bin/sh\necho new\n");
    ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
    // Taken before the replacement, because the staged file no longer exists afterwards.
    const std::string want = sha256_hex(staged);

    replace_file(staged, target);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100750 becomes 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(sha256_hex(target), want);
    EXPECT_FALSE(fs::exists(staged));

    // A target that has gone: a clear error and the staged file removed.
    write_all(staged, "new");
    EXPECT_NE(expect_failure([&] { replace_file(staged, tmp.path() / "gone"); }).find("gone"), std::string::npos);
    EXPECT_FALSE(fs::exists(staged));
}

TEST(UpdaterInstall, AppImageVariableNamesTheInstallKind) {
    TempDir tmp;
    const fs::path file = tmp.path() / "Lorvek.AppImage";
    write_all(file, "x");
    // The runtime's mount, with the program inside it, as the AppImage runtime starts it.
    const fs::path mount = tmp.path() / "mnt", exe = mount / "usr" / "bin" / "lorvek_desktop";
    fs::create_directories(exe.parent_path());
    write_all(exe, "x");
    // The cases below store bare pointers, so each path needs a named string that outlives the
    // loop; c_str() on a temporary would dangle.
    const std::string f = file.string(), m = mount.string(), relative = "relative/Lorvek.AppImage",
                      missing = (tmp.path() / "missing").string(), elsewhere = (tmp.path() / "other").string(),
                      inside = (mount / "usr" / "bin" / "lorvek_desktop").string();
    // This folder really exists, so its case is refused because the program lies outside it and
    // not because the folder is missing.
    fs::create_directories(elsewhere);
    struct Case {
        const char *appimage, *appdir;
        bool taken;
    } cases[] = {
        {f.c_str(), m.c_str(), true},
        {f.c_str(), nullptr, false},             // a variable set by hand, no runtime
        {f.c_str(), elsewhere.c_str(), false},   // the program does not run from that mount
        {relative.c_str(), m.c_str(), false},
        {missing.c_str(), m.c_str(), false},
        {inside.c_str(), m.c_str(), false},      // a file inside the image is not the image
    };
    for (const Case& c : cases)
        EXPECT_EQ(appimage_file_for(c.appimage, c.appdir, exe).has_value(), c.taken)
            << (c.appimage ? c.appimage : "") << " / " << (c.appdir ? c.appdir : "(none)");
    // Beyond being accepted, the value returned must be the image itself and not the mount or the
    // program inside it.
    EXPECT_EQ(appimage_file_for(f.c_str(), m.c_str(), exe), file);

    // This test program runs from no AppImage: the variable alone never makes it one.
    ::setenv("APPIMAGE", file.c_str(), 1);
    // EXPECT is used here and not ASSERT, so a failure still reaches the unsetenv below and the
    // variable does not leak into later tests.
    EXPECT_FALSE(appimage_file());
    EXPECT_NE(current_install_kind(), InstallKind::appimage);
    ::unsetenv("APPIMAGE");
    // Only a key phrase is looked for, so the rest of each message can be reworded without
    // touching this test.
    EXPECT_NE(manual_update_text(InstallKind::system).find("package manager"), std::string::npos);
    EXPECT_NE(manual_update_text(InstallKind::dev).find("development build"), std::string::npos);
}
