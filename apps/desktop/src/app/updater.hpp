// Self-update: the release manifest, version order, the minisign signature check, the https fetches and
// the replacement of the AppImage file. No GTK here; the shell drives it from a worker thread.
#pragma once

#include "app/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lorvek::app {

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
};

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

struct FetchOptions {
    // Extra trusted certificate (PEM), for a test feed; only a debug build ever sets it.
    std::string extra_ca_file;
    long timeout_s = 60;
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

// The AppImage file the program runs from (the APPIMAGE variable, when it names a regular file).
std::optional<std::filesystem::path> appimage_file();

// Replaces `target` by `staged` atomically: the mode of `target` is kept and `staged` is moved over it
// (both in one folder), its bytes synced to disk first. Throws UpdateError; on failure `staged` is removed.
void replace_file(const std::filesystem::path& staged, const std::filesystem::path& target);

// The sentence that says how an install of this kind is updated (one that never replaces itself).
std::string manual_update_text(InstallKind kind);

}  // namespace lorvek::app
