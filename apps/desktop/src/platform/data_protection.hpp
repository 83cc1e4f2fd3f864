// Per-user data protection for secrets at rest. The key lives in the user's keyring (Secret
// Service); when no keyring answers it lives in a file readable only by the user, which is weaker
// and is reported once in the log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lorvek::platform {

// Encrypts and authenticates `plain` for the current user (creating the key on first use).
std::expected<std::string, std::string> protect(std::string_view plain);
// Opens what protect() made; fails for other users' data, a missing key or any tampering.
std::expected<std::string, std::string> unprotect(std::string_view data);

}  // namespace lorvek::platform
