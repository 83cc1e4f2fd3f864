/*
 * Decides whether a manifest offers a newer release, downloads that release with its minisign
 * signature checked, and puts it in place of the running AppImage. parse_manifest turns the
 * manifest text into a Release; download_verified first ties the signature to the release's
 * version, then fetches into a staged file and checks its bytes; replace_file renames that file
 * over the target. The download has to come before the replacement, because replace_file checks no
 * signature itself. Failures travel as UpdateError, and both download_verified and replace_file
 * remove the staged file when they fail. Prehashed signatures are digested on a second thread
 * during the transfer.
 */
#include "app/updater.hpp"

#include "app/curl_easy.hpp"

#include "core/json.hpp"

#include "core/errno_text.hpp"
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace lorvek::app {
namespace {

// parse_version returns this only with exactly three numbers in `core`, which is why
// compare_versions may index 0 to 2 without a size check.
struct SemVer {
    std::vector<std::uint64_t> core;  // major, minor, patch
    std::string pre;                  // empty for a release
};

// Accepts "v1.2.3-rc.1+build7" as core 1, 2, 3 with pre "rc.1": one leading v is dropped and build
// metadata is ignored. Anything without exactly three numeric parts throws UpdateError quoting the
// text as given.
SemVer parse_version(std::string_view text) {
    std::string_view v = text;
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // The metadata goes before the search for a dash, since it may hold dashes itself: "1.2.3+a-b"
    // is a plain release, not a pre-release "b".
    if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    SemVer out;
    if (const auto dash = v.find('-'); dash != std::string_view::npos) {
        out.pre = std::string(v.substr(dash + 1));
        v = v.substr(0, dash);
        if (out.pre.empty()) throw UpdateError("Invalid version: " + std::string(text));
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = v.find('.', start);
        const auto part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Eighteen digits fit in 64 bits, so stoull below cannot overflow. Checking for digits
        // first also keeps out signs and spaces, which stoull would accept.
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
            throw UpdateError("Invalid version: " + std::string(text));
        out.core.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (out.core.size() != 3) throw UpdateError("Invalid version: " + std::string(text));
    return out;
}

// Orders two pre-release texts part by part between dots and returns -1, 0 or 1. An empty text
// stands for the finished release and ranks highest, so 1.0.0-rc.1 comes before 1.0.0.
int compare_pre(const std::string& a, const std::string& b) {
    if (a == b) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    std::size_t ia = 0, ib = 0;
    while (ia <= a.size() && ib <= b.size()) {
        // With no further dot, find gives npos, and min turns that into the end of the text, so
        // the last part is handled like the others.
        const auto ea = std::min(a.find('.', ia), a.size()), eb = std::min(b.find('.', ib), b.size());
        const std::string pa = a.substr(ia, ea - ia), pb = b.substr(ib, eb - ib);
        const bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string::npos;
        const bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string::npos;
        int c = 0;
        // Numbers are compared by length first and then digit by digit, which needs no conversion
        // and so has no overflow: "2" is below "10" because it is shorter. A numeric part ranks
        // below one with letters, and two such parts compare as text.
        if (na && nb) c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
        else if (na != nb) c = na ? -1 : 1;
        else c = pa.compare(pb);
        if (c != 0) return c < 0 ? -1 : 1;
        ia = ea + 1;
        ib = eb + 1;
        // All shared parts were equal, so the text that runs out first is the lower one: "rc"
        // comes before "rc.1". An index passes the size only after the last part, because each
        // step goes one beyond the dot or the end.
        if (ia > a.size() || ib > b.size()) return ia > a.size() && ib > b.size() ? 0 : (ia > a.size() ? -1 : 1);
    }
    return 0;
}

// A missing key and a value that is not a string both give an empty string, so callers need only
// one test for an unusable field.
std::string text_field(const core::json::Value& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> decode_base64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
    // Decoded bytes take at most three quarters of the text's length, so this is large enough; the
    // extra bytes also keep the buffer from being empty when the text is.
    std::vector<unsigned char> out(clean.size() + 3);
    std::size_t len = 0;
    // With no end pointer passed, sodium fails unless the whole text was consumed, so trailing
    // rubbish makes the result absent instead of being cut off.
    if (sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Splits at newlines, drops a carriage return at the end of a line and leaves out empty lines.
// parse_minisign relies on this: blank lines in a signature do not shift the fixed positions it
// reads.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The text of a minisign file given either as itself or base64-encoded.
std::string minisign_text(std::string_view given) {
    // The comment marker tells the two forms apart. Text that shows it neither directly nor after
    // decoding is returned unchanged, which lets a bare key line without any comment pass through
    // to parse_minisign.
    if (given.find("untrusted comment:") != std::string_view::npos) return std::string(given);
    if (auto decoded = decode_base64(given); decoded && decoded->find("untrusted comment:") != std::string::npos)
        return *decoded;
    return std::string(given);
}

constexpr std::string_view kSignatureFailed = "The signature does not match the downloaded file";

// Builds a transfer with the settings shared by text and file downloads; the caller adds the write
// callback. `error_buffer` must hold CURL_ERROR_SIZE bytes and outlive the handle, because libcurl
// keeps the pointer. Both callers declare the buffer before the handle, so the handle is destroyed
// first.
CurlHandle prepare(const std::string& url, const FetchOptions& options, char* error_buffer) {
    if (url.rfind("https://", 0) != 0) throw UpdateError("Update addresses must use https: " + url);
    CurlHandle h = new_curl_handle();
    if (!h) throw UpdateError("Could not start a network transfer");
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // The prefix test above sees only the first address; this holds redirects to https as well.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // Together with the next option this ends a stalled transfer: below 1 byte per second for
    // `timeout_s` seconds. No limit is set on the total time, so a slow but moving download may
    // finish.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.timeout_s);
    // Makes an HTTP status of 400 or more an error, so a server's error page is not taken for a
    // manifest or an update.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Lorvek updater");
    // Larger reads: fewer write callbacks (and progress events) per file.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    if (!options.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca_file.c_str());
    return h;
}

void perform(CURL* c, const char* error_buffer, const std::string& url) {
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return;
    // libcurl may leave the buffer empty, in which case the general text for the code is used.
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw UpdateError("Could not download " + url + ": " + detail);
}

}  // namespace

// Returns -1, 0 or 1 for a below, equal to or above b; throws UpdateError when either is not a
// version. 0.9.0 is below 0.10.0, since the parts are compared as numbers.
int compare_versions(std::string_view a, std::string_view b) {
    const SemVer va = parse_version(a), vb = parse_version(b);
    for (std::size_t i = 0; i < 3; ++i)
        if (va.core[i] != vb.core[i]) return va.core[i] < vb.core[i] ? -1 : 1;
    return compare_pre(va.pre, vb.pre);
}

// Returns the release when it is newer than `current`, and nothing when it is the same or older. A
// manifest that cannot be used throws. The signature is only read here, not checked.
std::optional<Release> parse_manifest(std::string_view text, std::string_view current,
                                      std::string_view install_kind) {
    constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
    auto parsed = core::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) throw UpdateError(std::string(kNoRelease));
    const auto& m = *parsed;
    Release r;
    r.version = text_field(m, "version");
    if (r.version.empty()) throw UpdateError(std::string(kNoRelease));
    try {
        // This comes before the download fields are read, so a manifest that offers nothing newer
        // is not refused for lacking an address or a signature.
        if (compare_versions(r.version, current) <= 0) return std::nullopt;
    } catch (const UpdateError&) {
        throw UpdateError(std::string(kNoRelease));
    }
    if (const auto n = text_field(m, "notes"); !n.empty()) r.notes = n;
    if (const auto d = text_field(m, "pub_date"); !d.empty()) r.date = d;

    const core::json::Value* entry = nullptr;
    const std::string target(kUpdateTarget);
    if (const auto p = m.find("platforms"); p != m.end()) {
        if (!p->is_object()) throw UpdateError(std::string(kNoRelease));
        const std::string with_kind = target + "-" + std::string(install_kind);
        // The entry for this kind of install wins over the general one: for a target T and kind
        // "appimage", "T-appimage" is tried first, then "T". An empty kind goes straight to "T".
        if (const auto e = p->find(with_kind); !install_kind.empty() && e != p->end()) entry = &*e;
        else if (const auto e2 = p->find(target); e2 != p->end()) entry = &*e2;
        if (!entry) throw UpdateError("the platform `" + target + "` was not found in the response `platforms` object");
    } else {
        // Without a "platforms" object, the address and signature are read from the top level of
        // the manifest.
        entry = &m;
    }
    if (!entry->is_object()) throw UpdateError(std::string(kNoRelease));
    r.url = text_field(*entry, "url");
    r.signature = text_field(*entry, "signature");
    if (r.url.empty() || r.signature.empty()) throw UpdateError(std::string(kNoRelease));
    // A size that is missing, zero, negative or not an integer is ignored, not refused. When
    // present it lowers the download limit in download_verified.
    if (const auto sz = entry->find("size"); sz != entry->end() && sz->is_number_unsigned() && sz->get<std::uint64_t>() > 0)
        r.size = sz->get<std::uint64_t>();
    r.raw_manifest = std::string(text);
    return r;
}

namespace {

// A parsed minisign key and signature, checked against each other before any file is read.
struct MinisignCheck {
    std::string key;        // "Ed" + key id (8) + Ed25519 key (32)
    std::string sig;        // "Ed"/"ED" + key id + signature (64)
    std::string global;     // signature of (signature || trusted comment)
    std::string comment;    // the trusted comment's text
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512
};

// Decodes both texts and checks their form, lengths and key ids, but verifies no signature yet;
// check_comment and check_minisign do that with the result.
MinisignCheck parse_minisign(std::string_view signature, std::string_view pubkey) {
    MinisignCheck m;
    std::string key_line(pubkey);
    // A public key file has its comment first and the key last, while a bare key is a single line;
    // the last line serves both.
    if (const auto lines = lines_of(minisign_text(pubkey)); !lines.empty()) key_line = lines.back();
    const auto key = decode_base64(key_line);
    // 42 bytes are the 2-byte algorithm, the 8-byte key id and the 32-byte key. The fixed sizes
    // here and below are what allow the later reads at offset 10.
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
        throw UpdateError("The update's public key is not a minisign public key");
    m.key = *key;

    // Signature file: comment, "Ed"/"ED" + key id + signature, trusted comment, global signature.
    const auto lines = lines_of(minisign_text(signature));
    if (lines.size() < 4 || lines[2].rfind("trusted comment: ", 0) != 0)
        throw UpdateError("The update's signature is not a minisign signature");
    const auto sig = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
    // signature is a bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        throw UpdateError("The update's signature is not a minisign signature");
    m.prehashed = sig->compare(0, 2, "ED") == 0;
    if (!m.prehashed && sig->compare(0, 2, "Ed") != 0)
        throw UpdateError("The update's signature uses an unknown algorithm");
    // Comparing the key ids gives a clearer message for a wrong key. It proves nothing by itself:
    // the ids are plain bytes, and only the signature checks decide.
    if (sig->compare(2, 8, m.key, 2, 8) != 0)
        throw UpdateError("The signature was created with a different key than the one provided");
    m.sig = *sig;
    m.global = *global;
    m.comment = lines[2].substr(std::strlen("trusted comment: "));
    return m;
}

const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
    return reinterpret_cast<const unsigned char*>(s.data() + at);
}

// The trusted comment is authentic when the global signature over (signature || comment) holds.
void check_comment(const MinisignCheck& m) {
    // Skips the algorithm and key id, 10 bytes, so exactly the 64 signature bytes stand before the
    // comment. Because the comment is signed together with that signature, it cannot be moved to
    // another file's signature.
    const std::string signed_comment = m.sig.substr(10, 64) + m.comment;
    if (crypto_sign_verify_detached(bytes(m.global), bytes(signed_comment), signed_comment.size(), bytes(m.key, 10)) != 0)
        throw UpdateError(std::string(kSignatureFailed));
}

// `message` is the file's BLAKE2b-512 digest for a prehashed signature, else the whole file.
void check_minisign(const MinisignCheck& m, const unsigned char* message, std::size_t size) {
    const unsigned char* pk = bytes(m.key, 10);
    if (crypto_sign_verify_detached(bytes(m.sig, 10), message, size, pk) != 0)
        throw UpdateError(std::string(kSignatureFailed));
    // The trusted comment is signed too: signature || comment.
    check_comment(m);
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// Checks a file already on disk. A prehashed signature lets it be read in 64 KiB pieces; the other
// kind covers the file itself, which then has to be held in memory whole.
void check_file(const MinisignCheck& m, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UpdateError("Could not read the downloaded update");
    if (m.prehashed) {
        crypto_generichash_state st;
        crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buf(1 << 16);
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            // The last read usually comes up short and ends the loop, yet its bytes still belong
            // to the digest, so the count is tested and not the stream's state.
            if (in.gcount() > 0)
                crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()),
                                          static_cast<unsigned long long>(in.gcount()));
        }
        if (in.bad()) throw UpdateError("Could not read the downloaded update");
        Digest digest{};
        crypto_generichash_final(&st, digest.data(), digest.size());
        return check_minisign(m, digest.data(), digest.size());
    }
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UpdateError("Could not read the downloaded update");
    check_minisign(m, bytes(body), body.size());
}

bool version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// What the comment says the signature is for, for the refusal's text (kept short, printable only).
std::string comment_subject(std::string_view comment) {
    std::string out;
    for (char c : comment)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
        else out.push_back(' ');
    // A text of more than 120 bytes keeps its first 119 and gets an ellipsis.
    if (out.size() > 120) out = out.substr(0, 119) + "…";
    return out;
}

}  // namespace

