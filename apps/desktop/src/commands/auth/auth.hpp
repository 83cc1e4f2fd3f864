// The token commands. No argument or result of these is ever logged.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ipc/app.hpp"
#include "app/token_store.hpp"

namespace lorvek::commands::auth {

std::expected<void, std::string> store_token(ipc::App& app, std::string token);
std::expected<void, std::string> store_tokens(ipc::App& app, std::string token, std::optional<std::string> refresh_token);
std::expected<std::optional<std::string>, std::string> get_stored_token(ipc::App& app);
std::expected<app::StoredTokens, std::string> get_stored_tokens(ipc::App& app);
std::expected<void, std::string> clear_token(ipc::App& app);

}  // namespace lorvek::commands::auth
