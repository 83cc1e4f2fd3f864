/*
 * Decodes one line of JSON text into a Frame, and holds small text helpers for trimming, colours,
 * counts and details. parse_frame_line trims the line and runs the JSON library's event parser
 * over it, with a TrackingIterator publishing the read position and a Decoder receiving the
 * events. The Decoder keeps a stack of open containers: for a value, next_target names the place
 * it belongs to, the handler stores it there, and value_done moves the enclosing container on. The
 * first failure is kept with its line and column and stops the parse.
 */
#include "frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lorvek::overlay {
namespace {

// ---- UTF-8 helpers -------------------------------------------------------------------------------

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* out) {
    // Bytes are read as unsigned, since a plain char may be negative and would break the
    // comparisons below. The caller must pass an `i` inside `s`; `*out` is written only when the
    // result is not 0.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    std::size_t n;
    char32_t cp;
    // The smallest code point that needs n bytes. Anything below it is an overlong form, such as
    // C0 80 for zero, and is refused at the end.
    char32_t min;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // inside `s`.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return n;
}

// ---- error wording -------------------------------------------------------------------------------

std::string float_text(double v) {
    // Keeps a whole float recognisable as one in error texts: 1.0 formatted as "1" becomes "1.0".
    // The "n" in the search set leaves "nan" and "inf" untouched.
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The position in this list is cast straight to an Anchor by set_enum, so the order must follow
// that enum.
const char* const kAnchorNames[] = {"top-left", "top-right", "bottom-left", "bottom-right"};
const char* const kAnchorExpected = "expected one of `top-left`, `top-right`, `bottom-left`, `bottom-right`";
const char* const kCountMismatch = "data did not match any variant of untagged enum Count";

// ---- the decoder ---------------------------------------------------------------------------------

enum class Slot {
    // A slot decides both which JSON values a place accepts and which C++ type its untyped pointer
    // is cast back to.
    U32, F64, Text, OptText, AnchorV, KindV, OptCount, OptHud, OptNight, Alerts, Toasts,
    FrameRec, AlertRec, ToastRec, Skip, Unit
};

enum class Rec { Frame, Hud, Night, Alert, Toast };

struct FieldDef {
    const char* name;
    Slot slot;
};

// In these tables a field's position matters twice: it is the index handed to member_of, and it is
// the place of the value when a record is written as an array. Reordering entries therefore
// changes which arrays are accepted.
constexpr FieldDef kFrameFields[] = {{"v", Slot::U32},          {"anchor", Slot::AnchorV},
                                     {"offset", Slot::F64},     {"scale", Slot::F64},
                                     {"monitor", Slot::OptText}, {"hud", Slot::OptHud},
                                     {"night", Slot::OptNight}, {"alerts", Slot::Alerts},
                                     {"toasts", Slot::Toasts}};
constexpr FieldDef kHudFields[] = {{"dot", Slot::OptText},         {"state", Slot::Text},
                                   {"state_color", Slot::OptText}, {"elapsed", Slot::Text},
                                   {"presence", Slot::OptText}};
constexpr FieldDef kNightFields[] = {{"tag", Slot::OptText}, {"title", Slot::Text}};
constexpr FieldDef kAlertFields[] = {{"id", Slot::Text},          {"bar", Slot::OptText},
                                     {"title", Slot::Text},       {"title_color", Slot::OptText},
                                     {"detail", Slot::OptText},   {"detail_color", Slot::OptText}};
constexpr FieldDef kToastFields[] = {{"id", Slot::Text},           {"kind", Slot::KindV},
                                     {"born", Slot::F64},          {"dies", Slot::F64},
                                     {"tick", Slot::OptText},      {"title", Slot::Text},
                                     {"title_color", Slot::OptText}, {"count", Slot::OptCount},
                                     {"time", Slot::OptText},      {"time_color", Slot::OptText},
                                     {"detail", Slot::OptText},    {"detail_color", Slot::OptText},
                                     {"index", Slot::OptText}};

std::span<const FieldDef> fields_of(Rec r) {
    switch (r) {
        case Rec::Frame: return kFrameFields;
        case Rec::Hud: return kHudFields;
        case Rec::Night: return kNightFields;
        case Rec::Alert: return kAlertFields;
        case Rec::Toast: return kToastFields;
    }
    return {};
}

// Each list must match the field table of the same record entry by entry, for example "anchor" and
// &f.anchor both at index 1. The pointer loses its type here, so a mismatch would make the decoder
// write through the wrong type. `i` must be below the table's size.
void* member_of(Rec r, void* obj, std::size_t i) {
    switch (r) {
        case Rec::Frame: {
            auto& f = *static_cast<Frame*>(obj);
            void* m[] = {&f.v, &f.anchor, &f.offset, &f.scale, &f.monitor, &f.hud, &f.night, &f.alerts, &f.toasts};
            return m[i];
        }
        case Rec::Hud: {
            auto& h = *static_cast<Hud*>(obj);
            void* m[] = {&h.dot, &h.state, &h.state_color, &h.elapsed, &h.presence};
            return m[i];
        }
        case Rec::Night: {
            auto& n = *static_cast<Night*>(obj);
            void* m[] = {&n.tag, &n.title};
            return m[i];
        }
        case Rec::Alert: {
            auto& a = *static_cast<Alert*>(obj);
            void* m[] = {&a.id, &a.bar, &a.title, &a.title_color, &a.detail, &a.detail_color};
            return m[i];
        }
        case Rec::Toast: {
            auto& t = *static_cast<Toast*>(obj);
            void* m[] = {&t.id,   &t.kind,       &t.born,   &t.dies,   &t.tick,         &t.title, &t.title_color,
                         &t.count, &t.time,      &t.time_color, &t.detail, &t.detail_color, &t.index};
            return m[i];
        }
    }
    return nullptr;
}

const char* expected_of(Slot s) {
    switch (s) {
        case Slot::U32: return "u32";
        case Slot::F64: return "f64";
        case Slot::Text: case Slot::OptText: return "a string";
        case Slot::AnchorV: case Slot::KindV: return "variant identifier";
        case Slot::Alerts: case Slot::Toasts: return "a sequence";
        case Slot::OptHud: return "struct Hud";
        case Slot::OptNight: return "struct Night";
        case Slot::FrameRec: return "struct Frame";
        case Slot::AlertRec: return "struct Alert";
        case Slot::ToastRec: return "struct Toast";
        case Slot::Unit: return "unit";
        default: return "a value";
    }
}

void set_count(void* slot, double v) {
    auto& c = *static_cast<std::optional<Count>*>(slot);
    c.reset();
    c.emplace(std::in_place_type<double>, v);
}

// Where the next value goes. For optional slots `ptr` points at the optional itself, for AlertRec
// and ToastRec at the vector to append to, and for Skip and Unit it is null.
struct Target {
    Slot slot;
    void* ptr;
};

// One open container on the decoder's stack. `type` decides which of the other members are in use;
// `keys` holds the keys seen so far in an object, for the duplicate check.
struct Ctx {
    enum Type { Record, List, Skip, EnumObj } type;
    bool is_object = true;
    Rec rec = Rec::Frame;
    Slot element = Slot::Skip;  // List: element slot; EnumObj: which enum
    void* obj = nullptr;
    std::size_t pos = 0;
    int pending = -1;     // Record object: field index after its key, -2 for an unknown key
    int enum_state = 0;   // EnumObj: 0 expect key, 1 expect null, 2 expect end
    std::vector<std::string> keys;
};

// The 128th nested container is still accepted and the 129th refused; containers inside ignored
// values count too.
constexpr std::size_t kDepthLimit = 128;

class Decoder {
public:
    using json = nlohmann::json;

    // Both pointers are borrowed: the text and the cursor variable must outlive the decoder. The
    // cursor is moved by the iterator and only read here.
    Decoder(const char* begin, const char* const* cursor) : begin_(begin), cursor_(cursor) {}

    Frame frame;
    std::string error;
    bool root_done = false;

    bool null() { return scalar_null(); }
    bool boolean(bool v) { return scalar_other(fmt::format("boolean `{}`", v ? "true" : "false")); }
    // The library reports integers with a minus sign here and the others through number_unsigned,
    // so `number` gets the value in one of its two integer arguments and 0 in the other.
    bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v), v, false, 0); }
    bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v), 0, true, v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return number_f(v); }
    bool string(json::string_t& s) { return scalar_string(s); }
    bool binary(json::binary_t&) { return fail("invalid type: byte array"); }
    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(json::string_t& k);
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex);