// Confirms that the key signed this file and its comment, but not which version the comment names;
// verify_release_binding covers that.
void verify_minisign(const fs::path& file, std::string_view signature, std::string_view pubkey) {
    check_file(parse_minisign(signature, pubkey), file);
}

// Looks through the comment's tab-separated fields. Either a "version:" field equal to `version`,
// apart from a leading v, or a "file:" field whose name contains it is enough; an empty version
// matches nothing.
bool trusted_comment_names(std::string_view comment, std::string_view version) {
    if (version.empty()) return false;
    std::size_t start = 0;
    while (start <= comment.size()) {
        auto end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        start = end + 1;
        if (field.rfind("version:", 0) == 0) {
            std::string_view v = field.substr(8);
            if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
            if (v == version) return true;
        } else if (field.rfind("file:", 0) == 0) {
            const std::string_view name = field.substr(5);
            // The version as a whole word of the file name: "Lorvek-0.2.0-x86_64.AppImage" names 0.2.0,
            // not 10.2.0 or 0.2.01; a dot after it counts as the end only before a non-digit.
            for (auto at = name.find(version); at != std::string_view::npos; at = name.find(version, at + 1)) {
                const std::size_t after = at + version.size();
                const bool left = at == 0 || !version_char(name[at - 1]);
                const bool right = after == name.size() ||
                                   (name[after] == '.' ? after + 1 == name.size() || !version_char(name[after + 1])
                                                       : !version_char(name[after]));
                if (left && right) return true;
            }
        }
    }
    return false;
}

