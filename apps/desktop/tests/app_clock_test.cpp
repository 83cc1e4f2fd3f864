/*
 * Sends clock_sample and install_kind through startup::dispatch by name and also calls the app
 * functions beneath them directly. mono_ms_since_basis takes no App, so the basis outlives any one
 * App, and the first test needs its own sample to be the first in the process.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/clock.hpp"
#include "startup/table.hpp"
#include "ipc/dispatcher.hpp"
#include "support/test_records.hpp"

using namespace lorvek;

TEST(ClockSample, FirstSampleSetsTheBasisAndLaterOnesCountFromIt) {
    ipc::App app{lorvek::test::records()};
    std::vector<std::string> replies;
    // Reads replies.back() straight after dispatch, so the callback must have run before dispatch
    // returns.
    auto sample = [&] {
        EXPECT_TRUE(lorvek::startup::dispatch(app, "clock_sample", core::json::parse_strict("{}").value(),
                                  [&](ipc::Reply r) { replies.push_back(r.text); }));
        return core::json::parse_strict(replies.back()).value();
    };
    const auto before = std::chrono::system_clock::now();
    auto first = sample();
    EXPECT_EQ(first["mono_ms"], 0u);
    // The raw text is checked because a lookup by key cannot show the order of the fields.
    EXPECT_EQ(replies[0].substr(0, 11), R"({"mono_ms":)");
    EXPECT_NE(replies[0].find(R"(,"mono_basis":"instant"})"), std::string::npos);
    const auto wall = first["wall_ms"].get<std::uint64_t>();
    const auto expected = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_GE(wall, expected);
    EXPECT_LT(wall, expected + 5000);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto second = sample();
    // sleep_for waits at least 30 ms, so a count from the first sample cannot be lower.
    EXPECT_GE(second["mono_ms"].get<std::uint64_t>(), 30u);
    EXPECT_EQ(app::mono_ms_since_basis() >= second["mono_ms"].get<std::uint64_t>(), true);
    EXPECT_EQ(app::kMonoBasisName, "instant");
}

TEST(InstallKind, DevInsideTheBuildTreeSystemElsewhere) {
    ipc::App app{lorvek::test::records()};
    std::string reply;
    ASSERT_TRUE(lorvek::startup::dispatch(app, "install_kind", core::json::parse_strict("{}").value(), [&](ipc::Reply r) { reply = r.text; }));
    EXPECT_EQ(reply, R"("dev")");
    EXPECT_EQ(app::install_kind_for(std::filesystem::path("/opt/build/tests"), "/opt/build"), app::InstallKind::dev);
    EXPECT_EQ(app::install_kind_for(std::filesystem::path("/opt/build"), "/opt/build"), app::InstallKind::dev);
    EXPECT_EQ(app::install_kind_for(std::filesystem::path("/usr/bin"), "/opt/build"), app::InstallKind::system);
    // Shares the leading characters of /opt/build but not the folder, so a plain string prefix
    // test would wrongly give dev.
    EXPECT_EQ(app::install_kind_for(std::filesystem::path("/opt/build-other/bin"), "/opt/build"), app::InstallKind::system);
    EXPECT_EQ(app::install_kind_for(std::nullopt, "/opt/build"), app::InstallKind::system);
    EXPECT_EQ(app::install_kind_text(app::InstallKind::appimage), "appimage");
    EXPECT_EQ(app::install_kind_text(app::InstallKind::nsis), "nsis");
}
