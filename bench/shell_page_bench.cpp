// The page benches in the program's own window: the real lorvek_desktop under a private Xvfb, driven
// through WebKitWebDriver in local mode, with each figure held against a reference run in the same
// WebKitGTK page:
//   1. opening a 100 KB and a 1 MB document in the documents screen (from the click on its row until
//      the reader shows the whole body formatted) against markdown-it rendering the same body into the
//      same page and laying it out (goal: at most 2× it; the 1 MB body whole in at most 1 s);
//   2. an ACT network log imported through the session's dialog (from "Import log" until the dialog
//      says what it stored) against the same page reading the same file through a file input the
//      driver fills (the engine's own read, none of the program's) and splitting it into lines and
//      fields (goal: at most 2× it);
//   3. a review with 2,000 markers: from the scrubber's first appearance until all its pins are laid
//      out, against 2,000 plain elements placed the same way in the same page (goal: at most 2× it);
//      the whole open from the navigation is printed beside it.
// The page's bodies are made in the page by the generator the Chromium documents bench uses.
#include "support/file_chooser.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "verdict.hpp"

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kClickElement;
using lorvek::testing::page::kLocalDatabase;
using lorvek::testing::page::kWaitForTextWithin;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr const char* kMarkdownIt = LORVEK_WEB_DIR "/node_modules/markdown-it/dist/browser/markdown-it.umd.min.js";

// The documents bench's realistic body (headings, tables, lists, paragraphs) of about `bytes`.
constexpr const char* kBodyOf = R"(
    const bodyOf = (bytes) => {
        let s = 3;
        const rand = () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
        const parts = [];
        let size = 0;
        for (let i = 0; size < bytes; i++) {
            const block = i % 5 === 0 ? `## Phase ${i} — setup\n\n`
                : i % 5 === 1 ? `| Mechanic | Aki | Bo |\n| --- | --- | --- |\n| Tower ${i} | N | S |\n| Spread | **1** | _2_ |\n\n`
                : i % 5 === 2 ? `- First at 0:${String(i % 60).padStart(2, '0')}\n- Then [link](https://example.com/${i})\n- \`code ${i}\`\n\n`
                : `Paragraph ${i} with *emphasis*, ~~strike~~ and ${rand().toString(36)} words to read through.\n\n`;
            parts.push(block);
            size += block.length;
        }
        return parts.join('') + 'End of the bench body.';
    };
)";

// One document per size, and one pull of tonight's session with `markers` markers.
const std::string kSeed = std::string(kLocalDatabase) + kBodyOf + R"(
    const [sizes, markers, pov] = arguments;
    const data = await localDbRead();
    if (!data) return 'no local database';
    const at = '2026-12-15T20:00:00.000Z';
    data.documents = sizes.map(([name, bytes]) => ({
        id: 'bench-' + bytes, group_id: 'local-static', title: 'Bench ' + name, encounter_key: null, encounter_name: null,
        body: bodyOf(bytes), rev: 1, updated_by: 'local-user', updated_by_name: 'Local Player', updated_at: at, created_at: at, images: []
    }));
    const session = data.sessions[0];
    data.pulls.push({ id: 'pull-bench', session_id: session.id, title: 'Pull 1', sort_order: 0, pull_index: 1, duration_ms: 600000,
                      started_at: at, ended_at: '2026-12-15T20:10:00.000Z', source: 'manual', encounter_key: null, created_at: at });
    // The review shows its scrubber once the pull has a POV.
    data.videos.push({ id: 'pov-bench', session_id: session.id, uploader_id: 'local-user', player_name: 'Bench', s3_key: 'local:' + pov,
                       file_size_bytes: 1, duration_ms: 10000, state: 'ready', sync_offset_ms: 0, fight_id: 'pull-bench',
                       fight_assigned_by: 'manual', captured_at: at, take_of: null, take_index: 0, origin: 'file', created_at: at });
    for (let m = 0; m < markers; m++)
        data.markers.push({ id: 'bench-marker-' + m, session_id: session.id, video_id: null, fight_id: 'pull-bench', act_import_id: null,
                            user_id: 'local-user', timestamp_ms: Math.floor(m * 600000 / markers), marker_type: m % 9 ? 'ability' : 'death',
                            label: 'Ability ' + m, metadata: { kind: 'cast', confidence: 0.9, source_id: '4000A1B2', source_name: 'Boss',
                            target_id: null, target_name: null }, created_at: at });
    await localDbWrite(data);
    return [session.group_id, session.id];)";