private:
    const char* begin_;
    const char* const* cursor_;
    std::vector<Ctx> stack_;
    std::size_t depth_ = 0;
    // Left set when a number is refused, which tells `fail` to place the error on the number and
    // not on the byte after it.
    bool in_number_ = false;

    std::string position_suffix(std::size_t consumed) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < consumed; ++i) {
            if (begin_[i] == '\n') { ++line; column = 0; }
            else ++column;
        }
        return fmt::format(" at line {} column {}", line, column);
    }

    bool fail(const std::string& text) {
        // Only the first error is kept, and the result is false in either case, so a handler can
        // return it directly to stop the parser. For `{"v":-1}` the reader has taken 8 bytes when
        // -1 is refused; stepping back over the brace gives column 7.
        if (error.empty()) {
            std::size_t consumed = static_cast<std::size_t>(*cursor_ - begin_);
            // The reader looks one byte past a number; the error belongs to the number's last byte.
            if (in_number_ && consumed > 0 && !std::strchr("0123456789.eE+-", begin_[consumed - 1])) --consumed;
            error = text + position_suffix(consumed);
        }
        return false;
    }

    bool type_error(const std::string& got, Slot s) {
        return fail(fmt::format("invalid type: {}, expected {}", got, expected_of(s)));
    }

    Target next_target();
    bool misplaced(const Target& t);
    void value_done();
    bool number(double as_float, std::int64_t i, bool is_unsigned, std::uint64_t u);
    bool number_f(double v);
    bool scalar_null();
    bool scalar_other(const std::string& got);
    bool scalar_string(std::string& s);
    bool start(bool object);
    bool end();
    bool set_enum(Slot which, void* ptr, const std::string& name);
    bool push_record(Rec r, void* obj, bool object) {
        Ctx c{Ctx::Record};
        c.is_object = object;
        c.rec = r;
        c.obj = obj;
        stack_.push_back(std::move(c));
        return true;
    }
};

