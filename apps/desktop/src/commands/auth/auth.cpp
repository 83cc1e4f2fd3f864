/*
 * Keeps the session tokens in the app's shared TokenStore and mirrors them to disk. Both storing
 * calls go through replace, which changes memory first and then saves; clearing resets memory and
 * deletes the file, also under one lock. The getters read from the store. A lock that can't be
 * taken comes back as the error before anything is changed.
 */
#include "commands/auth/auth.hpp"

namespace lorvek::commands::auth {

namespace {

// The lock is held across the file work so the file always matches the last change that saved.
std::expected<void, std::string> replace(ipc::App& app, std::string token, std::optional<std::string> refresh) {
    auto held = app.state<app::TokenStore>().lock();
    if (!held) return std::unexpected(held.error());
    (*held)->token = std::move(token);
    // Without a new refresh token the stored one stays, so store_token can renew the token alone.
    if (refresh) (*held)->refresh_token = std::move(refresh);
    return app::save_tokens(**held);
}

}  // namespace

std::expected<void, std::string> store_token(ipc::App& app, std::string token) {
    return replace(app, std::move(token), std::nullopt);
}

std::expected<void, std::string> store_tokens(ipc::App& app, std::string token, std::optional<std::string> refresh_token) {
    return replace(app, std::move(token), std::move(refresh_token));
}

std::expected<std::optional<std::string>, std::string> get_stored_token(ipc::App& app) {
    return app.state<app::TokenStore>().with([](app::StoredTokens& t) { return t.token; });
}

std::expected<app::StoredTokens, std::string> get_stored_tokens(ipc::App& app) {
    return app.state<app::TokenStore>().snapshot();
}

std::expected<void, std::string> clear_token(ipc::App& app) {
    auto held = app.state<app::TokenStore>().lock();
    if (!held) return std::unexpected(held.error());
    **held = app::StoredTokens{};
    app::delete_tokens_file();
    return {};
}

}  // namespace lorvek::commands::auth
