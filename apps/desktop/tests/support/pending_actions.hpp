// The program's pending-actions file as the whole-program tests read it.
#pragma once

#include "support/sessions.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace lorvek::testing {

// The pending-actions file somewhere under the private home, as JSON; null while absent or unreadable.
inline nlohmann::json pending_actions(const std::string& home) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "pending-actions.json") continue;
        const std::string text = read_file_or_empty(it->path().string());
        return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json();
    }
    return nlohmann::json();
}

}  // namespace lorvek::testing
