/*
 * Names the calling thread, cutting to 15 bytes because pthreads refuses longer names.
 */
#include "core/threads.hpp"

#include <string>

#include <pthread.h>

namespace lorvek::core {

void name_this_thread(std::string_view name) {
    const std::string shown(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace lorvek::core
