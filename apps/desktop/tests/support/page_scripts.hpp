// Scripts the whole-program tests run in the page through WebDriver's async execute. Each waits,
// bounded (300 × 50 ms, inside the driver's script limit), for what it looks for.
#pragma once

namespace lorvek::testing::page {

// Clicks the enabled button whose text or aria-label is arguments[0], inside the element matched by
// arguments[1] when given. Answers whether it found one.
inline constexpr const char* kClick = R"(
    const [text, scope] = arguments;
    for (let i = 0; i < 300; i++) {
        const root = scope ? document.querySelector(scope) : document;
        const b = root && [...root.querySelectorAll('button')].find((e) => (e.textContent.trim() === text || e.getAttribute('aria-label') === text) && !e.disabled);
        if (b) { b.click(); return true; }
        await new Promise((r) => setTimeout(r, 50));
    }
    return false;)";

// Waits for an element matched by arguments[0] whose trimmed text is arguments[1]. Answers true, or
// the texts it saw.
inline constexpr const char* kWaitForExactText = R"(
    const [selector, text] = arguments;
    for (let i = 0; i < 300; i++) {
        const found = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
        if (found) return true;
        await new Promise((r) => setTimeout(r, 50));
    }
    return [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());)";

// As kWaitForExactText, for an element whose text contains arguments[1].
inline constexpr const char* kWaitForTextWithin = R"(
    const [selector, text] = arguments;
    for (let i = 0; i < 300; i++) {
        const found = [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
        if (found) return true;
        await new Promise((r) => setTimeout(r, 50));
    }
    return [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());)";

}  // namespace lorvek::testing::page
