// Media files of this machine over loopback HTTP. WebKitGTK's media engine cannot read from a custom
// URI scheme, so a media element gets its local file from here instead: the same rules as the
// local-file scheme (media files only, no ".." step, byte ranges streamed from disk), behind a
// per-run secret path so other programs on the machine cannot use the port.
#pragma once

#include <string>

namespace lorvek::shell {

// Starts the server on 127.0.0.1 (a free port) on the async runtime; returns its base address,
// "http://127.0.0.1:<port>/<token>/", to which an encoded absolute path is appended. Throws when the
// port cannot be opened.
std::string start_media_server(const std::string& token);

}  // namespace lorvek::shell
