// The accelerator text form shared by the settings file, the web interface and the shortcut facility.
#include "platform/global_shortcuts.hpp"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <vector>

#include "core/ascii.hpp"

namespace lorvek::platform {
namespace {

using core::ascii::iequals;
using core::ascii::istarts_with;

// One spelling of a key. Several rows may share a key, since the table is read both ways:
// main_key() looks up by name, key_name() by key.
struct NamedKey {
    std::string_view name;
    Key key;
};

// Canonical names first: key_name() takes the first entry of a key.
constexpr std::array kNamedKeys = {
    NamedKey{"Backquote", Key::Backquote},
    NamedKey{"Backslash", Key::Backslash},
    NamedKey{"BracketLeft", Key::BracketLeft},
    NamedKey{"BracketRight", Key::BracketRight},
    NamedKey{"Pause", Key::Pause},
    NamedKey{"Comma", Key::Comma},
    NamedKey{"Equal", Key::Equal},
    NamedKey{"Minus", Key::Minus},
    NamedKey{"Period", Key::Period},
    NamedKey{"Quote", Key::Quote},
    NamedKey{"Semicolon", Key::Semicolon},
    NamedKey{"Slash", Key::Slash},
    NamedKey{"Backspace", Key::Backspace},
    NamedKey{"Enter", Key::Enter},
    NamedKey{"Space", Key::Space},
    NamedKey{"Tab", Key::Tab},
    NamedKey{"Delete", Key::Delete},
    NamedKey{"End", Key::End},
    NamedKey{"Home", Key::Home},
    NamedKey{"Insert", Key::Insert},
    NamedKey{"PageDown", Key::PageDown},
    NamedKey{"PageUp", Key::PageUp},
    NamedKey{"PrintScreen", Key::PrintScreen},
    NamedKey{"ScrollLock", Key::ScrollLock},
    NamedKey{"ArrowDown", Key::ArrowDown},
    NamedKey{"ArrowLeft", Key::ArrowLeft},
    NamedKey{"ArrowRight", Key::ArrowRight},
    NamedKey{"ArrowUp", Key::ArrowUp},
    NamedKey{"NumLock", Key::NumLock},
    NamedKey{"NumpadAdd", Key::NumpadAdd},
    NamedKey{"NumpadDecimal", Key::NumpadDecimal},
    NamedKey{"NumpadDivide", Key::NumpadDivide},
    NamedKey{"NumpadEnter", Key::NumpadEnter},
    NamedKey{"NumpadEqual", Key::NumpadEqual},
    NamedKey{"NumpadMultiply", Key::NumpadMultiply},
    NamedKey{"NumpadSubtract", Key::NumpadSubtract},
    NamedKey{"Escape", Key::Escape},
    NamedKey{"AudioVolumeDown", Key::AudioVolumeDown},
    NamedKey{"AudioVolumeUp", Key::AudioVolumeUp},
    NamedKey{"AudioVolumeMute", Key::AudioVolumeMute},
    NamedKey{"MediaPlayPause", Key::MediaPlayPause},
    NamedKey{"MediaStop", Key::MediaStop},
    NamedKey{"MediaTrackNext", Key::MediaTrackNext},
    NamedKey{"MediaTrackPrevious", Key::MediaTrackPrevious},
    // Common spellings people type by hand into settings.json.
    NamedKey{"Esc", Key::Escape},
    NamedKey{"Return", Key::Enter},
    NamedKey{"Up", Key::ArrowUp},
    NamedKey{"Down", Key::ArrowDown},
    NamedKey{"Left", Key::ArrowLeft},
    NamedKey{"Right", Key::ArrowRight},
    NamedKey{"Del", Key::Delete},
    NamedKey{"Ins", Key::Insert},
    NamedKey{"PrtSc", Key::PrintScreen},
    NamedKey{"Grave", Key::Backquote},
};

struct NamedModifier {
    std::string_view name;
    std::uint8_t bit;
};

// Names are compared without regard to case, and several map to one bit. "cmdorctrl" means Ctrl
// while plain "cmd" means Super, so the two are not interchangeable.
constexpr std::array kModifiers = {
    NamedModifier{"ctrl", kModCtrl},    NamedModifier{"control", kModCtrl},
    NamedModifier{"cmdorctrl", kModCtrl}, NamedModifier{"commandorcontrol", kModCtrl},
    NamedModifier{"alt", kModAlt},      NamedModifier{"option", kModAlt},
    NamedModifier{"shift", kModShift},  NamedModifier{"super", kModSuper},
    NamedModifier{"meta", kModSuper},   NamedModifier{"cmd", kModSuper},
    NamedModifier{"command", kModSuper},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's characters, so it lives only as long as they do. A token
// of blanks alone comes back empty, which parse_accelerator() refuses.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal number 1..max written with digits only.
std::optional<int> small_number(std::string_view s, int max) {
    // Two digits at most keeps n at 99 or below, so the sum cannot overflow however long the input
    // is.
    if (s.empty() || s.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > max) return std::nullopt;
    return n;
}

// The whole token must match a name. No value means "not a modifier", which parse_accelerator()
// uses to choose between its two error texts.
std::optional<std::uint8_t> modifier_bit(std::string_view token) {
    for (const auto& m : kModifiers)
        if (iequals(token, m.name)) return m.bit;
    return std::nullopt;
}

// Tries the forms from the most regular to the least: single letters and digits, the browser
// names, numpad digits, function keys, then the table. "KeyA" calls this function again with "A",
// and that call ends at once because the token is then one character long.
std::optional<Key> main_key(std::string_view token) {
    if (token.size() == 1) {
        char c = core::ascii::to_lower(token[0]);
        // Letters are stored as upper-case ASCII, so "k" and "K" both give 'A' + 10 = 75, the code
        // of 'K'.
        if (c >= 'a' && c <= 'z') return static_cast<Key>('A' + (c - 'a'));
        if (c >= '0' && c <= '9') return static_cast<Key>(c);
    }
    // "KeyA" and "Digit1", as browsers name them.
    if (token.size() == 4 && istarts_with(token, "key")) return main_key(token.substr(3));
    if (token.size() == 6 && istarts_with(token, "digit")) {
        char c = token[5];
        if (c >= '0' && c <= '9') return static_cast<Key>(c);
    }
    // "Numpad7" gives 0x100 + 7 = 0x107. Longer names such as "NumpadAdd" fail the length test and
    // are found in the table below.
    if (token.size() == 7 && istarts_with(token, "numpad")) {
        char c = token[6];
        if (c >= '0' && c <= '9') return static_cast<Key>(static_cast<int>(Key::Numpad0) + (c - '0'));
    }
    if (token.size() >= 2 && core::ascii::to_lower(token[0]) == 'f') {
        // A leading zero is refused, so "F05" is not another spelling of F5. "F5" gives 0x110 + 5
        // - 1 = 0x114; "F25" is above the limit, falls through to the table and is not found
        // there.
        if (token[1] != '0') {
            if (auto n = small_number(token.substr(1), 24); n && *n >= 1)
                return static_cast<Key>(static_cast<int>(Key::F1) + *n - 1);
        }
    }
    for (const auto& k : kNamedKeys)
        if (iequals(token, k.name)) return k.key;
    return std::nullopt;
}

// Used when the tokens are known but stand in the wrong places: a main key before the last
// position, or a modifier in it.
std::string invalid_format(std::string_view text) {
    return fmt::format(
        "Invalid hotkey format: \"{}\", a hotkey should have the modifiers first and only one main key, "
        "for example: \"Shift + Alt + K\"",
        text);
}

std::string unknown_key(std::string_view token) {
    return fmt::format("\"{}\" is not recognised as a valid key for a hotkey", token);
}

}  // namespace

// The reverse of main_key(): each name it builds parses back to the same key. Letters, digits,
// numpad digits and function keys are computed from their ranges, the rest come from the table,
// where Escape gives "Escape" and not the later "Esc".
std::string key_name(Key key) {
    auto v = static_cast<int>(key);
    if ((v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9')) return std::string(1, static_cast<char>(v));
    int np = static_cast<int>(Key::Numpad0);
    if (v >= np && v <= np + 9) return fmt::format("Numpad{}", v - np);
    int f1 = static_cast<int>(Key::F1);
    // The upper bound is exclusive: 0x127, the last code accepted, gives 0x127 - 0x110 + 1 = 24.
    if (v >= f1 && v < f1 + 24) return fmt::format("F{}", v - f1 + 1);
    for (const auto& k : kNamedKeys)
        if (k.key == key) return std::string(k.name);
    return {};
}

// The order is fixed, whatever order the user typed: "shift+ctrl+f5" parsed and written again is
// "Ctrl+Shift+F5". Equal shortcuts therefore have equal texts.
std::string Shortcut::text() const {
    std::string out;
    if (modifiers & kModCtrl) out += "Ctrl+";
    if (modifiers & kModAlt) out += "Alt+";
    if (modifiers & kModShift) out += "Shift+";
    if (modifiers & kModSuper) out += "Super+";
    out += key_name(key);
    return out;
}

// Splits at every "+", refuses empty tokens, then requires a modifier in each position but the
// last and a main key in the last. A main key alone, such as "F5", is accepted with no modifiers.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        // Without a further plus the count is npos, which takes the rest of the text. After a
        // trailing plus, as in "Ctrl+", start equals the text's length, which substr allows, and
        // the token is empty. At least one token is always added, so tokens.back() below is valid.
        tokens.push_back(trim_blanks(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (auto token : tokens)
        if (token.empty()) return std::unexpected(fmt::format("Found empty token while parsing hotkey: {}", text));

    Shortcut shortcut;
    // Written as i + 1 < size to leave out the last token; with a single token the loop does not
    // run.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (auto bit = modifier_bit(tokens[i])) {
            // Bits are combined with OR, so a repeated modifier changes nothing: "Ctrl+Control+K"
            // equals "Ctrl+K".
            shortcut.modifiers |= *bit;
            continue;
        }
        // "K+Ctrl" is told about the order of the tokens, "Foo+K" about the unknown name "Foo".
        if (main_key(tokens[i])) return std::unexpected(invalid_format(text));
        return std::unexpected(unknown_key(tokens[i]));
    }
    auto last = tokens.back();
    if (auto key = main_key(last)) {
        shortcut.key = *key;
        return shortcut;
    }
    // The text ends on a modifier, as in "Ctrl+Shift", so the main key is absent.
    if (modifier_bit(last)) return std::unexpected(invalid_format(text));
    return std::unexpected(unknown_key(last));
}

}  // namespace lorvek::platform