// Clicks the document's row and times until the reader shows the whole body formatted (and when it
// first showed any of it), by the page's clock.
const char* kOpenDocument = R"(
    const [title] = arguments;
    let row;
    for (let i = 0; i < 400 && !row; i++) {
        row = [...document.querySelectorAll('[data-testid=document-row]')].find((r) => r.querySelector('.dl__rowtitle')?.textContent === title);
        if (!row) await new Promise((r) => setTimeout(r, 50));
    }
    if (!row) return { error: 'no row ' + title };
    // Where the time went: the reader's worker made, and its answers' arrivals.
    const trace = (globalThis.__benchTrace = { made: null, answers: [] });
    if (!globalThis.__benchWorker) {
        const Base = (globalThis.__benchWorker = Worker);
        globalThis.Worker = class extends Base {
            constructor(...a) {
                super(...a);
                globalThis.__benchTrace.made = performance.now();
                this.addEventListener('message', () => globalThis.__benchTrace.answers.push(performance.now()));
            }
        };
    }
    const t0 = performance.now();
    row.click();
    let first = null;
    // Bounded below the driver's own script limit.
    for (;;) {
        if (performance.now() - t0 > 90000) return { error: 'not shown in 90 s: ' + document.querySelector('.dr__text')?.getAttribute('data-state') };
        const text = document.querySelector('.dr__text');
        if (text && first === null && text.textContent.trim().length > 0) first = performance.now() - t0;
        if (text && text.getAttribute('data-state') !== 'rendering' && text.textContent.includes('End of the bench body.')) break;
        await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return { ms: performance.now() - t0, first, state: document.querySelector('.dr__text').getAttribute('data-state'),
             worker_made: trace.made === null ? null : trace.made - t0, answers: trace.answers.map((a) => a - t0) };)";

const char* kBackToList = R"(
    const back = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '‹ Documents');
    if (!back) return false;
    back.click();
    for (let i = 0; i < 400; i++) {
        if (document.querySelector('[data-testid=document-row]')) return true;
        await new Promise((r) => setTimeout(r, 50));
    }
    return false;)";

// markdown-it renders the same body into the page, in a block as wide as the reader's text, and the
// page lays it out and draws a frame.
const std::string kMarkdownItOpen = std::string(kBodyOf) + R"(
    const [bytes] = arguments;
    const body = bodyOf(bytes);
    const md = globalThis.markdownit('default', { linkify: true });
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:0;top:0;width:760px;height:100vh;overflow:auto;background:#fff;z-index:9999';
    document.body.appendChild(host);
    const t0 = performance.now();
    const html = md.render(body);
    const rendered = performance.now() - t0;
    host.innerHTML = html;
    void host.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const ms = performance.now() - t0;
    const tables = host.querySelectorAll('table').length;
    host.remove();
    return { ms, rendered, tables };)";

// A file input of the page's own, outside the program's screens, that the driver fills with the log.
const char* kAddLogInput = R"(
    document.getElementById('bench-log-input')?.remove();
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-log-input';
    input.style.cssText = 'position:fixed;left:0;top:0;z-index:9999';
    document.body.appendChild(input);
    return true;)";

// Reads the log the driver put in that input through the engine's own file read (not the program's
// page calls) and splits it into records of fields.
const char* kReadAndSplit = R"(
    const input = document.getElementById('bench-log-input');
    const picked = input?.files?.[0];
    if (!picked) return { error: 'the driver put no file in the input' };
    const t0 = performance.now();
    const text = await picked.text();
    let records = 0;
    for (const line of text.split('\n')) {
        const f = line.split('|');
        if (f.length > 2 && !Number.isNaN(Date.parse(f[1]))) records++;
    }
    return { ms: performance.now() - t0, records, bytes: picked.size };)";

// The review page was just navigated to: times from the navigation's start until the scrubber is
// there and until it holds every pin laid out.
const char* kReviewOpen = R"(
    const [markers] = arguments;
    let shown = null;
    for (const until = performance.now() + 90000; performance.now() < until; ) {
        if (shown === null && document.querySelector('[data-testid=scrubber]')) shown = performance.now();
        const pins = document.querySelectorAll('[data-testid=scrubber] .pins .pin');
        if (pins.length >= markers) {
            void pins[pins.length - 1].getBoundingClientRect().width;
            await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
            const all = performance.now();
            return { shown, all, pins: pins.length };
        }
        await new Promise((r) => requestAnimationFrame(r));
    }
    return { error: 'pins ' + document.querySelectorAll('[data-testid=scrubber] .pins .pin').length };)";

