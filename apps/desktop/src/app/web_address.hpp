// Addresses the page hands the back end (a clip's source, an upload's target, ACT's websocket), read
// once by libcurl's URL parser. Only an address written the way the parser writes it back is taken,
// so whoever fetches it later (libcurl, ffmpeg, the websocket client) reads the same host: a
// backslash, user info, a percent-encoded or shortened numeric host, a rewritten IPv6 form, dot
// segments or a missing "//" are refused rather than guessed at.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lorvek::app {

class WebAddress {
public:
    // Says why a scheme (lower case) is not taken, or nothing when it is.
    using SchemeRule = std::function<std::optional<std::string>(const std::string& scheme)>;
    // `subject` opens the error texts ("The upload address"); the scheme is judged by `rule` first.
    // Schemes libcurl does not fetch itself (ws) are read with `any_scheme`.
    static std::expected<WebAddress, std::string> parse(std::string_view text, std::string_view subject,
                                                        const SchemeRule& rule, bool any_scheme = false);

    const std::string& scheme() const { return scheme_; }  // lower case
    const std::string& host() const { return host_; }      // an IPv6 host in brackets
    // The port as written; empty for the scheme's own.
    const std::string& port() const { return port_; }
    // Path and query ("/" at least), without the fragment.
    const std::string& target() const { return target_; }
    // The whole address as the parser wrote it back: what is handed on.
    const std::string& url() const { return url_; }
    // localhost, 127.0.0.1 or [::1]: this computer, whatever the resolver is told.
    bool loopback() const;
    CURLU* handle() const { return handle_.get(); }

private:
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle_{nullptr, &curl_url_cleanup};
    std::string scheme_, host_, port_, target_, url_;
};

}  // namespace lorvek::app
