// The real program under a private Xvfb, in local mode: every hostile document body of the shared
// table is opened in the program's own window and its rendered DOM is checked for script, event
// handlers, unsafe addresses and outside fetches, exactly as the Chromium tests check it.
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <string>

using lorvek::testing::read_file_or_empty;
using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kLocalDatabase;
using lorvek::testing::page::kWaitForTextWithin;
using nlohmann::json;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr const char* kFixtures = LORVEK_WEB_FIXTURES_DIR;

// Puts the hostile bodies into the local database in IndexedDB, one document each.
const std::string kSeed = std::string(kLocalDatabase) + R"(
    const [bodies] = arguments;
    const data = await localDbRead();
    if (!data) return 'no local database';
    const at = '2026-03-14T19:30:00.000Z';
    data.documents = bodies.map((h, i) => ({
        id: 'hostile-' + i, group_id: 'local-static', title: 'Hostile ' + i, encounter_key: null, encounter_name: null,
        body: h.body + '\n\nEnd of body ' + i + '.', rev: 1, updated_by: 'local-user', updated_by_name: 'Local Player',
        updated_at: at, created_at: at, images: []
    }));
    await localDbWrite(data);
    return data.documents.length;)";

// Opens one document from the list inside the app and waits for its text.
const char* kOpen = R"(
    const [title, end] = arguments;
    for (let i = 0; i < 200; i++) {
        const row = [...document.querySelectorAll('[data-testid=document-row]')]
            .find((r) => r.querySelector('.dl__rowtitle')?.textContent === title);
        if (row) { row.click(); break; }
        await new Promise((r) => setTimeout(r, 50));
    }
    for (let i = 0; i < 200; i++) {
        const article = document.querySelector('.dr__text');
        if (article && article.textContent.includes(end)) return true;
        await new Promise((r) => setTimeout(r, 50));
    }
    return document.body.innerText.slice(0, 400);)";

const char* kBack = R"(
    const back = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '‹ Documents');
    if (!back) return false;
    back.click();
    for (let i = 0; i < 200; i++) {
        if (document.querySelector('[data-testid=document-row]')) return true;
        await new Promise((r) => setTimeout(r, 50));
    }
    return false;)";

// Every resource the page fetched from anywhere but its own origin.
const char* kOutsideFetches = R"(
    return performance.getEntriesByType('resource').map((e) => e.name)
        .filter((u) => !u.startsWith(location.origin + '/') && !u.startsWith('data:') && !u.startsWith('blob:'));)";

// Signs in locally, keeps `bodies` as the group's documents ("Hostile 0", "Hostile 1", …) and opens
// their list: a real navigation through the driver, which returns once the new page has loaded (a
// script waiting in the old page would be cut off by the unload).
void open_list_of(WebDriverSession& driver, const json& bodies) {
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=dashboard-title]", "Local Static"})), true);
    ASSERT_EQ(driver.run(kSeed, json::array({bodies})), bodies.size());
    const std::string origin = driver.run("return location.origin;").get<std::string>();
    driver.command("POST", "/url", {{"url", origin + "/static/local-static/documents"}});
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=document-row]", "Hostile 0"})), true);
}

TEST(DocumentsWindow, HostileBodiesLeaveNoScriptNoHandlerNoUnsafeAddressAndNoOutsideFetch) {
    const json hostile = json::parse(read_file_or_empty(std::string(kFixtures) + "/hostile-bodies.json"));
    const std::string check = read_file_or_empty(std::string(kFixtures) + "/hostile-check.js");
    ASSERT_GT(hostile.size(), 10u);
    ASSERT_FALSE(check.empty());

    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    open_list_of(driver, hostile);
    if (HasFatalFailure()) return;

    for (std::size_t i = 0; i < hostile.size(); ++i) {
        const std::string name = hostile[i]["name"].get<std::string>();
        const std::string title = "Hostile " + std::to_string(i);
        const std::string end = "End of body " + std::to_string(i) + ".";
        ASSERT_EQ(driver.run(kOpen, json::array({title, end})), true) << name;
        EXPECT_EQ(driver.run("return (" + check + ");"), json::array()) << name;
        ASSERT_EQ(driver.run(kBack), true) << name;
    }
    EXPECT_EQ(driver.run(kOutsideFetches), json::array());
    EXPECT_EQ(driver.run("return window.__pwned ?? null;"), nullptr);
}

