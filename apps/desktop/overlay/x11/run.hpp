#pragma once

#include <optional>
#include <string>

namespace lorvek::overlay {

// Run mode: draws the frames read from standard input until it ends. Returns the exit status.
int run_overlay(const std::optional<std::string>& fonts);
// Probe mode: prints one JSON line describing the displays. Returns the exit status.
int run_probe(const std::optional<std::string>& fonts);

}  // namespace lorvek::overlay
