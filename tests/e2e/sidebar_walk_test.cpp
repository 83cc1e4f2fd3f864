// The real program under a private Xvfb: in local mode, every link the sidebar offers leads to a
// page of its own. The sidebar offers exactly the links of its table whose routes this build has,
// so the walk grows by itself as screens land.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Waits (bounded: 200 × 50 ms) for the sidebar's links, then answers [id, href] for each.
const char* kSidebarLinks = R"(
    for (let i = 0; i < 200; i++) {
        const links = [...document.querySelectorAll('[data-testid=sidebar] a[data-link]')];
        // The group links appear once the active group is known; the roster link is the last of them.
        if (links.some((a) => a.dataset.link === 'roster')) return links.map((a) => [a.dataset.link, a.getAttribute('href')]);
        await new Promise((r) => setTimeout(r, 50));
    }
    return [...document.querySelectorAll('[data-testid=sidebar] a[data-link]')].map((a) => a.dataset.link);)";

// Clicks one sidebar link, then waits (bounded: 200 × 50 ms) for its address, its link marked
// current and the loaded page; answers what it found.
const char* kVisit = R"(
    const [id, href] = arguments;
    document.querySelector(`[data-testid=sidebar] a[data-link="${id}"]`).click();
    for (let i = 0; i < 200; i++) {
        const link = document.querySelector(`[data-testid=sidebar] a[data-link="${id}"]`);
        const busy = document.querySelector('[aria-busy=true], .lv-loading');
        const heading = document.querySelector('h1')?.textContent.trim() ?? '';
        const error = document.querySelector('[data-testid=error-screen]');
        if (location.pathname === href && link?.getAttribute('aria-current') === 'page' && !busy && (heading || error)) {
            return { path: location.pathname, error: error ? error.textContent.trim() : null, heading };
        }
        await new Promise((r) => setTimeout(r, 50));
    }
    return { path: location.pathname, error: 'timed out', heading: document.querySelector('h1')?.textContent.trim() ?? '' };)";

TEST(SidebarWalk, EveryOfferedLinkLeadsToAPageOfItsOwn) {
    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    json shown = driver.run(R"(
        for (let i = 0; i < 200; i++) {
            const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Continue locally');
            if (b) { b.click(); return true; }
            await new Promise((r) => setTimeout(r, 50));
        }
        return false;)");
    ASSERT_EQ(shown, true);

    json links = driver.run(kSidebarLinks);
    ASSERT_TRUE(links.is_array() && !links.empty() && links[0].is_array()) << links.dump();
    // The archive pages are in this build, so the walk must at least reach them.
    std::set<std::string> ids;
    for (const auto& l : links) ids.insert(l[0].get<std::string>());
    for (const char* id : {"sessions", "library", "timeline", "history", "documents", "roster"}) {
        EXPECT_TRUE(ids.count(id)) << id << " missing from " << links.dump();
    }

    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::set<std::string> paths;
    for (const auto& l : links) {
        const std::string id = l[0].get<std::string>();
        const std::string href = l[1].get<std::string>();
        json seen = driver.run(kVisit, json::array({id, href}));
        EXPECT_EQ(seen["path"], href) << id;
        EXPECT_TRUE(seen["error"].is_null()) << id << " " << href << ": " << seen["error"].dump();
        // A page of its own: a heading of its own content, at an address no other link shares.
        EXPECT_NE(seen["heading"], "") << id;
        EXPECT_TRUE(paths.insert(href).second) << id << " repeats " << href;
        const std::string png = driver.screenshot_png();
        ASSERT_EQ(png.substr(1, 3), "PNG");
        std::ofstream(std::string(LORVEK_ARTIFACTS_DIR) + "/sidebar-walk-" + id + ".png", std::ios::binary) << png;
    }
}

}  // namespace
