// Thread-level helpers the back end's own threads use.
#pragma once

#include <string_view>

namespace lorvek::core {

// Names the calling thread for ps, top and debuggers; the system keeps the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace lorvek::core