// Throws unless the signed comment names the version the manifest offers. The manifest's version
// is not signed itself, so without this an older release with its genuine signature could be
// offered under a higher number.
void verify_release_binding(const Release& release, std::string_view pubkey) {
    if (pubkey.empty()) throw UpdateError("This build has no key to check updates with");
    const MinisignCheck check = parse_minisign(release.signature, pubkey);
    // Must precede the test of the comment's text: until the global signature holds, the comment
    // could say anything.
    check_comment(check);
    if (!trusted_comment_names(check.comment, release.version))
        throw UpdateError("Refused the update: it is offered as version " + release.version +
                          ", but its signature was made for another release (\"" + comment_subject(check.comment) +
                          "\"). Nothing was installed.");
}

// Returns the whole response body as text, or throws UpdateError on a failed transfer.
std::string fetch_text(const std::string& url, const FetchOptions& options) {
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto h = prepare(url, options, error_buffer);
    std::string body;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* out = static_cast<std::string*>(u);
        // Taking fewer bytes than offered makes libcurl abort, so a body over 8 MiB ends as an
        // error from perform, not as a shortened text.
        if (out->size() + s * n > (8u << 20)) return 0;  // a manifest is small
        out->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    perform(h.get(), error_buffer, url);
    return body;
}

namespace {

// fetch_file with `tap` (when set) seeing every byte as it is written.
void fetch_to_file(const std::string& url, const fs::path& out, const FetchOptions& options,
                   const std::function<void(std::int64_t)>& started, const std::function<void(std::size_t)>& chunk,
                   const std::function<void(const char*, std::size_t)>& tap) {
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto h = prepare(url, options, error_buffer);
    // Everything the write callback needs, since libcurl passes it only one pointer. The function
    // pointers refer to the caller's objects, which outlive the transfer because perform blocks
    // until it is over.
    struct Sink {
        std::FILE* f;
        CURL* c;
        bool announced = false;
        const std::function<void(std::int64_t)>* started;
        const std::function<void(std::size_t)>* chunk;
        const std::function<void(const char*, std::size_t)>* tap;
        std::uint64_t max_bytes = kMaxUpdateBytes;
        std::uint64_t received = 0;
        bool too_big = false;
    };
    // The "e" closes the file on exec, so child processes started meanwhile do not inherit it.
    std::FILE* f = std::fopen(out.c_str(), "wbe");
    if (!f) throw UpdateError("Could not write the update beside the program: " + core::errno_text(errno));
    Sink sink{f, h.get(), false, &started, &chunk, &tap, options.max_bytes};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* k = static_cast<Sink*>(u);
        // The length is known only once the response headers are in, so it is read at the first
        // block of the body. It is -1 when the server gives none. A length above the limit stops
        // the transfer before anything is written.
        if (!k->announced) {
            k->announced = true;
            curl_off_t len = -1;
            curl_easy_getinfo(k->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
            if (len > 0 && static_cast<std::uint64_t>(len) > k->max_bytes) {
                k->too_big = true;
                return 0;
            }
            (*k->started)(len);
        }
        // Counting what really arrives covers a missing or false length. The count is tested
        // before the write, so the file does not grow past the limit.
        k->received += s * n;
        if (k->received > k->max_bytes) {
            k->too_big = true;
            return 0;
        }
        if (std::fwrite(p, 1, s * n, k->f) != s * n) return 0;
        if (*k->tap) (*k->tap)(p, s * n);
        (*k->chunk)(s * n);
        return s * n;
    });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    try {
        perform(h.get(), error_buffer, url);
    } catch (...) {
        std::fclose(f);
        // libcurl reports only a write error when the callback stops it; the flag gives the real
        // reason. The file is closed first on either path, and the partial file is left for the
        // caller to remove.
        if (sink.too_big)
            throw UpdateError("Stopped the update's download: it is larger than the " + std::to_string(options.max_bytes) +
                              " bytes a release may have");
        throw;
    }
    // An empty body does not reach the callback, so `started` is called here and still comes once
    // for a successful transfer.
    if (!sink.announced) started(0);
    // Reaching the disk matters only once the file replaces the program: replace_file syncs it then.
    const bool flushed = std::fflush(f) == 0;
    // Buffered bytes may fail to be written only now, for example on a full disk, so both results
    // count. fclose stands first so that the file is closed even when the flush failed.
    if (std::fclose(f) != 0 || !flushed) throw UpdateError("Could not write the update beside the program");
}

