/*
 * Decodes minisign keys and signatures, checks downloaded bytes against them, and ties a signature
 * to the version a release claims. parse_minisign comes first: it sets the field sizes that the
 * later byte offsets rely on and compares key ids, but verifies no signature. check_minisign then
 * verifies the file's signature and the trusted comment; check_file feeds it either a digest or
 * the whole file. verify_release_binding needs just the signature text, so it can run before any
 * download. Failed checks throw UpdateError, while trusted_comment_names answers true or false.
 */
#include "update/minisign.hpp"

#include "update/updater.hpp"

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace lorvek::update {
namespace {

// A string's bytes as libsodium takes them.
const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
    // The pointer is borrowed from s, so s must outlive its use and at must lie within it.
    return reinterpret_cast<const unsigned char*>(s.data() + at);
}

// Whitespace is dropped first, so wrapped text decodes too. Empty input gives an empty string, not
// a failure, so callers must check the size.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
    // Decoded data is shorter than its base64 text, so this is always enough room; the extra 3
    // keep the buffer from being empty.
    std::vector<unsigned char> out(clean.size() + 3);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Empty lines are dropped and a trailing carriage return is cut, so callers' indexes count
// non-empty lines, with either kind of line ending.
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
    if (given.find("untrusted comment:") != std::string_view::npos) return std::string(given);
    if (auto decoded = decode_base64(given); decoded && decoded->find("untrusted comment:") != std::string::npos)
        return *decoded;
    // A bare base64 key line has no such header and passes through unchanged; parse_minisign
    // judges what it gets.
    return std::string(given);
}

constexpr std::string_view kSignatureFailed = "The signature does not match the downloaded file";

// The trusted comment is authentic when the global signature over (signature || comment) holds.
void check_comment(const MinisignCheck& m) {
    // Bytes 10 to 73 of sig are the signature itself, after 2 bytes of algorithm and 8 of key id.
    // The key has the same 10 bytes in front, hence the offset below.
    const std::string signed_comment = m.sig.substr(10, 64) + m.comment;
    if (crypto_sign_verify_detached(bytes(m.global), bytes(signed_comment), signed_comment.size(), bytes(m.key, 10)) != 0)
        throw UpdateError(std::string(kSignatureFailed));
}

bool version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// What the comment says the signature is for, for the refusal's text (kept short, printable only).
std::string comment_subject(std::string_view comment) {
    std::string out;
    for (char c : comment)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
        else out.push_back(' ');
    if (out.size() > 120) out = out.substr(0, 119) + "…";
    return out;
}

}  // namespace

MinisignCheck parse_minisign(std::string_view signature, std::string_view pubkey) {
    MinisignCheck m;
    std::string key_line(pubkey);
    // The key is the last non-empty line, so it is found with or without a comment line above it.
    if (const auto lines = lines_of(minisign_text(pubkey)); !lines.empty()) key_line = lines.back();
    const auto key = decode_base64(key_line);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the offsets into m.key depend on
    // this size.
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
        throw UpdateError("The update's public key is not a minisign public key");
    m.key = *key;

    // Signature file: comment, "Ed"/"ED" + key id + signature, trusted comment, global signature.
    const auto lines = lines_of(minisign_text(signature));
    if (lines.size() < 4 || lines[2].rfind("trusted comment: ", 0) != 0)
        throw UpdateError("The update's signature is not a minisign signature");
    const auto sig = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    // 74 bytes are 2 + 8 + 64; the global signature is a bare 64. Sizes are tested before any
    // offset is used.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        throw UpdateError("The update's signature is not a minisign signature");
    // Case decides here: "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file's bytes.
    m.prehashed = sig->compare(0, 2, "ED") == 0;
    if (!m.prehashed && sig->compare(0, 2, "Ed") != 0)
        throw UpdateError("The update's signature uses an unknown algorithm");
    // Comparing the ids gives a clearer message for the wrong key than a failed signature would;
    // it proves nothing by itself.
    if (sig->compare(2, 8, m.key, 2, 8) != 0)
        throw UpdateError("The signature was created with a different key than the one provided");
    m.sig = *sig;
    m.global = *global;
    // The global signature does not cover the prefix, so it is cut before check_comment rebuilds
    // the signed bytes.
    m.comment = lines[2].substr(std::strlen("trusted comment: "));
    return m;
}

