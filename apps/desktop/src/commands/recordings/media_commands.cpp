/*
 * Reads the geometry text that slurp prints and runs two commands that wait for a child process.
 * The region parser works left to right: digits up to the 'x', digits up to the first sign, then
 * two signed offsets, the second read from what the first left over. Both commands hand the
 * blocking child to a page job and turn an exception from it into an error text. The duration
 * command must pass the path rule before ffprobe starts; the region command hides the main window
 * first and brings it back before it looks at the outcome.
 */
#include "commands/recordings/media_commands.hpp"

#include <fmt/format.h>

#include "app/tools.hpp"
#include "app/windows.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "core/page_jobs.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace {

// The whole of `s` must be decimal digits after one optional '+'; empty text, a lone "+" or any
// other character gives nothing.
std::optional<std::uint32_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit `v` cannot wrap however long the text is:
        // "4294967295" passes, "4294967296" is refused at its last digit.
        if (v > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Takes one offset off the front and returns the rest with it, so calls can be chained: "+-10+20"
// gives -10 and "+20". A text without a leading sign is refused.
std::optional<std::pair<std::int32_t, std::string_view>> parse_signed_offset(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    // Must come before the single-sign case: "+-10" also starts with '+', and that branch would
    // then meet '-' where it needs a digit.
    if (text.starts_with("+-")) {
        negative = true;
        text.remove_prefix(2);
    } else if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    } else {
        return std::nullopt;
    }
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        v = v * 10 + (text[n] - '0');
        // The limit is on the digits before the sign is applied, so -2147483647 is the lowest
        // value accepted.
        if (v > 2147483647) return std::nullopt;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return std::pair{static_cast<std::int32_t>(negative ? -v : v), text.substr(n)};
}

// For "800x600+-10+20" the width is 800, the rest is "600+-10+20" with its first sign at index 3,
// the height is 600, and the offsets come out as -10 and 20.
std::optional<Region> parse_region_geometry(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto width = parse_unsigned(text.substr(0, x));
    if (!width) return std::nullopt;
    const std::string_view rest = text.substr(x + 1);
    const auto sign = rest.find_first_of("+-");
    if (sign == std::string_view::npos) return std::nullopt;
    const std::string_view height_text = rest.substr(0, sign);
    if (height_text.empty() || height_text.front() == '+') return std::nullopt;
    auto height = parse_unsigned(height_text);
    if (!height) return std::nullopt;
    auto ox = parse_signed_offset(rest.substr(sign));
    if (!ox) return std::nullopt;
    auto oy = parse_signed_offset(ox->second);
    // Text left after the second offset refuses the whole geometry, so "800x600+1+2 " with a
    // trailing space does not parse.
    if (!oy || !oy->second.empty()) return std::nullopt;
    return Region{*width, *height, ox->first, oy->first};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<std::optional<double>, std::string>> probe_media_duration(ipc::App& app, std::string file_path) {
    using Result = std::expected<std::optional<double>, std::string>;
    // The path rule first: a file outside it is not even looked at, and a FIFO or device (on which
    // ffprobe would wait for ever) is no regular file.
    auto input = open_checked_input(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
    // The two layers differ: the outer error is a refusal that goes to the caller as text, while
    // an empty inner value is an answer without a duration.
    if (!input) co_return Result(std::unexpected(input.error()));
    if (!*input) co_return Result(std::nullopt);  // no file there: no duration
    // ffprobe reads the file that was checked, through this process's descriptor.
    const std::string target = (*input)->tool_path;
    // A named job and a plain variable: GCC 12 destroys a by-value capture twice when the lambda is
    // a temporary inside the co_await expression.
    auto job = [&target] { return Result(tools::probe_duration_seconds(target)); };
    // `job` refers to `target`, whose path depends on the opened `input`; both stay in this
    // coroutine's frame until the awaited job is done, so neither may be moved into a narrower
    // scope.
    try {
        co_return co_await core::runtime::run_page_job(core::runtime::quick_jobs, job, core::runtime::page_work_pool());
    } catch (const std::exception& e) {
        co_return Result(std::unexpected(fmt::format("could not probe the file: {}", e.what())));
    }
}

core::runtime::Task<std::expected<std::string, std::string>> pick_recording_region(ipc::App& app) {
    using Result = std::expected<std::string, std::string>;
    // Looked up before the window is hidden, so a missing tool is reported with the window still
    // in view.
    if (!app::tools::find_exe_on_path("slurp")) co_return Result(std::unexpected(std::string(kSlurpMissing)));
    const std::string main = "main";
    (void)app::hide_window(app, main);
    // Failures and exceptions are stored here instead of returned at once, because an early return
    // would leave the main window hidden.
    Result picked;
    try {
        picked = co_await core::runtime::run_page_job(core::runtime::quick_jobs, []() -> Result {
            // The literal '+' before each offset is why a negative one arrives as "+-10", the form
            // the parser accepts.
            auto out = tools::run_tool_capture_output("slurp", {"-f", "%wx%h+%x+%y"});
            if (!out) return std::unexpected(out.error());
            std::string text = core::unicode::trim_white_space(*out);
            if (text.empty()) return std::unexpected(std::string(kNoRegion));
            return text;
        });
    } catch (const std::exception& e) {
        picked = std::unexpected(std::string(e.what()));
    }
    (void)app::show_window(app, main);
    (void)app::focus_window(app, main);
    if (!picked) co_return picked;
    // The parse is only a check; the caller receives slurp's own trimmed text, not the numbers.
    if (!parse_region_geometry(*picked))
        co_return Result(std::unexpected(fmt::format("slurp returned a region that could not be read: {}", *picked)));
    co_return picked;
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::record
