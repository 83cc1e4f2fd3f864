// The local-file scheme's request parsing: percent-decoding, the path rules and byte ranges. The
// first byte picks the file size the range is read against; the rest is the request text.
#include "serve/local_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::uint64_t file_size = (static_cast<std::uint64_t>(data[0]) << 20) + data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    bool unsatisfiable = false;
    if (auto r = lorvek::serve::parse_byte_range(text, file_size, unsatisfiable)) {
        // A served range is never empty and never reaches past the end.
        if (r->length == 0 || r->start >= file_size || r->length > file_size - r->start) std::abort();
        if (unsatisfiable) std::abort();
    }
    const std::string decoded = lorvek::serve::percent_decode(text);
    if (decoded.size() > text.size()) std::abort();
    // Only ever looks at the file system (canonical paths, sizes); anything it allows is a media file.
    const auto target = lorvek::serve::resolve_local_file(text, [](const std::filesystem::path&) { return true; });
    if (target.status == 200 && target.mime.rfind("video/", 0) != 0) std::abort();
    if (target.status != 200 && target.status != 403 && target.status != 404) std::abort();
    return 0;
}
