// Build-time generator of the embedded web interface: walks a web build folder and writes one C++
// source holding every file brotli-compressed, sorted by key, plus the SHA-256 hashes of the scripts
// (external files and inline <script> blocks of the pages) and the content security policy made from
// them. HTML pages get that policy as a <meta> element so the page enforces it whatever serves it.
//
//   lorvek_asset_gen <web build dir> <output .cpp>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;  // "/index.html"
    std::string bytes;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string csp_hash(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Inline scripts: every <script ...>body</script> without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos && tag.find(" src ") == std::string::npos) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            if (!body.empty()) out.push_back(body);
        }
        pos = close;
    }
    return out;
}

std::string compress(const std::string& in) {
    size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    if (out_size == 0) out_size = in.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(out_size);
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

// The policy: scripts only from the program's own origin or with a listed hash; no frames, objects
// or form posts; media and images also from the local-file scheme; the web service over https (and
// loopback, where tests and local tools run).
std::string policy(const std::set<std::string>& hashes) {
    std::string script_src = "script-src 'self'";
    for (const auto& h : hashes) script_src += " " + h;
    return "default-src 'self'; " + script_src +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: lorvek-file: https:"
           "; media-src 'self' blob: lorvek-file: https: http://127.0.0.1:* http://localhost:*"
           "; font-src 'self' data:"
           "; connect-src 'self' lorvek://ipc lorvek-file: https: wss: http://127.0.0.1:* http://localhost:* "
           "ws://127.0.0.1:* ws://localhost:*"
           "; worker-src 'self' blob:; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: lorvek_asset_gen <web build dir> <output.cpp>\n";
        return 2;
    }
    if (sodium_init() < 0) return 1;
    const fs::path root = argv[1];
    try {
        if (!fs::exists(root / "index.html")) throw std::runtime_error(root.string() + " has no index.html");
        std::vector<File> files;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), root).generic_string();
            files.push_back({"/" + rel, read_all(e.path())});
        }
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

        std::vector<std::string> script_hashes;
        std::set<std::string> policy_hashes;
        for (const auto& f : files) {
            if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) {
                script_hashes.push_back(csp_hash(f.bytes));
                policy_hashes.insert(script_hashes.back());
            } else if (ends_with(f.key, ".html")) {
                for (const auto& s : inline_scripts(f.bytes)) policy_hashes.insert(csp_hash(s));
            }
        }
        const std::string csp = policy(policy_hashes);
        const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp + "\">";
        for (auto& f : files) {
            if (!ends_with(f.key, ".html")) continue;
            size_t head = lower(f.bytes).find("<head>");
            if (head != std::string::npos) f.bytes.insert(head + 6, meta);
        }

        std::ostringstream out;
        out << "// Generated by lorvek_asset_gen from " << root.generic_string() << "; do not edit.\n"
            << "#include \"shell/asset_table.hpp\"\n\nnamespace lorvek::shell {\nnamespace {\n";
        size_t total = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            std::string packed = compress(files[i].bytes);
            total += packed.size();
            out << "const unsigned char kData" << i << "[] = {";
            for (size_t j = 0; j < packed.size(); ++j) {
                if (j % 24 == 0) out << "\n";
                out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
            }
            out << "};\n";
            files[i].bytes = std::to_string(files[i].bytes.size());  // keep only the raw size from here on
        }
        out << "const AssetEntry kEntries[] = {\n";
        for (size_t i = 0; i < files.size(); ++i)
            out << "    {" << cpp_string(files[i].key) << ", kData" << i << ", sizeof kData" << i << ", "
                << files[i].bytes << "},\n";
        out << "};\nconst std::string_view kScriptHashes[] = {\n";
        for (const auto& h : script_hashes) out << "    " << cpp_string(h) << ",\n";
        if (script_hashes.empty()) out << "    {},\n";
        out << "};\n}  // namespace\n\n"
            << "std::span<const AssetEntry> asset_entries() { return kEntries; }\n"
            << "std::span<const std::string_view> asset_script_hashes() { return {kScriptHashes, "
            << script_hashes.size() << "}; }\n"
            << "std::string_view asset_content_security_policy() { return " << cpp_string(csp) << "; }\n"
            << "}  // namespace lorvek::shell\n";

        std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
        o << out.str();
        if (!o) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        std::cout << "asset table: " << files.size() << " files, " << total << " compressed bytes\n";
    } catch (const std::exception& e) {
        std::cerr << "lorvek_asset_gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
