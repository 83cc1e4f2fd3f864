/*
 * Looks up files of the embedded web interface and unpacks them on request. A request path goes
 * through serve_asset, which tries a few keys in turn, finds each by binary search in the table
 * and decompresses the first match. Nothing is cached, so each call decompresses again and returns
 * bytes the caller owns.
 */
#include "shell/asset_table.hpp"

#include "core/log.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

namespace lorvek::shell {
namespace {

const AssetEntry* find_entry(const app::AssetTable& table, std::string_view key) {
    auto entries = table.entries;
    // The search relies on the table being sorted by key in string_view order. It yields the first
    // key not less than the one asked for, hence the equality check after it.
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::string decompress(const AssetEntry& e) {
    std::string out(e.size, '\0');
    // Goes in as the room available and comes back as the bytes written. A stream can decode
    // without error yet be shorter than e.size, so both are checked.
    size_t decoded = out.size();
    if (BrotliDecoderDecompress(e.compressed_size, e.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != e.size)
        throw std::runtime_error("embedded asset " + std::string(e.key) + " is corrupt");
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

app::AssetTable embedded_asset_table() {
    return {asset_entries(), asset_script_hashes(), asset_content_security_policy()};
}

std::optional<std::string> asset_bytes(const app::AssetTable& table, std::string_view key) {
    const AssetEntry* e = find_entry(table, key);
    if (!e) return std::nullopt;
    return decompress(*e);
}

std::string asset_mime(std::string_view key) {
    // Each suffix keeps its dot, so ".js" does not match "a.mjs" and the order of the rows does
    // not matter. Case counts: "A.PNG" falls through to application/octet-stream.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},          {".txt", "text/plain"},
        {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
    };
    for (const auto& [ext, type] : kTypes)
        if (ends_with(key, ext)) return std::string(type);
    return "application/octet-stream";
}

Asset serve_asset(const app::AssetTable& table, std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Emptiness is tested again because "/" has already lost its only character above.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string base = path.empty() ? "index.html" : std::string(path);
    // "/docs/" tries "/docs", "/docs.html" and "/docs/index.html". The table's keys start with
    // "/", while the returned key does not.
    for (const std::string& candidate : {base, base + ".html", base + "/index.html"}) {
        if (const AssetEntry* e = find_entry(table, "/" + candidate)) return {candidate, asset_mime(candidate), decompress(*e)};
    }
    core::log::target("lorvek_lib::shell")->debug("Asset `{}` not found; fallback to index.html", base);
    // The caller gets no sign of the fallback except the key: a missing "/x.js" also yields the
    // page, as text/html.
    const AssetEntry* index = find_entry(table, "/index.html");
    if (!index) throw std::runtime_error("the embedded web interface has no index.html");
    return {"index.html", "text/html", decompress(*index)};
}

}  // namespace lorvek::shell