// The scrubber's reference: as many plain absolutely placed elements in a track of the same size.
const char* kPlainPins = R"(
    const [markers] = arguments;
    const track = document.createElement('div');
    track.style.cssText = 'position:fixed;left:0;bottom:0;width:1200px;height:32px;z-index:9999';
    document.body.appendChild(track);
    const t0 = performance.now();
    const frag = document.createDocumentFragment();
    for (let m = 0; m < markers; m++) {
        const s = document.createElement('span');
        s.title = 'Ability ' + m;
        s.style.cssText = `position:absolute;left:${(m * 100 / markers).toFixed(3)}%;top:0;width:2px;height:12px;background:#c84`;
        frag.appendChild(s);
    }
    track.appendChild(frag);
    void track.lastChild.getBoundingClientRect().width;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const ms = performance.now() - t0;
    track.remove();
    return { ms };)";

// Where a screen's local calls spend their time: every IndexedDB transaction the page opens from
// here on, from its opening until it completes, and its reads and writes. Read back by kStoreTrace.
const char* kTraceStore = R"(
    if (!globalThis.__benchStore) {
        const log = (globalThis.__benchStore = { t0: performance.now(), tx: [] });
        const open = IDBDatabase.prototype.transaction;
        IDBDatabase.prototype.transaction = function (...a) {
            const tx = open.apply(this, a);
            const e = { at: performance.now(), mode: a[1] ?? 'readonly', ms: null, ops: 0 };
            log.tx.push(e);
            const done = () => { if (e.ms === null) e.ms = performance.now() - e.at; };
            tx.addEventListener('complete', done);
            tx.addEventListener('abort', done);
            tx.addEventListener('error', done);
            return tx;
        };
        for (const name of ['stringify', 'parse']) {
            const f = JSON[name];
            log[name] = 0;
            JSON[name] = function (...a) { const t = performance.now(); try { return f.apply(this, a); } finally { log[name] += performance.now() - t; } };
        }
        for (const op of ['get', 'put', 'delete', 'getAllKeys']) {
            const f = IDBObjectStore.prototype[op];
            IDBObjectStore.prototype[op] = function (...a) { const last = log.tx.at(-1); if (last) last.ops++; return f.apply(this, a); };
        }
    }
    globalThis.__benchStore.t0 = performance.now();
    globalThis.__benchStore.tx = [];
    globalThis.__benchStore.stringify = globalThis.__benchStore.parse = 0;
    return true;)";

const char* kStoreTrace = R"(
    const log = globalThis.__benchStore;
    if (!log) return 'no trace';
    const tx = log.tx;
    const busy = tx.reduce((n, e) => n + (e.ms ?? 0), 0);
    const longest = tx.reduce((n, e) => Math.max(n, e.ms ?? 0), 0);
    return `${tx.length} IndexedDB transactions (${tx.filter((e) => e.mode === 'readwrite').length} writing), ` +
        `${tx.reduce((n, e) => n + e.ops, 0)} reads and writes, ${busy.toFixed(0)} ms open in all, longest ${longest.toFixed(0)} ms, ` +
        `over ${(performance.now() - log.t0).toFixed(0)} ms; JSON.stringify ${log.stringify.toFixed(0)} ms, JSON.parse ${log.parse.toFixed(0)} ms: ` +
        tx.map((e) => `${(e.at - log.t0).toFixed(0)}+${(e.ms ?? -1).toFixed(0)}${e.mode === 'readwrite' ? 'w' : 'r'}${e.ops}`).join(' ');)";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// An ACT network log as the ACT bench's synthetic night writes it: pulls of five minutes with
