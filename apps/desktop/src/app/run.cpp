#include "app/run.hpp"

#include "app/exit_steps.hpp"
#include "app/state.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace lorvek::app {
namespace {

// Cancels the mouse's back and forward buttons (DOM buttons 3 and 4): no history navigation.
constexpr const char* kMouseButtonsScript =
    "window.addEventListener('mouseup', function(e) { if (e.button === 3 || e.button === 4) { e.preventDefault(); } "
    "}, true);";

}  // namespace

void run_on_large_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    struct Job {
        const std::function<void()>* fn;
        std::exception_ptr error;
    } job{&fn, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "context-build");
            try {
                (*j->fn)();
            } catch (...) {
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

void run(ShellHost& host) {
    // 1. The log facility.
    // 2. The state records, in their fixed order.
    AppState& state = create_app_state();
    // 3. Shell facilities: the dialogs, link opening, the updater and process restart are part of the
    //    shell itself; the global shortcuts are registered here by the hotkey module.
    // 4. The setup hook and the command handler.
    ShellCallbacks callbacks;
    callbacks.setup = [&host, &state] {
        (void)state;
        host.evaluate_script("main", kMouseButtonsScript);
    };
    callbacks.invoke = [](CommandCall, std::shared_ptr<CommandResponder>) { return false; };
    callbacks.on_run_event = [&state](RunEvent event) {
        if (event != RunEvent::Exit) return;
        run_exit_steps(exit_steps(state));
    };
    // 5. The application context, built on a helper thread with an 8 MiB stack.
    AppContext context;
    try {
        run_on_large_stack(8u * 1024 * 1024, [&] { context = generate_context(host.embedded_assets()); });
    } catch (const std::exception& e) {
        std::cerr << "Lorvek cannot start: the generated context failed during its creation: " << e.what() << "\n";
        std::exit(1);
    }
    // 6. The event loop; it never comes back.
    host.run(context, std::move(callbacks));
    std::abort();  // the shell's loop never returns here
}

}  // namespace lorvek::app
