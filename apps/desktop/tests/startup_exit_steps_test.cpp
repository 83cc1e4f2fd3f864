// The exit steps run in order, and a failing step does not keep the later ones from running.
#include "startup/exit_steps.hpp"
#include "app/settings.hpp"
#include "startup/state.hpp"
#include "app/token_store.hpp"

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

TEST(ExitSteps, TheRecordsOfStartUpExistOnceEach) {
    lorvek::testing::TempDir home;  // tokens.json is looked for under the configuration folder
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    lorvek::ipc::App app;
    create_state_records(app);
    EXPECT_NE(app.try_state<lorvek::app::TokenStore>(), nullptr);
    EXPECT_NE(app.try_state<lorvek::app::SettingsState>(), nullptr);
    EXPECT_THROW(create_state_records(app), std::logic_error);  // a second record of a type is refused
    // Nothing in the exit sequence may be left unnamed in the log.
    for (const auto& step : exit_steps(app)) EXPECT_FALSE(step.name.empty());
}
