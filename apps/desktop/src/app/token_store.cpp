#include "app/token_store.hpp"

#include "core/file_io.hpp"
#include <system_error>

#include "app/record_reader.hpp"
#include "core/files.hpp"
#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::app {

namespace fs = std::filesystem;
using Json = core::json::Value;

void to_json(Json& j, const StoredTokens& t) {
    j = Json::object();
    j["token"] = t.token ? Json(*t.token) : Json(nullptr);
    j["refresh_token"] = t.refresh_token ? Json(*t.refresh_token) : Json(nullptr);
}

std::expected<StoredTokens, std::string> read_stored_tokens(const Json& v) {
    if (auto ok = record::expect_object(v, "struct StoredTokens"); !ok) return std::unexpected(ok.error());
    StoredTokens t;
    for (const auto& [key, value] : v.items()) {
        std::optional<std::string>* field = key == "token" ? &t.token : key == "refresh_token" ? &t.refresh_token : nullptr;
        if (!field) continue;
        // Say which field was wrong, never what it held: the value may be a credential.
        if (!value.is_null() && !value.is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
        *field = value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    }
    return t;
}

std::optional<fs::path> tokens_path() {
    auto base = platform::roaming_app_data();
    if (!base) return std::nullopt;
    return *base / "lorvek" / "tokens.json";
}

namespace {

std::expected<StoredTokens, std::string> read_tokens_file(const fs::path& path) {
    auto bytes = core::files::read_all(path);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text;
    const auto first = bytes->find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (*bytes)[first] == '{') {
        text = std::move(*bytes);  // an older plain file; the next save protects it
    } else {
        auto plain = platform::unprotect(*bytes);
        if (!plain) return std::unexpected(plain.error());
        text = std::move(*plain);
    }
    auto parsed = core::json::parse_strict(text);
    // The parser's reason quotes the text around the fault, which may be a token: drop it.
    if (!parsed) return std::unexpected("not a valid token record");
    return read_stored_tokens(*parsed);
}

}  // namespace

std::shared_ptr<TokenStore> load_token_store() {
    StoredTokens loaded;
    if (auto path = tokens_path()) {
        if (auto read = read_tokens_file(*path)) loaded = std::move(*read);
    }
    return std::make_shared<TokenStore>(std::move(loaded));
}

std::expected<void, std::string> save_tokens(const StoredTokens& tokens) {
    auto path = tokens_path();
    if (!path) return std::unexpected("Could not resolve config directory");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("mkdir failed: " + ec.message());
    // The folder may have been made by another writer (the timeline log lives there too).
    (void)core::io::set_permissions(path->parent_path(), 0700);

    auto kept = core::files::keep_aside_if_unreadable(
        *path,
        [](const fs::path& p) -> std::optional<std::string> {
            auto read = read_tokens_file(p);
            return read ? std::nullopt : std::optional<std::string>(read.error());
        },
        "lorvek_lib::token_store");
    if (!kept) return std::unexpected("write failed: " + kept.error());
    auto text = core::json::write_pretty(Json(tokens));
    if (!text) return std::unexpected("write failed: " + text.error());
    auto sealed = platform::protect(*text);
    if (!sealed) return std::unexpected("write failed: " + sealed.error());
    auto written = core::files::write_replace(*path, *sealed, 0600);
    if (!written) return std::unexpected("write failed: " + written.error());
    return {};
}

void delete_tokens_file() {
    // Signing out must always succeed: a file that stays is loaded again at the next start, which
    // is all a failed deletion costs.
    if (auto path = tokens_path()) (void)core::io::remove_file(*path);
}

}  // namespace lorvek::app