// two-minute breaks, mostly player actions and statuses, the bosses' casts and abilities among them.
std::string synthetic_log(std::size_t bytes) {
    const char* hash = "8e1d7c2a55f0b3e9";
    std::vector<std::string> players;
    for (int i = 0; i < 8; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", 0x10200000 + i);
        players.emplace_back(b);
    }
    const char* bosses[] = {"40010001", "40010002", "40010003"};
    std::string out;
    long long t = 1797361200000LL;  // 2026-12-15T19:00:00Z
    auto stamp = [](long long ms) {
        const std::time_t s = static_cast<std::time_t>((ms + 2 * 3600000LL) / 1000);
        std::tm tm{};
        gmtime_r(&s, &tm);
        char b[64];
        std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld0000+02:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
        return std::string(b);
    };
    auto push = [&](const std::string& line) { out += line + "\r\n"; };
    push("01|" + stamp(t) + "|4A7|Midnight Arena|" + hash);
    for (const auto& p : players) push("261|" + stamp(t) + "|Add|" + p + "|Name|Player " + p + "|Job|24|Level|100|WorldID|73|Type|1|" + hash);
    long n = 0;
    while (out.size() < bytes) {
        push("268|" + stamp(t) + "|" + players[0] + "|73|10|00|Player One|" + hash);
        t += 10000;
        push("260|" + stamp(t) + "|1|0|1|0|" + hash);
        const long long end = t + 300000;
        while (t < end && out.size() < bytes) {
            t += 37;
            ++n;
            const std::string& p = players[n % 8];
            const std::string b = bosses[n % 3];
            const std::string s = stamp(t);
            const long kind = n % 40;
            const std::string tail = "|750003|2A00|0|0|0|0|0|0|0|0|0|0|0|0|0|0|100|100|0|0|0|0|";
            if (kind == 0) push("20|" + s + "|" + b + "|Boss " + std::to_string(n % 3) + "|8F" + std::to_string(n % 50) + "|Cast " + std::to_string(n % 50) + "|" + p + "|Player|2.70|" + hash);
            else if (kind == 1) push("21|" + s + "|" + b + "|Boss " + std::to_string(n % 3) + "|8F" + std::to_string(n % 50) + "|Cast " + std::to_string(n % 50) + "|" + p + "|Player" + tail + hash);
            else if (kind < 22) push("21|" + s + "|" + p + "|Player|1D" + std::to_string(n % 90) + "|Skill " + std::to_string(n % 90) + "|" + b + "|Boss" + tail + hash);
            else if (kind < 30) push("26|" + s + "|" + std::to_string(n % 99) + "|Buff|15.00|" + p + "|Player|" + players[(n + 1) % 8] + "|Player|00|100|100|" + hash);
            else if (kind < 36) push("37|" + s + "|" + p + "|Player|00000000|100|100|10000|10000|0|0|0|0|0|0|" + hash);
            else if (kind < 39) push("24|" + s + "|" + p + "|Player|DoT|0|200|100|100|10000|10000|" + hash);
            else push("00|" + s + "|0039||chat line " + std::to_string(n) + "|" + hash);
        }
        push("33|" + stamp(t) + "|80037569|40000005|00|00|" + hash);
        push("260|" + stamp(t + 1000) + "|0|0|1|0|" + hash);
        t += 120000;
    }
    return out;
}

bool thrown(const json& r) { return !r.is_object() || r.contains("thrown") || r.contains("error"); }

}  // namespace

