// The real program under a private Xvfb, driven through WebKitWebDriver.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;

namespace {

// The program's folders point into a fresh temporary home, so the test never touches the user's.
void use_private_home(const TempDir& home) {
    setenv("HOME", home.path().c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        setenv(var, (home.path() + "/" + var).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new XvfbSession(1600, 1000);
        home_ = new TempDir();
        use_private_home(*home_);
        driver_ = new WebDriverSession(LORVEK_BIN_DIR "/lorvek_desktop", {"--automation"});
        // The page and its bridge are there.
        json ready = driver_->run(
            "for (let i = 0; i < 100 && !window.__lorvek; i++) await new Promise(r => setTimeout(r, 50));"
            "return typeof window.__lorvek;");
        ASSERT_EQ(ready, "object");
    }
    static void TearDownTestSuite() {
        delete driver_;
        delete home_;
        delete xvfb_;
    }
    static XvfbSession* xvfb_;
    static TempDir* home_;
    static WebDriverSession* driver_;
};
XvfbSession* WindowTest::xvfb_ = nullptr;
TempDir* WindowTest::home_ = nullptr;
WebDriverSession* WindowTest::driver_ = nullptr;

TEST_F(WindowTest, OpensWindowMainAndWritesAScreenshot) {
    EXPECT_EQ(driver_->run("return document.location.href;"), "lorvek://app/index.html");
    std::cerr << driver_->run("return [document.documentElement.outerHTML, getComputedStyle(document.body).backgroundColor, document.readyState];").dump(1) << "\n";
    std::filesystem::create_directories(LORVEK_ARTIFACTS_DIR);
    const std::string png = driver_->screenshot_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(LORVEK_ARTIFACTS_DIR "/window-main.png", std::ios::binary) << png;
}

}  // namespace
