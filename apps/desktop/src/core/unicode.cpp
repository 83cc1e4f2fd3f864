/*
 * Walks UTF-8 with ICU's macros, which step an index over one code point or ill-formed sequence
 * and give a negative value for the latter. Trimming stops at such a sequence and keeps it, the
 * validity check fails on it, and the lossy copy replaces it. The path functions apply these to a
 * path's native bytes.
 */
#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lorvek::core::unicode {

std::string trim_white_space(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        // Only the copy of the index moves, so the first code point that is not white space stays
        // in the result.
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin makes text that is all white space come out empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string to_lower_full(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would not become "i".
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    std::string out;
    // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT skips one maximal ill-formed subpart at a time, the usual replacement rule.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

std::string path_text_lossy(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::optional<std::string> path_text(const std::filesystem::path& p) {
    if (!is_valid_utf8(p.native())) return std::nullopt;
    return p.native();
}

}  // namespace lorvek::core::unicode