// BLAKE2b-512 of a byte stream, taken on a thread of its own so the digest keeps pace with the transfer
// instead of slowing the thread that receives it. At most kQueued blocks wait (bounded memory).
class BackgroundDigest {
public:
    // The thread starts last, once the hash state it uses is set up.
    BackgroundDigest() {
        crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
        block_.reserve(kBlock);
        worker_ = std::thread([this] { run(); });
    }
    // Joins the worker also when a failed download skips finish(); destroying a thread that is
    // still joinable would end the program.
    ~BackgroundDigest() { stop(); }
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Gathers small pieces into blocks of at least 1 MiB, so the lock is taken about once per
    // block and not once per network read.
    void add(const char* p, std::size_t n) {
        block_.append(p, n);
        if (block_.size() >= kBlock) hand_over();
    }
    // Hands over the last, partly filled block, then waits for the worker to empty the queue
    // before closing the hash. Call it once, after the last add: no worker is left afterwards to
    // take more blocks.
    Digest finish() {
        hand_over();
        stop();
        Digest d{};
        crypto_generichash_final(&state_, d.data(), d.size());
        return d;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20, kQueued = 8;

    void hand_over() {
        if (block_.empty()) return;
        std::unique_lock lock(mutex_);
        // When the worker falls behind, the receiving thread waits here. With 8 blocks queued, one
        // being hashed and one being filled, about ten blocks exist at most.
        room_.wait(lock, [&] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(block_));
        block_ = std::string();
        block_.reserve(kBlock);
        ready_.notify_one();
    }
    void run() {
        for (;;) {
            std::string b;
            {
                std::unique_lock lock(mutex_);
                // The queue is looked at before the end: `done_` with blocks still waiting does
                // not stop the worker, which leaves only when the queue is empty. Otherwise the
                // digest would miss the file's tail.
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            // Hashing runs outside the lock, so the receiving thread can queue further blocks
            // meanwhile. With a single worker taking from the front, the blocks are hashed in the
            // order they arrived.
            crypto_generichash_update(&state_, bytes(b), b.size());
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        // finish() and the destructor both come here; after the first join the thread is no longer
        // joinable, so the second call does nothing.
        if (worker_.joinable()) worker_.join();
    }

    crypto_generichash_state state_;  // the worker's alone until it is joined
    std::string block_;
    std::deque<std::string> queue_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    bool done_ = false;
    std::thread worker_;
};

}  // namespace

void fetch_file(const std::string& url, const fs::path& out, const FetchOptions& options,
                const std::function<void(std::int64_t)>& started, const std::function<void(std::size_t)>& chunk) {
    fetch_to_file(url, out, options, started, chunk, {});
}

// Leaves a checked file at `staged` or throws with that file removed. `started` and `chunk` report
// progress while the bytes are still unchecked, so only a normal return means the file may be
// used.
void download_verified(const Release& release, const fs::path& staged, const FetchOptions& options,
                       std::string_view pubkey, const std::function<void(std::int64_t)>& started,
                       const std::function<void(std::size_t)>& chunk) {
    try {
        // Nothing is fetched for a release whose signature does not name its version.
        verify_release_binding(release, pubkey);
        const MinisignCheck check = parse_minisign(release.signature, pubkey);
        FetchOptions bounded = options;
        // The manifest can lower the limit but not raise it: with a limit of 500 and a size of 200
        // the download stops above 200, and with a size of 900 it stops above 500.
        if (release.size) bounded.max_bytes = std::min(bounded.max_bytes, *release.size);
        if (!check.prehashed) {
            fetch_file(release.url, staged, bounded, started, chunk);
            return check_file(check, staged);
        }
        // The digest is taken while the bytes arrive, so checking costs no second pass over the file.
        BackgroundDigest digest;
        fetch_to_file(release.url, staged, bounded, started, chunk,
                      [&digest](const char* p, std::size_t n) { digest.add(p, n); });
        const Digest d = digest.finish();
        check_minisign(check, d.data(), d.size());
    } catch (...) {
        std::error_code ec;
        fs::remove(staged, ec);
        throw;
    }
}

// Tells whether `exe` really runs from the AppImage the two environment values name. The values
// alone do not show it, because a program started by another AppImage inherits them. With APPDIR
// /tmp/m, /tmp/m/usr/bin/app qualifies and /usr/bin/app does not.
std::optional<fs::path> appimage_file_for(const char* appimage, const char* appdir, const fs::path& exe) {
    if (!appimage || !*appimage || !appdir || !*appdir) return std::nullopt;
    const fs::path p(appimage), dir(appdir);
    std::error_code ec;
    if (!p.is_absolute() || !dir.is_absolute() || !fs::is_regular_file(p, ec)) return std::nullopt;
    // The runtime mounts the image at APPDIR and starts the program from inside it.
    const fs::path mount = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path running = fs::canonical(exe, ec);
    if (ec) return std::nullopt;
    // Both paths are canonical by now, so symbolic links cannot hide where the program lies. The
    // comparison goes by whole path parts: /tmp/m2/app is not inside /tmp/m.
    const auto rel = running.lexically_relative(mount);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    // The image itself is never inside its own mount.
    const fs::path image = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    if (const auto inside = image.lexically_relative(mount); !inside.empty() && *inside.begin() != "..") return std::nullopt;
    return p;
}

std::optional<fs::path> appimage_file() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return appimage_file_for(std::getenv("APPIMAGE"), std::getenv("APPDIR"), exe);
}

// Puts `staged` in place of `target` with the target's permissions. Both must lie on the same file
// system, since rename does not cross one. Until the rename succeeds the old program stays as it
// was.
void replace_file(const fs::path& staged, const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        std::error_code ec;
        fs::remove(staged, ec);
        throw UpdateError("Could not read " + target.string() + ": " + core::errno_text(errno));
    }
    // The new bytes reach the disk before the rename, so a crash cannot leave a partial program behind.
    const auto synced = [](const fs::path& p, int flags) {
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    };
    // The order matters: contents synced, then permissions set, then the rename, so the new
    // program does not appear under its final name unfinished or not executable.
    if (!synced(staged, O_RDONLY) || ::chmod(staged.c_str(), st.st_mode & 07777) != 0 ||
        ::rename(staged.c_str(), target.c_str()) != 0) {
        const std::string why = core::errno_text(errno);
        std::error_code ec;
        fs::remove(staged, ec);
        throw UpdateError("Could not replace " + target.string() + ": " + why);
    }
    // And the rename itself; the file is already in place, so a failure here changes nothing.
    synced(target.parent_path(), O_RDONLY | O_DIRECTORY);
}

// An AppImage has no manual step and gets an empty text, as would a new InstallKind that is added
// without a case here.
std::string manual_update_text(InstallKind kind) {
    switch (kind) {
        case InstallKind::dev:
            return "This is a development build: update it by building a newer version from source.";
        case InstallKind::system:
        case InstallKind::nsis:
            return "Lorvek was installed by your system's package manager: update it there.";
        case InstallKind::appimage: break;
    }
    return {};
}

}  // namespace lorvek::app
