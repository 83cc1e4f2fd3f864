// Scripts the whole-program tests run in the page through WebDriver's async execute, and the few
// helpers around them. Each waiting script polls every 50 ms for what it looks for, for at most 30 s
// by the page's own clock (well inside the driver's 110 s script limit, so a miss comes back as an
// answer rather than a driver error), and answers true once it finds it, or what it saw instead.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "support/waits.hpp"
#include "support/webdriver.hpp"

namespace lorvek::testing::page {

// The shared bound, as a prologue each waiting script starts with: `more()` is true until it runs out.
#define LORVEK_PAGE_WAIT_PROLOGUE \
    "const until = performance.now() + 30000; const more = () => performance.now() < until; " \
    "const tick = () => new Promise((r) => setTimeout(r, 50));"

// Clicks the enabled button whose text or aria-label is arguments[0], inside the element matched by
// arguments[1] when given. Answers true, or the buttons it saw there (a disabled one marked so).
inline constexpr const char* kClick = LORVEK_PAGE_WAIT_PROLOGUE R"(
    const [text, scope] = arguments;
    const buttons = () => {
        const root = scope ? document.querySelector(scope) : document;
        return root ? [...root.querySelectorAll('button')] : [];
    };
    do {
        const b = buttons().find((e) => (e.textContent.trim() === text || e.getAttribute('aria-label') === text) && !e.disabled);
        if (b) { b.click(); return true; }
        await tick();
    } while (more());
    return buttons().map((e) => e.textContent.trim() + (e.disabled ? ' (disabled)' : ''));)";

// Waits for an element matched by arguments[0] whose trimmed text is arguments[1]. Answers true, or
// the texts it saw.
inline constexpr const char* kWaitForExactText = LORVEK_PAGE_WAIT_PROLOGUE R"(
    const [selector, text] = arguments;
    do {
        if ([...document.querySelectorAll(selector)].some((e) => e.textContent.trim() === text)) return true;
        await tick();
    } while (more());
    return [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());)";

// As kWaitForExactText, for an element whose text contains arguments[1].
inline constexpr const char* kWaitForTextWithin = LORVEK_PAGE_WAIT_PROLOGUE R"(
    const [selector, text] = arguments;
    do {
        if ([...document.querySelectorAll(selector)].some((e) => e.textContent.includes(text))) return true;
        await tick();
    } while (more());
    return [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());)";

// Waits until nothing matches arguments[0]. Answers true, or false while something still does.
inline constexpr const char* kWaitGone = LORVEK_PAGE_WAIT_PROLOGUE R"(
    do {
        if (!document.querySelector(arguments[0])) return true;
        await tick();
    } while (more());
    return false;)";

// Waits until the page has its bridge. Answers typeof window.__lorvek: "object" once it is there.
inline constexpr const char* kWaitForBridge = LORVEK_PAGE_WAIT_PROLOGUE R"(
    while (!window.__lorvek && more()) await tick();
    return typeof window.__lorvek;)";

// Keeps the text of every toast shown from now on: a toast can time out before a wait starts.
inline constexpr const char* kWatchToasts = R"(
    window.__lvToasts = [];
    const note = () => {
        const t = document.querySelector('[data-testid=toast-stack]')?.textContent;
        if (t && t !== window.__lvToasts[window.__lvToasts.length - 1]) window.__lvToasts.push(t);
    };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
    return null;)";

// Waits for a toast holding arguments[0], shown now or (after kWatchToasts) earlier. Answers true,
// or every toast text it saw.
inline constexpr const char* kWaitForToast = LORVEK_PAGE_WAIT_PROLOGUE R"(
    const seen = () => (window.__lvToasts ?? []).join(' | ') + ' | ' + (document.querySelector('[data-testid=toast-stack]')?.textContent ?? '');
    do {
        if (seen().includes(arguments[0])) return true;
        await tick();
    } while (more());
    return seen();)";

// Presses the pointer on the review scrubber's track at a fraction (arguments[0]) of its width;
// answers the stage's playhead.
inline constexpr const char* kScrubberSeek = R"(
    const [fraction] = arguments;
    const track = document.querySelector('[data-testid=scrubber-track]');
    const b = track.getBoundingClientRect();
    const o = { bubbles: true, pointerId: 1, clientX: b.left + b.width * fraction, clientY: b.top + b.height / 2 };
    track.dispatchEvent(new PointerEvent('pointerdown', o));
    track.dispatchEvent(new PointerEvent('pointerup', o));
    return Number(document.querySelector('[data-testid=review-stage]').dataset.playhead);)";

// Clicks the element matched by arguments[0], when there is one; answers whether there was.
inline constexpr const char* kClickElement = R"(
    const el = document.querySelector(arguments[0]);
    if (!el) return false;
    el.click();
    return true;)";