// The caller must pass what m.prehashed calls for: the 64-byte digest when it is set, the whole
// file's bytes when not.
void check_minisign(const MinisignCheck& m, const unsigned char* message, std::size_t size) {
    const unsigned char* pk = bytes(m.key, 10);
    if (crypto_sign_verify_detached(bytes(m.sig, 10), message, size, pk) != 0)
        throw UpdateError(std::string(kSignatureFailed));
    // The trusted comment is signed too: signature || comment.
    check_comment(m);
}

void check_file(const MinisignCheck& m, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UpdateError("Could not read the downloaded update");
    if (m.prehashed) {
        crypto_generichash_state st;
        crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buf(1 << 16);
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            // The last read usually comes up short and fails the stream, yet its bytes still
            // count: a file of 100,000 bytes is hashed as 65,536 and then 34,464.
            if (in.gcount() > 0)
                crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()),
                                          static_cast<unsigned long long>(in.gcount()));
        }
        // Reaching the end sets the eof and fail bits, not bad, so this catches real read errors
        // alone.
        if (in.bad()) throw UpdateError("Could not read the downloaded update");
        Digest digest{};
        crypto_generichash_final(&st, digest.data(), digest.size());
        return check_minisign(m, digest.data(), digest.size());
    }
    // The one-shot verify call needs the whole message in memory.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UpdateError("Could not read the downloaded update");
    check_minisign(m, bytes(body), body.size());
}

void verify_minisign(const fs::path& file, std::string_view signature, std::string_view pubkey) {
    check_file(parse_minisign(signature, pubkey), file);
}

bool trusted_comment_names(std::string_view comment, std::string_view version) {
    // An empty version would be found in any file name, so it must match nothing.
    if (version.empty()) return false;
    std::size_t start = 0;
    while (start <= comment.size()) {
        auto end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        start = end + 1;
        if (field.rfind("version:", 0) == 0) {
            std::string_view v = field.substr(8);
            // "version:v0.2.0" names 0.2.0.
            if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
            if (v == version) return true;
        } else if (field.rfind("file:", 0) == 0) {
            const std::string_view name = field.substr(5);
            // The version as a whole word of the file name: "Lorvek-0.2.0-x86_64.AppImage" names 0.2.0,
            // not 10.2.0 or 0.2.01; a dot after it counts as the end only before a non-digit.
            for (auto at = name.find(version); at != std::string_view::npos; at = name.find(version, at + 1)) {
                const std::size_t after = at + version.size();
                // Looking for 0.2.0 in "Lorvek-10.2.0.AppImage" finds it at 8, but the character
                // before it is 1, so left is false.
                const bool left = at == 0 || !version_char(name[at - 1]);
                // After 0.2.0, ".AppImage" is accepted because a letter follows the dot; ".1" is
                // refused because the version goes on.
                const bool right = after == name.size() ||
                                   (name[after] == '.' ? after + 1 == name.size() || !version_char(name[after + 1])
                                                       : !version_char(name[after]));
                if (left && right) return true;
            }
        }
    }
    return false;
}

void verify_release_binding(const Release& release, std::string_view pubkey) {
    if (pubkey.empty()) throw UpdateError("This build has no key to check updates with");
    const MinisignCheck check = parse_minisign(release.signature, pubkey);
    // Must come before the comment is searched: parse_minisign copied it unverified, and an
    // altered comment could name any version. The file's own signature is checked later, by
    // check_minisign.
    check_comment(check);
    if (!trusted_comment_names(check.comment, release.version))
        throw UpdateError("Refused the update: it is offered as version " + release.version +
                          ", but its signature was made for another release (\"" + comment_subject(check.comment) +
                          "\"). Nothing was installed.");
}

}  // namespace lorvek::update