// A body nested far deeper than the reader draws opens in the window as plain text with its line,
// rendered by the reader's worker in the program's own page.
TEST(DocumentsWindow, DeeplyNestedQuotesOpenAsPlainTextWithTheirLine) {
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += "> ";
    deep += "deep";
    const json bodies = json::array({json{{"name", "quotes nested 3,000 deep"}, {"body", deep}}});

    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    open_list_of(driver, bodies);
    if (HasFatalFailure()) return;

    ASSERT_EQ(driver.run(kOpen, json::array({"Hostile 0", "End of body 0."})), true);
    EXPECT_EQ(driver.run("return document.querySelector('.dr__text')?.getAttribute('data-state');"), "deep");
    EXPECT_EQ(driver.run("return document.querySelector('.dr__text .doc-fallback')?.textContent;"),
              "This document is too deeply nested to format; showing it as plain text.");
    const std::string text = driver.run("return [...document.querySelectorAll('.dr__text pre.doc-plain')].map((p) => p.textContent).join('');")
                                 .get<std::string>();
    EXPECT_EQ(text, deep + "\n\nEnd of body 0.");
}

// What the rich view cannot show (task marks, level-5 and level-6 headings) is kept: such a body opens
// for editing in Source, and a switch to Rich says first what it would change.
TEST(DocumentsWindow, TaskMarksAndDeepHeadingsAreKeptAndTheSwitchToRichSaysSoFirst) {
    const std::string body = "- [x] Ready check done\n- [ ] Buffs\n\n##### Phase 5";
    const json bodies = json::array({json{{"name", "tasks"}, {"body", body}}});
    XvfbSession xvfb(1280, 720);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    open_list_of(driver, bodies);
    if (HasFatalFailure()) return;
    ASSERT_EQ(driver.run(kOpen, json::array({"Hostile 0", "End of body 0."})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Edit"})), true);

    const std::string expected = body + "\n\nEnd of body 0.";
    const char* kSourceView = R"(
        for (let i = 0; i < 200; i++) {
            const source = document.querySelector('[data-testid=document-editor] textarea');
            const pressed = [...document.querySelectorAll('.de__modes button[aria-pressed=true]')].map((b) => b.textContent.trim());
            if (source) return [pressed, source.value, document.querySelector('[data-testid=rich-limits-note]')?.textContent ?? null];
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=document-editor]')?.textContent ?? null;)";
    const std::string note = "The rich view shows task marks and level-5 and level-6 headings as plain text, and a change made there "
                             "saves them that way. Source keeps them as they are.";
    EXPECT_EQ(driver.run(kSourceView), json::array({json::array({"Source"}), expected, note}));

    // Rich asks first; staying in Source keeps every character.
    ASSERT_EQ(driver.run(kClick, json::array({"Rich", ".de__modes"})), true);
    const json asked = driver.run(R"(
        for (let i = 0; i < 200; i++) {
            const d = [...document.querySelectorAll('dialog[open]')].find((e) => e.textContent.includes('Switch to the rich view?'));
            if (d) return d.textContent.includes(arguments[0]);
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 400);)", json::array({note}));
    EXPECT_EQ(asked, true);
    ASSERT_EQ(driver.run(kClick, json::array({"Stay in Source"})), true);
    EXPECT_EQ(driver.run(kSourceView), json::array({json::array({"Source"}), expected, note}));
}

}  // namespace