// A command's outcome and how long it took, from the page's send to its answer.
inline constexpr const char* kTimedCall = R"(
    const [cmd, args] = arguments;
    const t0 = performance.now();
    try {
        const value = await window.__lorvek.invoke(cmd, args);
        return { value, ms: performance.now() - t0 };
    } catch (e) {
        return { rejected: String(e && e.message || e), ms: performance.now() - t0 };
    })";

// A prologue for scripts that read or change local mode's database in IndexedDB. localDbRead()
// waits for the database local mode writes (the store may not exist yet) and answers its data, or
// null after the bound; localDbWrite(data) replaces it by a single text of the earlier layout, which
// the page moves into its pages the next time it loads (navigate or reload after it). Each opens and
// closes its own connection, so the page's own upgrades are never held up.
//
// The stored layout: a stamp "<store>:<generation>" names a manifest, which names the head text
// (the small tables) and the pages of every list table.
inline constexpr const char* kLocalDatabase = R"(
    const localDbOpen = () => new Promise((ok, fail) => {
        const req = indexedDB.open('lorvek.localRaid');
        req.onerror = () => fail(req.error);
        req.onsuccess = () => ok(req.result);
    });
    const localDbGet = (db, key) => new Promise((ok, fail) => {
        const get = db.transaction('kv', 'readonly').objectStore('kv').get(key);
        get.onsuccess = () => ok(get.result ?? null);
        get.onerror = () => fail(get.error);
    });
    const localDbLoad = async (db) => {
        const prefix = 'lorvek.localRaid.db.v2/';
        const stamp = await localDbGet(db, prefix + 'stamp');
        if (typeof stamp !== 'string') {
            const text = await localDbGet(db, 'lorvek.localRaid.db.v1');
            return typeof text === 'string' ? JSON.parse(text) : null;
        }
        const [storeId, gen] = stamp.split(':');
        const manifest = JSON.parse(await localDbGet(db, `${prefix}m.${storeId}.${gen}`));
        const head = JSON.parse(await localDbGet(db, `${prefix}h.${storeId}.${manifest.head}`));
        const out = {};
        for (const key of manifest.order) {
            const pages = manifest.tables[key];
            if (!pages) { out[key] = head[key]; continue; }
            const parts = await Promise.all(pages.map(([id, g]) => localDbGet(db, `${prefix}p.${storeId}.${id}.${g}`)));
            out[key] = parts.flatMap((p) => JSON.parse(p));
        }
        return out;
    };
    const localDbRead = async () => {
        const until = performance.now() + 30000;
        do {
            const db = await localDbOpen();
            try {
                const data = db.objectStoreNames.contains('kv') ? await localDbLoad(db) : null;
                if (data) return data;
            } finally {
                db.close();
            }
            await new Promise((r) => setTimeout(r, 50));
        } while (performance.now() < until);
        return null;
    };
    const localDbWrite = async (data) => {
        const db = await localDbOpen();
        await new Promise((ok, fail) => {
            const tx = db.transaction('kv', 'readwrite');
            const store = tx.objectStore('kv');
            const keys = store.getAllKeys();
            keys.onsuccess = () => {
                for (const key of keys.result) if (typeof key === 'string' && key.startsWith('lorvek.localRaid.db.v2/')) store.delete(key);
                store.put(JSON.stringify(data), 'lorvek.localRaid.db.v1');
            };
            tx.oncomplete = () => ok();
            tx.onerror = () => fail(tx.error);
        });
        db.close();
    };
)";

#undef LORVEK_PAGE_WAIT_PROLOGUE

// Runs a waiting script up to `runs` times, for a wait that can outlast one bound on a loaded machine.
inline bool wait_page(WebDriverSession& driver, const char* script, const nlohmann::json& args, int runs = 3) {
    for (int i = 0; i < runs; ++i)
        if (driver.run(script, args) == true) return true;
    return false;
}

// Calls a back-end command through the page's bridge and answers its reply.
inline nlohmann::json invoke(WebDriverSession& driver, const std::string& command,
                             const nlohmann::json& args = nlohmann::json::object()) {
    return driver.run("return await window.__lorvek.invoke(arguments[0], arguments[1]);", nlohmann::json::array({command, args}));
}

// Stores the recording defaults the page starts its recordings with (read when it next loads them).
inline void set_recording_defaults(WebDriverSession& driver, const nlohmann::json& defaults) {
    driver.run("localStorage.setItem('lorvek:recording-defaults', JSON.stringify(arguments[0])); return null;",
               nlohmann::json::array({defaults}));
}

// Reloads the page and waits (bounded, 30 s) until the new document has its bridge; a call that
// straddles the unload fails, and is asked again.
inline bool reload(WebDriverSession& driver) {
    driver.run("window.__lvBeforeReload = true; setTimeout(() => location.reload(), 0); return null;");
    return wait_for(
        [&] {
            try {
                return driver.run("return window.__lvBeforeReload === true ? 'old' : typeof window.__lorvek;") == "object";
            } catch (const std::exception&) {
                return false;  // the document went away during the call
            }
        },
        std::chrono::seconds(30));
}

}  // namespace lorvek::testing::page
