// A loopback update feed for tests: minisign keys made by the real tool, and `openssl s_server -WWW`
// serving a folder over https with a certificate made for 127.0.0.1.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace lorvek::testing {

// A minisign key pair without a password, in `dir`.
class MinisignKey {
public:
    explicit MinisignKey(std::filesystem::path dir);
    // The public key file's text.
    std::string pubkey() const;
    // The signature file's text for `file`: minisign's default, prehashed form, or with `legacy` the
    // form that signs the whole file.
    std::string sign(const std::filesystem::path& file, bool legacy = false) const;

private:
    std::filesystem::path dir_;
};

// Serves the files of `root` on a free loopback port until destroyed (then stopped by its pid). With
// `whole_replies` each file is the whole HTTP reply, its head included (lines end in CRLF), so a
// file can answer a redirect.
class HttpsFeed {
public:
    explicit HttpsFeed(const std::filesystem::path& root, bool whole_replies = false);
    ~HttpsFeed();
    HttpsFeed(const HttpsFeed&) = delete;
    HttpsFeed& operator=(const HttpsFeed&) = delete;

    std::string url(const std::string& name) const { return "https://127.0.0.1:" + port_ + "/" + name; }
    // The certificate a client must trust (PEM file).
    const std::string& ca_file() const { return ca_; }

private:
    std::string ca_, port_;
    pid_t pid_ = -1;
};

// Lower-case hex SHA-256 of a file's bytes.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace lorvek::testing