Target Decoder::next_target() {
    // With nothing open, the value is the root and must be a frame.
    if (stack_.empty()) return {Slot::FrameRec, &frame};
    Ctx& c = stack_.back();
    switch (c.type) {
        case Ctx::Record: {
            auto f = fields_of(c.rec);
            if (c.is_object) {
                // A negative `pending` here means the key was unknown, so its value is read and
                // dropped.
                if (c.pending < 0) return {Slot::Skip, nullptr};
                return {f[static_cast<std::size_t>(c.pending)].slot,
                        member_of(c.rec, c.obj, static_cast<std::size_t>(c.pending))};
            }
            if (c.pos >= f.size()) return {Slot::Unit, nullptr};  // extra value, refused by the caller
            return {f[c.pos].slot, member_of(c.rec, c.obj, c.pos)};
        }
        case Ctx::List: return {c.element, c.obj};
        case Ctx::Skip: return {Slot::Skip, nullptr};
        // The enum's value was already set from the key; all that may follow is null, which
        // scalar_null checks before anything else.
        case Ctx::EnumObj: return {Slot::Unit, nullptr};
    }
    return {Slot::Skip, nullptr};
}

// Must run once after each complete value, scalar or container, with the value's parent on top of
// the stack. It frees the object field or advances the array position; lists and skipped
// containers have nothing to advance.
void Decoder::value_done() {
    if (stack_.empty()) {
        root_done = true;
        return;
    }
    Ctx& c = stack_.back();
    if (c.type == Ctx::Record) {
        if (c.is_object) c.pending = -1;
        else ++c.pos;
    } else if (c.type == Ctx::EnumObj) {
        c.enum_state = 2;
    }
}

// Refuses a value that has no place: an extra value in a record written as an array.
bool Decoder::misplaced(const Target& t) {
    // Unit also stands for the payload of an enum object, which is why the container type is
    // checked. A Night has two fields, so a third array element arrives at `pos` 2 and reports
    // "invalid length 3".
    if (t.slot != Slot::Unit || stack_.empty() || stack_.back().type != Ctx::Record) return false;
    fail(fmt::format("invalid length {}, expected fewer elements in array", stack_.back().pos + 1));
    return true;
}

