/*
 * Decides which file of this machine a request path names and which of its bytes a Range header
 * asks for. resolve_local_file decodes the path, checks it as text, resolves links, then checks
 * the real file again and asks `may_serve` about it; the target's path and mime are filled in only
 * when its status stays 200. parse_byte_range is arithmetic on the header and a size, with no file
 * access, so open_for_range can call it both before and after the file is open.
 */
#include "serve/local_files.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/ascii.hpp"

namespace lorvek::serve {
namespace {

constexpr std::string_view kMediaExtensions[] = {"mp4", "mkv", "mov", "avi", "webm"};

std::string lower_extension(const std::filesystem::path& p) {
    // The extension comes with its dot, so "Clip.MP4" gives "mp4". With no extension nothing is
    // cut, since substr(1) on an empty view throws.
    const std::string ext = p.extension().string();
    return core::ascii::to_lower(std::string_view(ext).substr(ext.empty() ? 0 : 1));
}

bool is_media(const std::filesystem::path& p) {
    const std::string ext = lower_extension(p);
    return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) != std::end(kMediaExtensions);
}

// The last return stands for webm because the path has already passed is_media. An extension added
// to kMediaExtensions needs its own line here, or it goes out as video/webm.
std::string media_mime(const std::filesystem::path& p) {
    const std::string ext = lower_extension(p);
    if (ext == "mp4") return "video/mp4";
    if (ext == "mkv") return "video/x-matroska";
    if (ext == "mov") return "video/quicktime";
    if (ext == "avi") return "video/x-msvideo";
    return "video/webm";
}

// Compares whole steps between slashes: "/a/../b.mp4" is caught, "/a/..b.mp4" is not.
bool has_parent_step(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        if (path.substr(pos, next - pos) == "..") return true;
        pos = next + 1;
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the whole text or nothing: "12x", a sign, a space or a number beyond 64 bits gives false.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Decodes in a single pass, so "%252F" becomes "%2F" and not "/". A "%" without two hex digits
// after it is kept as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

LocalFileTarget resolve_local_file(std::string_view uri_path,
                                   const std::function<bool(const std::filesystem::path&)>& may_serve) {
    LocalFileTarget t;
    std::string decoded = percent_decode(uri_path);
    // The URI's own "/" before an encoded absolute path.
    if (decoded.size() >= 2 && decoded[0] == '/' && decoded[1] == '/') decoded.erase(0, 1);
    const std::filesystem::path requested(decoded);
    // This must run before canonical(), which would fold a ".." step away. A NUL is refused
    // because system calls end the name there, so the extension checked would not be that of the
    // file opened.
    if (decoded.find('\0') != std::string::npos || !requested.is_absolute() || has_parent_step(decoded) ||
        !is_media(requested)) {
        t.status = 403;
        return t;
    }
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(requested, ec);
    if (ec) {
        // Only a missing file is 404; other failures, such as a directory that may not be read,
        // are 403.
        t.status = ec == std::errc::no_such_file_or_directory ? 404 : 403;
        return t;
    }
    // A link "clip.mp4" to "notes.txt" passes the first extension check and stops here. An empty
    // `may_serve` is tested first because calling it would throw.
    if (!is_media(real) || !std::filesystem::is_regular_file(real, ec) || !may_serve || !may_serve(real)) {
        t.status = 403;
        return t;
    }
    t.size = std::filesystem::file_size(real, ec);
    if (ec) {
        t.status = 404;
        return t;
    }
    // `real` is moved from here, so the type is read from t.path.
    t.path = std::move(real);
    t.mime = media_mime(t.path);
    return t;
}

// For a size of 1000, "bytes=200-499" gives start 200 and length 300, and "bytes=900-" gives start
// 900 and length 100.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
    unsatisfiable = false;
    constexpr std::string_view prefix = "bytes=";
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    if (header.substr(0, prefix.size()) != prefix) return std::nullopt;
    header.remove_prefix(prefix.size());
    // Only the first range of a list is served; a media element asks for one at a time.
    if (size_t comma = header.find(','); comma != std::string_view::npos) header = header.substr(0, comma);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    const size_t dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = header.substr(0, dash), last = header.substr(dash + 1);
    std::uint64_t a = 0, b = 0;
    if (first.empty()) {  // the last N bytes
        if (!parse_u64(last, b)) return std::nullopt;
        if (b == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        // Asking for the last 5000 bytes of 1000 gives the whole file, and the subtraction cannot
        // wrap.
        b = std::min(b, size);
        return ByteRange{size - b, b};
    }
    if (!parse_u64(first, a)) return std::nullopt;
    // Also catches every start in an empty file, so size - 1 below cannot wrap.
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    std::uint64_t end = size - 1;
    if (!last.empty()) {
        // An end before the start makes the header invalid, not unsatisfiable: the whole file is
        // served.
        if (!parse_u64(last, b) || b < a) return std::nullopt;
        // The end is inclusive and cut to the last byte: "200-5000" of 1000 ends at 999, length
        // 800.
        end = std::min(b, size - 1);
    }
    return ByteRange{a, end - a + 1};
}

}  // namespace lorvek::serve
