#include "startup/run.hpp"

#include "startup/exit_steps.hpp"
#include "app/path_grants.hpp"
#include "app/settings.hpp"
#include "startup/state.hpp"
#include "app/windows.hpp"
#include "commands/game/game.hpp"
#include "commands/hotkeys/hotkeys.hpp"
#include "commands/capture/ffmpeg_child.hpp"
#include "commands/capture/recording_config.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/library.hpp"
#include "core/child_process.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/events.hpp"
#include "platform/known_folders.hpp"

#include "core/version.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace lorvek::startup {
namespace {

// Cancels the mouse's back and forward buttons (DOM buttons 3 and 4): no history navigation.
constexpr const char* kMouseButtonsScript =
    "window.addEventListener('mouseup', function(e) { if (e.button === 3 || e.button === 4) { e.preventDefault(); } "
    "}, true);";

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

// Runs once, on the main thread, when the loop is ready and window "main" exists.
void setup_app(ipc::App& app, app::ShellHost& host) {
    app::load_settings(app.state<app::SettingsState>());
    // Captures whose finishing the last run did not see through (it exited, or was killed, first):
    // in every folder a recording may have gone to.
    std::vector<std::filesystem::path> roots = app.state<app::PathGrants>().picked_folders();
    roots.emplace_back(commands::capture::default_output_dir());
    commands::record::finish_left_captures_later(app.state<commands::record::LiveRecording>().shared_files(),
                                                 std::move(roots));
    // A start asks whether ffmpeg runs before it records; asked now, the first start does not wait.
    commands::capture::check_ffmpeg_later();
    commands::hotkeys::setup_hotkeys(app);
    commands::game::start_game_integration(app);
    host.evaluate_script("main", kMouseButtonsScript);
}

}  // namespace

void run(app::ShellHost& host, std::span<const ipc::CommandRow> commands) {
    // 0. What the program makes from here on is the user's alone, whatever the umask it was given:
    //    the log, its data, the web engine's folders, recordings and what ffmpeg writes.
    core::io::keep_new_files_private();

    // 1. The log facility, before anything else.
    if (auto dir = platform::log_dir()) core::log::init_file(*dir);
    auto log = core::log::target("lorvek_lib");
    log->info("Lorvek {} starting, pid {}", core::version(), static_cast<long>(core::io::process_id()));
    core::log::flush();  // a start that goes wrong later still shows in the file

    // 2. The state records, in their fixed order. The App is this frame's: the loop below never
    //    returns (the shell ends the process with _Exit, unwinding nothing), so it outlives every
    //    callback and watch handed on here, each of which takes it by reference.
    //    The shell's part is given as the records are made: events go to every window, the window
    //    operations are the host's.
    ipc::App app(create_state_records(
                     [&host](std::string_view name, const core::json::Value& payload) {
                         auto text = core::json::write_compact(payload);
                         host.emit_to_all(std::string(name), text ? *text : "null");
                     },
                     {[&host](const std::string& l) { return host.hide_window(l); },
                      [&host](const std::string& l) { return host.show_window(l); },
                      [&host](const std::string& l) { return host.focus_window(l); },
                      [&host](const std::string& l) { return host.portal_handle(l); }}),
                 [&host](std::function<void()> fn) { host.post_to_main(std::move(fn)); });

    // 3. The global shortcuts (key grabs when the display session is X11) and the action socket are
    //    read when their descriptors are.
    auto& facility = app.state<commands::hotkeys::HotkeyFacility>();
    auto& shortcuts = *facility.shortcuts;
    if (shortcuts.poll_fd() >= 0) host.watch_fd(shortcuts.poll_fd(), [&shortcuts] { shortcuts.dispatch(); });
    if (facility.actions) {
        auto& actions = *facility.actions;
        host.watch_fd(actions.poll_fd(), [&actions] { actions.dispatch(); });
    }
    if (facility.portal && facility.portal->poll_fd() >= 0) {
        host.watch_fd(facility.portal->poll_fd(), [&app, &facility] {
            commands::hotkeys::on_portal_events(app.state<commands::hotkeys::HotkeyState>(), app.state<ipc::Events>(), facility);
        });
    }

    // 4. The setup hook, the command handler and the run-event callback.
    app::ShellCallbacks callbacks;
    callbacks.setup = [&app, &host] { setup_app(app, host); };
    callbacks.invoke = [&app, commands](std::string_view name, ipc::Payload args, ipc::Responder respond) {
        return ipc::dispatch(app, commands, name, std::move(args), std::move(respond));
    };
    callbacks.on_run_event = [&app, log](app::RunEvent event) {
        if (event != app::RunEvent::Exit) return;
        log->info("The event loop has ended; running the exit steps");
        run_exit_steps(exit_steps(app));
        // Tool runs still waiting (a probe hung on a pipe, say) would outlive the program.
        core::kill_running_outputs();
        log->info("Exit steps done");
        core::log::flush();
    };
    // Paths picked in the file dialogs become grants of the file commands' path rule; picked folders
    // are remembered across runs (the PathGrants record keeps them in its picks file) as the folders
    // a recording may go to.
    auto& grants = app.state<app::PathGrants>();
    callbacks.grant = [&grants](const std::string& path) { grants.grant_path(path); };
    callbacks.grant_save = [&grants](const std::string& path) { grants.grant_save_target(path); };
    // The local-file scheme and the media server serve what the file commands may read, no more.
    callbacks.may_serve = [&app, &grants](const std::filesystem::path& file) {
        return commands::record::check_path_access(app.state<commands::record::LiveRecording>(), grants, file.string(),
                                                   commands::record::Access::reading)
            .has_value();
    };

    // 5. The application context, built on a helper thread with an 8 MiB stack.
    app::AppContext context;
    try {
        if (!core::run_on_large_stack(kContextStack, "context-build", [&] { context = app::generate_context(host.embedded_assets()); }))
            throw std::runtime_error("unable to create thread with 8MiB stack");
    } catch (const std::exception& e) {
        log->error("the generated context failed during its creation: {}", e.what());
        core::log::flush();
        std::exit(1);
    }

    // 6. The event loop; control never comes back.
    host.run(context, std::move(callbacks));
    std::abort();
}

}  // namespace lorvek::startup