bool Decoder::number(double as_float, std::int64_t i, bool is_unsigned, std::uint64_t u) {
    in_number_ = true;
    Target t = next_target();
    if (misplaced(t)) return false;
    std::string got = is_unsigned ? fmt::format("integer `{}`", u) : fmt::format("integer `{}`", i);
    switch (t.slot) {
        case Slot::U32:
            // Refuses negative numbers and those above 4294967295 before the cast, which would
            // otherwise wrap them silently.
            if (!is_unsigned || u > std::numeric_limits<std::uint32_t>::max())
                return fail(fmt::format("invalid value: {}, expected u32", got));
            *static_cast<std::uint32_t*>(t.ptr) = static_cast<std::uint32_t>(u);
            break;
        // Whole numbers are welcome where a float is expected: `2` is stored as 2.0.
        case Slot::F64: *static_cast<double*>(t.ptr) = as_float; break;
        case Slot::OptCount: set_count(t.ptr, as_float); break;
        case Slot::Skip: break;
        default: return type_error(got, t.slot);
    }
    in_number_ = false;
    value_done();
    return true;
}

bool Decoder::number_f(double v) {
    in_number_ = true;
    Target t = next_target();
    if (misplaced(t)) return false;
    // There is no U32 case, so `1.0` for such a field is a type error even though its value is
    // whole.
    switch (t.slot) {
        case Slot::F64: *static_cast<double*>(t.ptr) = v; break;
        case Slot::OptCount: set_count(t.ptr, v); break;
        case Slot::Skip: break;
        default: return type_error(fmt::format("floating point `{}`", float_text(v)), t.slot);
    }
    in_number_ = false;
    value_done();
    return true;
}

bool Decoder::scalar_null() {
    Target t = next_target();
    if (t.slot == Slot::Unit && !stack_.empty() && stack_.back().type == Ctx::EnumObj) {
        // Null is valid only straight after the variant's key; value_done then moves the state
        // from 1 to 2.
        if (stack_.back().enum_state != 1) return fail("expected an object with one key naming the variant");
        value_done();
        return true;
    }
    if (misplaced(t)) return false;
    // Null clears an optional field. Plain texts, numbers, enums, lists and list elements refuse
    // it as a type error.
    switch (t.slot) {
        case Slot::OptText: static_cast<std::optional<std::string>*>(t.ptr)->reset(); break;
        case Slot::OptCount: static_cast<std::optional<Count>*>(t.ptr)->reset(); break;
        case Slot::OptHud: static_cast<std::optional<Hud>*>(t.ptr)->reset(); break;
        case Slot::OptNight: static_cast<std::optional<Night>*>(t.ptr)->reset(); break;
        case Slot::Skip: break;
        default: return type_error("null", t.slot);
    }
    value_done();
    return true;
}

bool Decoder::scalar_other(const std::string& got) {
    Target t = next_target();
    if (misplaced(t)) return false;
    if (t.slot == Slot::Skip) {
        value_done();
        return true;
    }
    if (t.slot == Slot::OptCount) return fail(kCountMismatch);
    return type_error(got, t.slot);
}

// Serves both spellings of an enum, the string "top-left" and the object {"top-left": null}. An
// unknown anchor is an error, while an unknown toast kind is accepted as Other.
bool Decoder::set_enum(Slot which, void* ptr, const std::string& name) {
    if (which == Slot::AnchorV) {
        for (std::size_t i = 0; i < std::size(kAnchorNames); ++i) {
            if (name == kAnchorNames[i]) {
                *static_cast<Anchor*>(ptr) = static_cast<Anchor>(i);
                return true;
            }
        }
        return fail(fmt::format("unknown variant `{}`, {}", name, kAnchorExpected));
    }
    ToastKind k = ToastKind::Other;
    if (name == "marker") k = ToastKind::Marker;
    else if (name == "caller") k = ToastKind::Caller;
    else if (name == "same") k = ToastKind::Same;
    *static_cast<ToastKind*>(ptr) = k;
    return true;
}

// `s` belongs to the parser, which lets a handler move from it, so texts are taken over without a
// copy.
bool Decoder::scalar_string(std::string& s) {
    Target t = next_target();
    if (misplaced(t)) return false;
    switch (t.slot) {
        case Slot::Text: *static_cast<std::string*>(t.ptr) = std::move(s); break;
        case Slot::OptText: *static_cast<std::optional<std::string>*>(t.ptr) = std::move(s); break;
        case Slot::OptCount: static_cast<std::optional<Count>*>(t.ptr)->emplace(std::in_place_type<std::string>, std::move(s)); break;
        case Slot::AnchorV: case Slot::KindV:
            if (!set_enum(t.slot, t.ptr, s)) return false;
            break;
        case Slot::Skip: break;
        default: {
            // Dumping the text as JSON quotes and escapes it for the message.
            std::string shown = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return type_error("string " + shown, t.slot);
        }
    }
    value_done();
    return true;
}

