#include "app/web_address.hpp"

#include <fmt/format.h>

#include "app/curl_easy.hpp"
#include "core/ascii.hpp"

namespace lorvek::app {
namespace {

constexpr std::size_t kMaxAddress = 16 * 1024;

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::expected<WebAddress, std::string> WebAddress::parse(std::string_view text, std::string_view subject,
                                                         const SchemeRule& rule, bool any_scheme) {
    if (text.size() > kMaxAddress) return std::unexpected(fmt::format("{} is too long", subject));
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return std::unexpected(fmt::format("{} holds spaces or control characters", subject));
    // Parsers differ on a backslash (a path separator to some, part of the user name to others).
    if (text.find('\\') != std::string_view::npos) return std::unexpected(fmt::format("{} holds a backslash", subject));
    curl_once();
    WebAddress a;
    a.handle_.reset(curl_url());
    if (!a.handle_) return std::unexpected(std::string("Could not start a network transfer"));
    const std::string owned(text);
    if (curl_url_set(a.handle(), CURLUPART_URL, owned.c_str(), any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0) != CURLUE_OK)
        return std::unexpected(fmt::format("{} is not an absolute URL", subject));
    a.scheme_ = url_part(a.handle(), CURLUPART_SCHEME).value_or("");
    if (auto refused = rule(a.scheme_)) return std::unexpected(std::move(*refused));
    if (url_part(a.handle(), CURLUPART_USER) || url_part(a.handle(), CURLUPART_PASSWORD) ||
        url_part(a.handle(), CURLUPART_OPTIONS))
        return std::unexpected(fmt::format("{} must not carry a user name or password", subject));
    a.host_ = url_part(a.handle(), CURLUPART_HOST).value_or("");
    if (a.host_.empty()) return std::unexpected(fmt::format("{} names no host", subject));
    a.url_ = url_part(a.handle(), CURLUPART_URL).value_or("");
    // Written as the parser writes it back, up to the scheme's case and the "/" of an empty path:
    // anything the parser had to read its own way (an encoded, octal, hex or shortened host, another
    // spelling of an IPv6 address, a zone, dot segments) may be read otherwise by the next reader.
    const std::string_view written = a.url_;
    const bool same = core::ascii::iequals(written.substr(0, a.scheme_.size()), text.substr(0, a.scheme_.size())) &&
                      (written.substr(a.scheme_.size()) == text.substr(a.scheme_.size()) ||
                       (written.ends_with('/') && written.substr(a.scheme_.size(), written.size() - a.scheme_.size() - 1) ==
                                                      text.substr(a.scheme_.size())));
    if (!same || url_part(a.handle(), CURLUPART_ZONEID))
        return std::unexpected(fmt::format("{} is not written plainly (it reads as {})", subject, a.url_));
    // The one IPv6 address taken is this computer's: other literal forms (mapped IPv4 among them)
    // are where parsers and resolvers disagree.
    if (a.host_.starts_with('[') && a.host_ != "[::1]")
        return std::unexpected(fmt::format("{} names an IPv6 address other than [::1]", subject));
    a.port_ = url_part(a.handle(), CURLUPART_PORT).value_or("");
    a.target_ = url_part(a.handle(), CURLUPART_PATH).value_or("/");
    if (auto query = url_part(a.handle(), CURLUPART_QUERY)) a.target_ += "?" + *query;
    return a;
}

bool WebAddress::loopback() const {
    const std::string host = core::ascii::to_lower(host_);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace lorvek::app
