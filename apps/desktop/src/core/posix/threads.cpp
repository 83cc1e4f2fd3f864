/*
 * Names, slows and starts threads through pthreads and Linux calls. For a large stack, the
 * caller's frame holds the job and the join comes before the return, so the new thread's pointers
 * stay valid.
 */
#include "core/threads.hpp"

#include <exception>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lorvek::core {

void name_this_thread(std::string_view name) {
    // A longer name would be refused whole, not shortened; the copy also adds the ending zero.
    const std::string shown(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), shown.c_str());
}

// Linux keeps nice values per thread, so the kernel thread id limits the change to the caller.
void lower_this_thread_priority(int nice) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

std::expected<void, int> run_on_large_stack(std::size_t stack_bytes, std::string_view name,
                                            const std::function<void()>& fn) {
    struct Job {
        const std::function<void()>* fn;
        std::string_view name;
        std::exception_ptr error;
    } job{&fn, name, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            name_this_thread(j->name);
            try {
                (*j->fn)();
            } catch (...) {
                // An exception leaving the thread function would end the process, so it travels
                // back in the job.
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
    return {};
}

}  // namespace lorvek::core
