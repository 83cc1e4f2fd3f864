// For shell tests and benches that need commands the program does not have yet (raw bytes of a
// chosen size, a task, an event from the back end): such a program is itself the window that
// WebKitWebDriver starts. Given --automation it runs the real start-up and shell over the real
// command table plus the rows below, and never returns; otherwise it returns and the program runs
// its tests or measurements, pointing WebKitWebDriver at its own executable.
#pragma once

#include "app/path_grants.hpp"
#include "startup/run.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "startup/table.hpp"
#include "ipc/events.hpp"
#include "shell/gtk_host.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lorvek::testing {

// test_bytes {len}: that many bytes, byte i = i mod 251. test_task {ms}: sleeps on the blocking pool,
// then answers {"slept_ms": ms}. test_emit {name, payload}: the back end emits that event.
// test_is_granted {path}: whether the path rule would find the path among the dialogs' grants.
inline std::vector<ipc::CommandRow> window_test_rows() {
    using namespace ipc::kind;
    std::vector<ipc::CommandRow> rows(startup::command_table().begin(), startup::command_table().end());
    rows.push_back(ipc::main_command(
        "test_bytes",
        [](ipc::App&, std::uint32_t len) {
            ipc::RawBytes out;
            out.data.resize(len);
            for (std::uint32_t i = 0; i < len; ++i) out.data[i] = static_cast<std::uint8_t>(i % 251);
            return out;
        },
        ipc::arg<U32>("len")));
    rows.push_back(ipc::task_command(
        "test_task",
        [](ipc::App&, std::uint32_t ms) -> core::runtime::Task<core::json::Value> {
            co_await core::runtime::run_blocking([ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return 0;
            });
            co_return core::json::Value{{"slept_ms", ms}};
        },
        ipc::arg<U32>("ms")));
    rows.push_back(ipc::main_command(
        "test_emit",
        [](ipc::App& app, std::string name, core::json::Value payload) { ipc::emit_event(app, name, payload); },
        ipc::arg<Text>("name"), ipc::arg<JsonValue>("payload")));
    rows.push_back(ipc::main_command(
        "test_is_granted", [](ipc::App& app, std::string path) { return app.state<app::PathGrants>().is_path_granted(path); },
        ipc::arg<Text>("path")));
    return rows;
}

inline void run_as_window_when_asked(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
    if (!automation) return;
    static const std::vector<ipc::CommandRow> rows = window_test_rows();
    shell::GtkHost host(shell::parse_shell_options(argc, argv));
    startup::run(host, rows);
}

}  // namespace lorvek::testing
