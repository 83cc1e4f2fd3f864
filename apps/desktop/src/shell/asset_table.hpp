// The embedded web interface: a table generated at build time from the web build, each file
// brotli-compressed, sorted by key ("/index.html", "/_app/immutable/...").
#pragma once

#include "app/context.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvek::shell {

using AssetEntry = app::AssetEntry;

// Generated.
std::span<const AssetEntry> asset_entries();
std::span<const std::string_view> asset_script_hashes();  // "'sha256-…'" per script file
std::string_view asset_content_security_policy();

// The generated table as the application context holds it.
app::AssetTable embedded_asset_table();

// A served asset: the decompressed bytes and their content type.
struct Asset {
    std::string key;
    std::string mime;
    std::string bytes;
};

// Exact lookup by key ("/index.html"); the bytes decompressed.
std::optional<std::string> asset_bytes(const app::AssetTable& table, std::string_view key);

// The serving rules for a request path of the program's own origin: one trailing "/" and the leading
// "/" dropped, "" becomes index.html; then the path, the path + ".html", the path + "/index.html";
// anything else falls back to index.html so client-side routes load the single page.
Asset serve_asset(const app::AssetTable& table, std::string_view request_path);

// "text/html", "text/javascript", "text/css", "application/json", … by extension.
std::string asset_mime(std::string_view key);

}  // namespace lorvek::shell