bool Decoder::start(bool object) {
    // The depth is not lowered again on failure, because returning false ends the whole parse.
    if (++depth_ > kDepthLimit) return fail("recursion limit exceeded");
    Target t = next_target();
    if (t.slot == Slot::Unit && !stack_.empty() && stack_.back().type == Ctx::EnumObj)
        return type_error(object ? "map" : "sequence", Slot::Unit);
    if (misplaced(t)) return false;
    const char* got = object ? "map" : "sequence";
    switch (t.slot) {
        case Slot::FrameRec: return push_record(Rec::Frame, t.ptr, object);
        case Slot::OptHud: {
            auto& h = *static_cast<std::optional<Hud>*>(t.ptr);
            // Builds a fresh value first, so that the record on the stack has an object to fill.
            // The pointer stays valid because the optional is not touched again until the record
            // is closed.
            h.emplace();
            return push_record(Rec::Hud, &*h, object);
        }
        case Slot::OptNight: {
            auto& n = *static_cast<std::optional<Night>*>(t.ptr);
            n.emplace();
            return push_record(Rec::Night, &*n, object);
        }
        case Slot::AlertRec: {
            // Appending may move earlier elements, but their records have left the stack by then,
            // as the next element starts only after the previous one has ended.
            auto& v = *static_cast<std::vector<Alert>*>(t.ptr);
            return push_record(Rec::Alert, &v.emplace_back(), object);
        }
        case Slot::ToastRec: {
            auto& v = *static_cast<std::vector<Toast>*>(t.ptr);
            return push_record(Rec::Toast, &v.emplace_back(), object);
        }
        case Slot::Alerts: case Slot::Toasts: {
            if (object) return type_error(got, t.slot);
            auto* list = t.ptr;
            if (t.slot == Slot::Alerts) static_cast<std::vector<Alert>*>(list)->clear();
            else static_cast<std::vector<Toast>*>(list)->clear();
            Ctx c{Ctx::List};
            c.is_object = false;
            c.element = t.slot == Slot::Alerts ? Slot::AlertRec : Slot::ToastRec;
            // The list passes its vector on as the target of its elements; the element itself is
            // created in `start` when its container opens.
            c.obj = list;
            stack_.push_back(std::move(c));
            return true;
        }
        case Slot::AnchorV: case Slot::KindV: {
            // An enum may be an object with one key but not an array.
            if (!object) return type_error(got, t.slot);
            Ctx c{Ctx::EnumObj};
            c.element = t.slot;
            c.obj = t.ptr;
            stack_.push_back(std::move(c));
            return true;
        }
        case Slot::OptCount: return fail(kCountMismatch);
        // A skipped container is still pushed, so its nested values find a Skip target and its end
        // has something to pop.
        case Slot::Skip: {
            Ctx c{Ctx::Skip};
            c.is_object = object;
            stack_.push_back(std::move(c));
            return true;
        }
        default: return type_error(got, t.slot);
    }
}

bool Decoder::key(json::string_t& k) {
    Ctx& c = stack_.back();
    // The check also covers unknown keys and keys inside skipped objects. It runs before the enum
    // check, so a repeated variant name is reported as a duplicate field.
    for (const auto& seen : c.keys)
        if (seen == k) return fail(fmt::format("duplicate field `{}`", k));
    if (c.type == Ctx::EnumObj) {
        if (c.enum_state != 0) return fail("expected an object with one key naming the variant");
        c.enum_state = 1;
        c.keys.push_back(k);
        return set_enum(c.element, c.obj, k);
    }
    c.keys.push_back(k);
    if (c.type == Ctx::Record) {
        // Stays at -2 when no name matches, which makes next_target skip the value.
        c.pending = -2;
        auto f = fields_of(c.rec);
        for (std::size_t i = 0; i < f.size(); ++i)
            if (k == f[i].name) c.pending = static_cast<int>(i);
    }
    return true;
}

bool Decoder::end() {
    --depth_;
    Ctx& c = stack_.back();
    // State 2 is reached only after a key and its null, so an empty object is refused here.
    if (c.type == Ctx::EnumObj && c.enum_state != 2)
        return fail("expected an object with one key naming the variant");
    // Pop first: value_done has to act on the parent, for which this whole container was one
    // value. After the root is popped the stack is empty and `root_done` is set.
    stack_.pop_back();
    value_done();
    return true;
}