int main() {
    const bool short_run = lorvek::bench::short_mode();
    lorvek::bench::Verdict verdict;
    const std::vector<std::pair<std::string, int>> sizes =
        short_run ? std::vector<std::pair<std::string, int>>{{"100 KB", 4000}, {"1 MB", 8000}}
                  : std::vector<std::pair<std::string, int>>{{"100 KB", 100000}, {"1 MB", 1000000}};
    const int markers = short_run ? 200 : 2000;
    const int runs = short_run ? 1 : 3;
    const std::size_t log_bytes = short_run ? 200000 : 5000000;
    const auto doc_goal = [](const std::string& size) { return "own window: document open, " + size + " body, against markdown-it"; };
    const std::string kMbTime = "own window: document open, 1 MB body, time";
    const std::string kImport = "own window: ACT import, against reading and splitting the log";
    const std::string kReview = "own window: review scrubber with 2,000 markers, against plain elements";
    // LORVEK_PAGE_BENCH_SCREENS=review,import (say) runs only those of documents, review and import.
    const char* only = std::getenv("LORVEK_PAGE_BENCH_SCREENS");
    const auto wanted = [&](const char* screen) { return only == nullptr || *only == '\0' || std::strstr(only, screen) != nullptr; };

    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    // In the recordings folder, where the page's own read may reach it too.
    const fs::path log = fs::path(home.path()) / "Videos" / "lorvek" / "act" / "Network_30000_20261215.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::binary) << synthetic_log(log_bytes);
    // A short POV for the review, in the recordings folder the page may read from.
    const fs::path pov = fs::path(home.path()) / "Videos" / "lorvek" / "bench" / "pov.webm";
    fs::create_directories(pov.parent_path());
    lorvek::testing::run_capture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x204060:size=320x180:rate=25:duration=10 "
                                 "-c:v libvpx -b:v 200k -deadline realtime -cpu-used 8 -threads 1 '" + pov.string() + "'");
    const std::string markdown_it = lorvek::testing::read_file_or_empty(kMarkdownIt);
    if (markdown_it.empty()) {
        verdict.failed(doc_goal(sizes[0].first), std::string("markdown-it is not at ") + kMarkdownIt);
        return verdict.exit_status();
    }

    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    if (driver.run(kClick, json::array({"Continue locally"})) != true ||
        driver.run(kWaitForTextWithin, json::array({"[data-testid=dashboard-title]", "Local Static"})) != true) {
        verdict.failed(doc_goal(sizes[0].first), "local mode did not open");
        return verdict.exit_status();
    }
    json sz = json::array();
    for (const auto& [name, bytes] : sizes) sz.push_back(json::array({name, bytes}));
    const json seeded = driver.run(kSeed, json::array({sz, markers, pov.string()}));
    if (!seeded.is_array()) {
        verdict.failed(doc_goal(sizes[0].first), "seeding the local database: " + seeded.dump());
        return verdict.exit_status();
    }
    const std::string group = seeded[0].get<std::string>(), session = seeded[1].get<std::string>();
    const std::string origin = driver.run("return location.origin;").get<std::string>();

    // 1. Documents.
    driver.command("POST", "/url", {{"url", origin + "/static/local-static/documents"}});
    // The reference library, loaded into this page as a script of its own (its wrapper sets the global).
    driver.run(markdown_it + "\n;return typeof globalThis.markdownit;");
    for (const auto& [size, bytes] : sizes) {
        if (!wanted("documents")) break;
        std::vector<double> ours, firsts, refs, renders;
        std::string why;
        for (int i = 0; i < runs && why.empty(); ++i) {
            driver.run(kTraceStore);
            const json open = driver.run(kOpenDocument, json::array({"Bench " + size}));
            std::printf("  %s open %d, local store: %s\n", size.c_str(), i + 1, driver.run(kStoreTrace).dump().c_str());
            if (thrown(open)) why = "opening: " + open.dump();
            else if (open["state"] != "formatted") why = "the reader showed the body as " + open["state"].dump();
            else {
                ours.push_back(open["ms"].get<double>());
                std::printf("  %s open %d: whole %.0f ms, worker made at %s (null: one started before was taken), its answers at %s\n", size.c_str(), i + 1,
                            open["ms"].get<double>(), open["worker_made"].dump().c_str(), open["answers"].dump().c_str());
                firsts.push_back(open["first"].is_number() ? open["first"].get<double>() : open["ms"].get<double>());
            }
            if (why.empty() && driver.run(kBackToList) != true) why = "the list did not come back";
            const json ref = driver.run(kMarkdownItOpen, json::array({bytes}));
            if (why.empty() && (thrown(ref) || ref["tables"].get<int>() == 0)) why = "markdown-it: " + ref.dump();
            else if (why.empty()) {
                refs.push_back(ref["ms"].get<double>());
                renders.push_back(ref["rendered"].get<double>());
            }
        }
        if (!why.empty()) {
            verdict.failed(doc_goal(size), why);
            if (size == "1 MB") verdict.failed(kMbTime, why);
            continue;
        }
        const double o = median(ours), r = median(refs);
        std::printf("document %s in the own window (medians of %d, ms): whole %.0f, first text %.0f; markdown-it into the page %.0f "
                    "(its rendering alone %.0f)\n",
                    size.c_str(), runs, o, median(firsts), r, median(renders));
        verdict.goal(doc_goal(size), o, r, "ms", "ratio <= 2", o <= 2 * r);
        if (size == "1 MB") verdict.goal(kMbTime, o, r, "ms", "figure <= 1000 ms", o <= 1000);
    }

    // 2. Review with its markers: a real navigation, then the page's clock from its start.
    if (wanted("review")) {
        std::vector<double> scrub, whole, refs;
        std::string why;
        for (int i = 0; i < runs && why.empty(); ++i) {
            driver.command("POST", "/url", {{"url", origin + "/static/" + group + "/session/" + session}});
            driver.run(kTraceStore);
            const json r = driver.run(kReviewOpen, json::array({markers}));
            std::printf("  review %d, local store after the load: %s\n", i + 1, driver.run(kStoreTrace).dump().c_str());
            if (thrown(r)) { why = r.dump(); break; }
            scrub.push_back(r["all"].get<double>() - r["shown"].get<double>());
            whole.push_back(r["all"].get<double>());
            const json p = driver.run(std::string("try {") + kPlainPins + "} catch (e) { return { error: String(e) + ' ' + e.stack }; }", json::array({markers}));
            if (thrown(p)) { why = "plain elements: " + p.dump(); break; }
            refs.push_back(p["ms"].get<double>());
        }
        if (!why.empty()) verdict.failed(kReview, why);
        else {
            const double s = median(scrub), r = median(refs);
            std::printf("review with %d markers in the own window (medians of %d, ms): from the navigation to every pin %.0f, "
                        "from the scrubber to every pin %.0f; plain elements %.0f\n",
                        markers, runs, median(whole), s, r);
            verdict.goal(kReview, s, r, "ms", "ratio <= 2", s <= 2 * r);
        }
    }

    // 3. ACT import through the session's dialog, once (a second import of the same file is known).
    if (wanted("import")) {
        std::string why;
        if (!wanted("review")) driver.command("POST", "/url", {{"url", origin + "/static/" + group + "/session/" + session}});
        json ref;
        if (driver.run(kAddLogInput) != true) why = "the reference's file input was not added";
        else {
            const json el = driver.command("POST", "/element", {{"using", "css selector"}, {"value", "#bench-log-input"}});
            const std::string id = el.is_object() && !el.empty() ? el.begin()->get<std::string>() : std::string();
            if (id.empty()) why = "the reference's file input was not found: " + el.dump();
            else {
                driver.command("POST", "/element/" + id + "/value", {{"text", log.string()}});
                std::vector<double> reads;
                for (int i = 0; i < runs && why.empty(); ++i) {
                    ref = driver.run(kReadAndSplit);
                    if (thrown(ref) || ref["records"].get<int>() == 0) why = "reading the log: " + ref.dump();
                    else reads.push_back(ref["ms"].get<double>());
                }
                if (why.empty()) ref["ms"] = median(reads);
            }
            driver.run("document.getElementById('bench-log-input')?.remove(); return true;");
        }
        if (why.empty() && (driver.run(kClick, json::array({"+ ACT log"})) != true ||
                            driver.run(kWaitForTextWithin, json::array({"[data-testid=act-import-dialog]", "Pull in a raid night"})) != true ||
                            driver.run(kClickElement, json::array({"[data-testid=act-import-file]"})) != true))
            why = "the import dialog did not open";
        if (why.empty()) {
            lorvek::testing::pick_in_file_chooser("Import ACT log", log.string());
            if (driver.run(kWaitForTextWithin, json::array({"[data-testid=act-import-file]", log.filename().string()})) != true)
                why = "the chooser did not pick the log";
        }
        json imported;
        if (why.empty()) {
            driver.run(kTraceStore);
            imported = driver.run(R"(
                const b = [...document.querySelectorAll('[data-testid=act-import-dialog] button')].find((e) => e.textContent.trim() === 'Import log');
                if (!b) return { error: 'no Import log button' };
                const t0 = performance.now();
                b.click();
                for (;;) {
                    if (performance.now() - t0 > 100000) return { error: 'no result in 100 s' };
                    const t = document.querySelector('[data-testid=act-import-success]')?.textContent.trim();
                    if (t) return { ms: performance.now() - t0, text: t };
                    const e = document.querySelector('[data-testid=act-import-dialog] [role=alert]')?.textContent.trim();
                    if (e) return { error: e };
                    await new Promise((r) => setTimeout(r, 10));
                })");
            std::printf("  ACT import, local store: %s\n", driver.run(kStoreTrace).dump().c_str());
            if (thrown(imported) || imported["text"].get<std::string>().rfind("Imported ", 0) != 0) why = "the import: " + imported.dump();
        }
        if (!why.empty()) verdict.failed(kImport, why);
        else {
            const double o = imported["ms"].get<double>(), r = ref["ms"].get<double>();
            std::printf("ACT import of %.1f MB in the own window: %.0f ms (%s); reading it through a file input and splitting it in the page "
                        "%.0f ms (median of %d, %d records)\n",
                        static_cast<double>(log_bytes) / 1e6, o, imported["text"].get<std::string>().c_str(), r, runs, ref["records"].get<int>());
            verdict.goal(kImport, o, r, "ms", "ratio <= 2", o <= 2 * r);
        }
    }
    return verdict.exit_status();
}
