// What a loopback stand-in for the service was sent: the requests.jsonl it keeps in its folder, one
// JSON object a request, each with its "path".
#pragma once

#include "support/sessions.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::testing {

// The requests so far, in the order they came; only those whose path ends with `path_suffix` when given.
inline std::vector<nlohmann::json> stand_in_requests(const std::filesystem::path& dir, std::string_view path_suffix = {}) {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file_or_empty((dir / "requests.jsonl").string()));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        nlohmann::json r = nlohmann::json::parse(line);
        if (path_suffix.empty() || r["path"].get<std::string>().ends_with(path_suffix)) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace lorvek::testing
