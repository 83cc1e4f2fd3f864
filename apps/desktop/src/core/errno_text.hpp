// The words the C library gives an errno value ("No such file or directory"): the one place the
// back end turns a system error number into text.
#pragma once

#include <string>
#include <system_error>

namespace lorvek::core {

inline std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace lorvek::core
