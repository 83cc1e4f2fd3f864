// Media files of this machine over loopback HTTP. WebKitGTK's media engine cannot read from a custom
// URI scheme, so a media element gets its local file from here instead: the same rules as the
// local-file scheme (media files only, no ".." step, byte ranges streamed from disk), behind a
// per-run secret path so other programs on the machine cannot use the port.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace lorvek::serve {

// Starts the server on 127.0.0.1 (a free port) on the async runtime; returns its base address,
// "http://127.0.0.1:<port>/<token>/", to which an encoded absolute path is appended. Answers may be
// read by pages of `page_origin` only; `may_serve` is the file rule of resolve_local_file (none: nothing
// is served). Throws when the port cannot be opened.
std::string start_media_server(const std::string& token, std::string page_origin,
                               std::function<bool(const std::filesystem::path&)> may_serve);

}  // namespace lorvek::serve
