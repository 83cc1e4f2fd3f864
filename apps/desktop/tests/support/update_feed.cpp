/*
 * Gives tests a signed update feed on the local machine by running the real minisign and openssl
 * commands. The key pair and the signatures are files in the key's folder, so signing reads back
 * the secret key that the constructor left there. The feed makes its own certificate, starts
 * openssl as a child and returns from its constructor once the child's log names the port, because
 * the URLs are built from it. A command that fails, or a server that does not come up in time,
 * ends in an exception.
 */
#include "support/update_feed.hpp"

#include "support/sessions.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace lorvek::testing {
namespace {

// A quote inside the text closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void must_run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

MinisignKey::MinisignKey(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // -W makes the key without a password, so no prompt can block the test; -f lets a pair already
    // in the folder be replaced.
    must_run("minisign -G -W -f -p " + sh_quote((dir_ / "pub").string()) + " -s " + sh_quote((dir_ / "sec").string()) +
             " >/dev/null 2>&1");
}

std::string MinisignKey::pubkey() const { return read_file_or_empty((dir_ / "pub").string()); }

std::string MinisignKey::sign(const fs::path& file, bool legacy) const {
    // The signature lands in the key's folder under the file's bare name, so two files of the same
    // name in different folders share one signature path.
    const fs::path sig = dir_ / (file.filename().string() + ".minisig");
    must_run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + sh_quote((dir_ / "sec").string()) + " -m " + sh_quote(file.string()) + " -x " +
             sh_quote(sig.string()) + " </dev/null >/dev/null 2>&1");
    return read_file_or_empty(sig.string());
}

HttpsFeed::HttpsFeed(const fs::path& root, bool whole_replies) {
    ca_ = (root / "cert.pem").string();
    const std::string key = (root / "key.pem").string();
    must_run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
             "-addext subjectAltName=IP:127.0.0.1 -keyout " + sh_quote(key) + " -out " + sh_quote(ca_) + " >/dev/null 2>&1");
    const std::string log = (root / "server.log").string();
    // -WWW serves paths relative to the working folder; port 0 lets the kernel pick, and the server
    // names the port it got in its log.
    pid_ = spawn_logged({"/bin/sh", "-c",
                         "cd " + sh_quote(root.string()) + " && exec openssl s_server -accept 127.0.0.1:0 -cert " +
                             sh_quote(ca_) + " -key " + sh_quote(key) + (whole_replies ? " -HTTP" : " -WWW")},
                        log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file_or_empty(log);
        if (const auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
            const auto end = text.find('\n', at);
            if (end != std::string::npos) port_ = text.substr(at + 17, end - at - 17);
        }
        if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_.empty()) {
        // A constructor that throws gets no destructor call, so the child has to be stopped here.
        stop_process(pid_);
        throw std::runtime_error("openssl s_server did not start: " + read_file_or_empty(log));
    }
}

HttpsFeed::~HttpsFeed() { stop_process(pid_); }

std::string sha256_file(const fs::path& file) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    char buf[1 << 16];
    // The last read usually comes up short and fails, but gcount still holds its bytes: a file of
    // 70000 bytes is hashed as 65536 and then 4464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf), static_cast<unsigned long long>(in.gcount()));
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, d);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
}

}  // namespace lorvek::testing