bool Decoder::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error.empty()) return false;
    std::string what = ex.what();
    // Drop the library's "[json.exception.…] parse error at line …, column …: " lead; our own
    // position suffix follows.
    if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    // Errors of other kinds, such as a number too large for a double, lack this second lead and
    // keep their text.
    if (what.starts_with("parse error")) {
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    }
    // The root was already complete, so whatever the parser stumbled on comes after it.
    if (root_done) what = "trailing characters";
    // The smaller of the two positions keeps position_suffix within the bytes that were really
    // read.
    error = what + position_suffix(std::min(position, static_cast<std::size_t>(*cursor_ - begin_)));
    return false;
}

// An iterator over the line's bytes that publishes how far the JSON reader has read, for the position
// in error texts.
struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Shared by all copies of the iterator; null for the end iterator, which publishes nothing.
    const char** cursor = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        ++p;
        // Moves forward only, so advancing an older copy cannot pull the published position back.
        if (cursor && p > *cursor) *cursor = p;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& o) const { return p == o.p; }
};

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        std::size_t n = utf8_sequence(text, start, &cp);
        // An invalid byte ends the trimming and stays in the text. `n` is tested first because
        // `cp` is not set when it is 0.
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        char32_t cp;
        std::size_t n = utf8_sequence(text, k, &cp);
        // The sequence must end exactly at `end`. For a space followed by a stray 0x80, the step
        // back lands on the space, whose length 1 falls short, so both bytes stay.
        if (n == 0 || k + n != end || !is_white_space(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t n = utf8_sequence(bytes, i, &cp);
        if (n == 0) {
            // Inserts U+FFFD and moves on by a single byte, so the next valid character is not
            // lost. A cut-off E2 80 yields two replacements, and the result can be longer than the
            // input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

LineResult parse_frame_line(std::string_view line) {
    // Error columns count from the first byte after trimming, not from the start of the given
    // line.
    std::string_view text = trim_unicode_space(line);
    if (text.empty()) return Blank{};
    // The JSON library would skip a byte-order mark; a frame line may not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return FrameError{"expected value at line 1 column 1"};

    const char* cursor = text.data();
    Decoder decoder(text.data(), &cursor);
    TrackingIterator first{text.data(), &cursor};
    TrackingIterator last{text.data() + text.size(), nullptr};
    // Returns false when a handler refuses an event or the text is not valid JSON; it also refuses
    // text after the root value.
    bool ok = nlohmann::json::sax_parse(first, last, &decoder);
    if (!ok || !decoder.error.empty()) {
        return FrameError{decoder.error.empty() ? std::string("unreadable frame") : decoder.error};
    }
    // Checked after decoding, so a frame of another version that also fails to decode reports the
    // decoding error instead.
    if (decoder.frame.v != kFrameVersion)
        return FrameError{fmt::format("render model v{} (this helper draws v{})", decoder.frame.v, kFrameVersion)};
    // Without the move a member would be copied, along with its lists and texts.
    return std::move(decoder.frame);
}

Color parse_color(const std::optional<std::string>& text, Color fallback) {
    // Only the form "#" plus six hex digits in either case is read; a missing, shorter or
    // otherwise malformed text gives the fallback whole, never a partly read colour.
    if (!text || text->size() != 7 || (*text)[0] != '#') return fallback;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = hex((*text)[static_cast<std::size_t>(i) + 1]);
        if (v[i] < 0) return fallback;
    }
    // Two digits make one channel from 0 to 1: "#FF8000" gives 255/255 = 1, 128/255 = about 0.5,
    // and 0.
    return Color{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

std::string count_text(const Count& count) {
    // A count sent as text is shown as it is, without the multiplication sign.
    if (const auto* s = std::get_if<std::string>(&count)) return *s;
    double v = std::get<double>(count);
    std::int64_t n = 0;
    // Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
    // before the cast. Other values round half away from zero: 2.5 shows as 3.
    if (std::isnan(v)) n = 0;
    else if (v >= 9223372036854775807.0) n = std::numeric_limits<std::int64_t>::max();
    else if (v <= -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
    else n = static_cast<std::int64_t>(std::round(v));
    return fmt::format("\u00D7{}", n);
}

bool has_detail(const Toast& toast) {
    // A detail of nothing but white space counts as absent.
    return toast.detail && !trim_unicode_space(*toast.detail).empty();
}

}  // namespace lorvek::overlay
