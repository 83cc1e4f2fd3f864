// The private servers that other tests rely on really start, answer and stop.
#include "support/sessions.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using lorvek::testing::PulseSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::run_capture;

TEST(TestServers, XvfbAnswersOnItsOwnDisplayAndRestoresDisplay) {
    // An unset variable becomes a marker, because a std::string must not be built from a null
    // pointer and unset must compare equal to unset.
    std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "<unset>";
    {
        // The inner scope destroys the server before DISPLAY is read again.
        XvfbSession x(640, 480);
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), x.display());
        std::string info = run_capture("xdpyinfo -display " + x.display());
        EXPECT_NE(info.find("640x480"), std::string::npos);
        EXPECT_NE(info.find("Composite"), std::string::npos);
    }
    std::string after = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "<unset>";
    EXPECT_EQ(before, after);
}

TEST(TestServers, PulseHasTheTestSinkAsDefault) {
    // The extra line loads a second sink, so the default is checked with two to choose from.
    PulseSession pulse("load-module module-null-sink sink_name=second_sink");
    EXPECT_NE(pulse.pactl("get-default-sink").find("lorvek_test_sink"), std::string::npos);
    EXPECT_NE(pulse.pactl("list short sinks").find("second_sink"), std::string::npos);
}
