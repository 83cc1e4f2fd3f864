// The program's built-in configuration: identity, the window, what the page may call, the updater's
// settings and the embedded web interface. Built once at start-up and read-only afterwards.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lorvek::app {

struct AssetEntry {
    std::string_view key;  // "/index.html"
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;
};

// The embedded web files (sorted by key, brotli-compressed), the SHA-256 hash of every script in the
// source form of a content security policy, and the policy made from them.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
    std::string_view content_security_policy;
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Lorvek";
    std::string url = "index.html";
    double width = 1400;
    double height = 900;
    bool decorations = false;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
};

struct UpdaterSettings {
    std::string endpoint;  // the update manifest, https
    std::string pubkey;    // minisign public key, base64
};

struct AppContext {
    std::string product_name = "Lorvek";
    std::string version;
    std::string identifier = "com.tovik.lorvek";
    std::string package_name = "lorvek-desktop";
    std::string description = "Lorvek - Multi-perspective gameplay recording and review";
    WindowConfig window;
    UpdaterSettings updater;
    AssetTable assets;
};

// The context with the given embedded files.
AppContext generate_context(AssetTable assets);

}  // namespace lorvek::app
