// The local-file scheme: the web content loads media files of this machine by absolute path
// (lorvek-file://localhost/<percent-encoded path>). Only media files are served, never other files,
// and byte ranges are honoured so a media element can seek without the file being read whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_io.hpp"

namespace lorvek::serve {

inline constexpr std::string_view kLocalFileScheme = "lorvek-file";

std::string percent_decode(std::string_view text);

struct LocalFileTarget {
    int status = 200;               // 200, or 403 / 404 with nothing to serve
    std::filesystem::path path;     // the canonical file (links resolved)
    std::uint64_t size = 0;
    std::string mime;
};

// `uri_path` is the URI's path as requested ("/%2Fhome%2Fme%2Fa.mp4" or "/home/me/a.mp4"): decoded,
// a ".." step refused (403), the extension of the name and of the resolved file must be a media one
// (403), a missing file is 404, and a file `may_serve` does not allow (the file commands' path rule,
// asked with the canonical path) is 403; with no `may_serve` nothing is served.
LocalFileTarget resolve_local_file(std::string_view uri_path,
                                   const std::function<bool(const std::filesystem::path&)>& may_serve);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// A "Range: bytes=…" header against a file of `size` bytes. No header or one we do not understand:
// nullopt (serve the whole file). `unsatisfiable` is set for a range past the end (416).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size, bool& unsatisfiable);

struct OpenedRange {
    core::UniqueFd fd;               // not open when the open failed: `error` says why
    int error = 0;
    std::uint64_t size = 0;          // of the file that was opened
    std::optional<ByteRange> range;  // none: the whole file
    bool unsatisfiable = false;
};

// Opens the target for a request with `range_header` (empty: none). A read from the start gets the
// file now at the path; a read further on gets the file its reader began on, should that have been
// replaced since (a capture finished under a playing video), so a reader never mixes two files. The
// range is judged against the size of the file opened.
OpenedRange open_for_range(const LocalFileTarget& target, std::string_view range_header);

}  // namespace lorvek::serve
