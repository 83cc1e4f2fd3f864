// Diagnostics: one line each on standard error, beginning "lorvek-overlay: ".
#pragma once

#include <string>

namespace lorvek::overlay {

inline constexpr const char* kDiagLead = "lorvek-overlay: ";

// Writes the whole line with one system call, so lines from the two threads never interleave.
void diag(const std::string& text);

}  // namespace lorvek::overlay
