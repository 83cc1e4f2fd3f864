// The exit steps run in order, and a failing step does not keep the later ones from running.
#include "startup/exit_steps.hpp"
#include "app/settings.hpp"
#include "startup/state.hpp"
#include "app/token_store.hpp"
#include "app/windows.hpp"
#include "commands/record/state.hpp"
#include "ipc/events.hpp"

#include "support/sessions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <stdexcept>

using namespace lorvek::startup;

TEST(ExitSteps, RunInOrderPastAFailure) {
    std::vector<std::string> ran;
    run_exit_steps({
        {"recording", [&] { ran.push_back("recording"); throw std::runtime_error("ffmpeg did not stop"); }},
        {"overlay", [&] { ran.push_back("overlay"); }},
        {"last", [&] { ran.push_back("last"); throw 42; }},
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"recording", "overlay", "last"}));
}

// The start-up's records come whole: the shell's sink and window functions are in them from the start.
TEST(ExitSteps, TheStartUpMakesTheAppWhole) {
    lorvek::testing::TempDir home;  // tokens.json is looked for under the configuration folder
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    std::vector<std::string> sent;
    lorvek::ipc::App app(create_state_records(
        [&](std::string_view name, const lorvek::core::json::Value&) { sent.emplace_back(name); },
        {.hide = [&](const std::string& label) { sent.push_back("hide " + label); return true; }}));
    lorvek::ipc::emit_event(app, "hotkey-action", lorvek::core::json::Value::object());
    EXPECT_TRUE(lorvek::app::hide_window(app, "main"));
    EXPECT_FALSE(lorvek::app::show_window(app, "main"));  // no such function given
    EXPECT_EQ(sent, (std::vector<std::string>{"hotkey-action", "hide main"}));
    EXPECT_EQ(&app.state<lorvek::commands::record::LiveRecording>(),
              static_cast<lorvek::commands::record::LiveRecording*>(&app.state<lorvek::commands::record::RecorderState>()));
    // Nothing in the exit sequence may be left unnamed in the log.
    for (const auto& step : exit_steps(app)) EXPECT_FALSE(step.name.empty());
}
