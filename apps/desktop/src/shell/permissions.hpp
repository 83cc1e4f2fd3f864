// Which of the shell's own operations the web content may call. The program's commands are not in
// this table: they are open to the window's content. A shell operation is answered only when listed
// here for the calling window, and only for the top frame of the program's own origin.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvek::shell {

inline constexpr std::string_view kAppScheme = "lorvek";
inline constexpr std::string_view kAppOrigin = "lorvek://app";
inline constexpr std::string_view kMainWindow = "main";

// Every granted operation, "facility.operation" ("window.minimize").
std::span<const std::string_view> granted_operations();

// True when `uri` (a page address) belongs to the program's own origin.
bool is_own_origin(std::string_view uri);

// nullopt-like: empty when allowed, else the refusal text (it always contains "not allowed").
std::string check_shell_operation(std::string_view window_label, std::string_view page_uri,
                                  std::string_view operation);

}  // namespace lorvek::shell
