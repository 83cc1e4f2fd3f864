// The token store: the sign-in tokens in the state record TokenStore, mirrored to tokens.json
// (protected at rest, private to the user). Nothing here ever logs a token.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace lorvek::app {

struct StoredTokens {
    std::optional<std::string> token;
    std::optional<std::string> refresh_token;
    bool operator==(const StoredTokens&) const = default;
};

using TokenStore = core::Guarded<StoredTokens>;

void to_json(core::json::Value& j, const StoredTokens& t);
std::expected<StoredTokens, std::string> read_stored_tokens(const core::json::Value& v);

// roaming_app_data()/lorvek/tokens.json, or absent; creates nothing.
std::optional<std::filesystem::path> tokens_path();
// A new store filled from tokens.json (plain JSON or protected); empty when missing or invalid.
std::shared_ptr<TokenStore> load_token_store();
// Protects and writes the record (0600, folder 0700); an unreadable file in its place is kept
// aside first. Errors: "Could not resolve config directory", "mkdir failed: …", "write failed: …".
std::expected<void, std::string> save_tokens(const StoredTokens& tokens);
// Deletes tokens.json; every failure of the deletion, a missing file included, is ignored.
void delete_tokens_file();

}  // namespace lorvek::app
