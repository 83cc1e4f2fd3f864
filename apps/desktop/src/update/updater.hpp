// Self-update: the release manifest, version order, the minisign signature check, the https fetches and
// the replacement of the AppImage file. No GTK here; the page's operations (page_ops.hpp) run it on
// worker threads. The one header for all of it; the parts live in feed.cpp (manifest, versions),
// minisign.cpp (signatures), download.cpp (fetches) and install.cpp (the AppImage file).
#pragma once

#include "app/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lorvek::update {

// A failure whose text is shown to the user as it stands.
struct UpdateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
    std::string raw_manifest;
    // The file's size in bytes when the manifest's entry states it (`size`); the download stops past it.
    std::optional<std::uint64_t> size;
};

// No release comes near this; a download that runs past it is stopped.
inline constexpr std::uint64_t kMaxUpdateBytes = 1ull << 30;

// <0, 0, >0 as a is older than, equal to or newer than b (semantic versions; a pre-release sorts first).
// Throws UpdateError for a text that is not a version.
int compare_versions(std::string_view a, std::string_view b);

// This platform's release from a manifest when it is newer than `current`, else nothing.
// `install_kind` is also accepted as a suffix of the target key ("linux-x86_64-appimage").
std::optional<Release> parse_manifest(std::string_view text, std::string_view current,
                                      std::string_view install_kind);

// Verifies a minisign signature of `file` against a public key. Both may be given as the file's text
// or that text in base64 (a bare key line also works). Throws UpdateError on any mismatch.
void verify_minisign(const std::filesystem::path& file, std::string_view signature, std::string_view pubkey);

// Whether a signature's trusted comment (minisign's "timestamp:…<tab>file:…" fields) names `version`:
// a field "version:" with exactly that version, or a "file:" name holding it as a whole word.
bool trusted_comment_names(std::string_view comment, std::string_view version);

// Checks that the release's signature is this key's and that its trusted comment, which the signature
// covers, names the manifest's version: the unsigned `version` cannot make an older signed build look
// newer. Needs no download. Throws UpdateError with the reason.
void verify_release_binding(const Release& release, std::string_view pubkey);

struct FetchOptions {
    // Extra trusted certificate (PEM), for a test feed; only a debug build ever sets it.
    std::string extra_ca_file;
    long timeout_s = 60;
    // fetch_file stops with an error once more bytes than this arrive (or are announced).
    std::uint64_t max_bytes = kMaxUpdateBytes;
};

// GET over https with the certificate checked. Text body; throws UpdateError.
std::string fetch_text(const std::string& url, const FetchOptions& options);
// Streams the body to `out`; `progress` gets (content length or -1) first, then every chunk's size.
void fetch_file(const std::string& url, const std::filesystem::path& out, const FetchOptions& options,
                const std::function<void(std::int64_t)>& started, const std::function<void(std::size_t)>& chunk);

// Downloads a release to `staged` and verifies its signature; on any failure the file is removed.
void download_verified(const Release& release, const std::filesystem::path& staged, const FetchOptions& options,
                       std::string_view pubkey, const std::function<void(std::int64_t)>& started,
                       const std::function<void(std::size_t)>& chunk);

// Replaces `target` by `staged` atomically: the mode of `target` is kept and `staged` is moved over it
// (both in one folder), its bytes synced to disk first. Throws UpdateError; on failure `staged` is removed.
void replace_file(const std::filesystem::path& staged, const std::filesystem::path& target);

// The sentence that says how an install of this kind is updated (one that never replaces itself).
std::string manual_update_text(app::InstallKind kind);

}  // namespace lorvek::update
