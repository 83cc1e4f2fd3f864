// Opening a served file for a byte range; apart from the request rules in local_files.cpp, which the
// fuzz target takes without any file access.
#include "core/replaced_files.hpp"
#include "serve/local_files.hpp"

#include <cstdint>

namespace lorvek::serve {

OpenedRange open_for_range(const LocalFileTarget& target, std::string_view range_header) {
    OpenedRange out;
    std::uint64_t begins_at = 0;
    if (!range_header.empty()) {
        bool ignored = false;
        // Against the largest size a file can have: only where the read begins matters here.
        if (auto asked = parse_byte_range(range_header, UINT64_MAX, ignored)) begins_at = asked->start;
    }
    auto fd = core::replaced_files::open_for_read(target.path, begins_at);
    if (!fd) {
        out.error = fd.error();
        return out;
    }
    auto info = core::io::info(fd->get());
    if (!info) {
        out.error = info.error();
        return out;
    }
    out.fd = std::move(*fd);
    out.size = info->size;
    if (!range_header.empty()) out.range = parse_byte_range(range_header, out.size, out.unsatisfiable);
    return out;
}

}  // namespace lorvek::serve
