/*
 * Runs ffmpeg, ffprobe and other tools as child processes under a time limit and turns the outcome
 * into a value or an error text. The argument builders are separate from the runs, and both cuts
 * share one list. The cuts differ in where ffmpeg writes: cut_last_seconds goes through a
 * temporary file and a rename, cut_last_seconds_into writes to the output itself.
 */
#include "commands/tools/media_tools.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "app/tools.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::tools {

namespace fs = std::filesystem;
using core::unicode::lossy_utf8;
using core::unicode::trim_white_space;

// A signal is reported ahead of any code. The cast keeps the bit pattern of a negative code:
// -1073741819 reads "exit code: 0xc0000005".
std::string exit_code_text(const core::ExitStatus& status) {
    if (status.signal) return fmt::format("killed by signal {}", *status.signal);
    if (!status.code) return "exit code: unknown";
    if (*status.code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(*status.code));
    return fmt::format("exit code: {}", *status.code);
}

// When the absolute path can't be had, the path as given still gets the prefix. With /tmp as the
// working directory, "-a.mp4" becomes "file:/tmp/-a.mp4".
std::string media_path_arg(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(path), ec);
    return "file:" + (ec ? path : abs.string());
}

// "csv=p=0" leaves out the section name, so the output is the bare number that
// probe_duration_seconds parses.
std::vector<std::string> probe_duration_args(const std::string& path) {
    return {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", media_path_arg(path)};
}

// -sseof counts back from the end of the input and must stand before its -i: 15 gives "-15". "-map
// 0" takes the streams of the input instead of one per kind, and "-f mp4" is needed when the
// output name has no extension to tell the format, as with a descriptor path.
std::vector<std::string> cut_last_seconds_args(const std::string& input, std::uint32_t seconds,
                                               const std::string& output) {
    return {"-nostdin", "-v", "error", "-y", "-sseof", fmt::format("-{}", seconds == 0 ? 1 : seconds), "-i",
            media_path_arg(input), "-map", "0", "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
            media_path_arg(output)};
}

std::optional<double> probe_duration_seconds(const std::string& path, std::chrono::milliseconds bound) {
    auto out = app::tools::hidden_command(app::tools::resolve_tool_path("ffprobe"), false)
                   .args(probe_duration_args(path))
                   .output(bound);
    if (!out || out->timed_out) return std::nullopt;
    std::string text = trim_white_space(lossy_utf8(out->stdout_text));
    std::string_view digits = text;
    // std::from_chars takes no leading plus, so one is removed here; a second sign is refused, and
    // "+12.5" gives 12.5 while "+-3" gives none.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole text: "12.5x" and "N/A" give none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // std::from_chars also accepts "inf" and "nan", which are no duration.
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

namespace {

// Joins the first `count` lines into one for an error message: "a\r\nb\nc" with a count of 2 gives
// "a | b". Blank lines count too.
std::string first_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() < count) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? " | " : "") + lines[i];
    return joined;
}

// Same directory as the target, so the later rename stays on one file system. The process id keeps
// processes apart and the atomic counter keeps threads apart: the first name for clip.mp4 in
// process 42 is ".clip.mp4.cut-42-0.mp4".
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    if (ec) abs = target;
    return abs.parent_path() / fmt::format(".{}.cut-{}-{}.mp4", abs.filename().string(), core::io::process_id(), counter++);
}

}  // namespace

std::expected<void, std::string> cut_last_seconds(const std::string& input, std::uint32_t seconds,
                                                  const std::string& output) {
    fs::path temp = temporary_beside(output);
    auto out = app::tools::ffmpeg_command().args(cut_last_seconds_args(input, seconds, temp.string())).output(kCopyBound);
    if (!out) return std::unexpected(fmt::format("could not run ffmpeg: {}", out.error()));
    std::error_code ec;
    // A zero exit status isn't enough; the file must also exist and hold data. file_size returns
    // the largest value on error, which passes "> 0", hence the check of ec after it.
    bool made = out->status.success() && fs::is_regular_file(temp, ec) && fs::file_size(temp, ec) > 0 && !ec;
    if (made) {
        fs::rename(temp, output, ec);
        if (!ec) return {};
        fs::remove(temp, ec);
        return std::unexpected(fmt::format("could not move the cut into place at {}: {}", output, ec.message()));
    }
    fs::remove(temp, ec);
    return std::unexpected(fmt::format("ffmpeg exited {}: {}", exit_code_text(out->status),
                                       first_lines(lossy_utf8(out->stderr_text), 3)));
}

// Success is judged by the exit status alone, and a failed run can leave part of a file in
// `output`, which stays for the caller to remove.
std::expected<void, std::string> cut_last_seconds_into(const std::string& input, std::uint32_t seconds,
                                                       const std::string& output) {
    // At normal priority: the clip is the user's answer waiting, not background work, and the page's
    // finishes and exports run at below-normal beside it.
    auto out = app::tools::hidden_command(app::tools::resolve_tool_path("ffmpeg"), false)
                   .args(cut_last_seconds_args(input, seconds, output))
                   .output(kCopyBound);
    if (!out) return std::unexpected(fmt::format("could not run ffmpeg: {}", out.error()));
    if (out->status.success()) return {};
    return std::unexpected(fmt::format("ffmpeg exited {}: {}", exit_code_text(out->status),
                                       first_lines(lossy_utf8(out->stderr_text), 3)));
}

std::expected<std::string, std::string> run_tool_capture_output(const std::string& program,
                                                                const std::vector<std::string>& args) {
    // The region picker waits on the user, but not for ever.
    auto out = app::tools::hidden_command(program, false).args(args).output(std::chrono::minutes(10));
    if (!out) return std::unexpected(fmt::format("Failed to run {}: {}", program, out.error()));
    if (out->status.success()) return lossy_utf8(out->stdout_text);
    // The reason comes from standard error, then from standard output for tools that complain
    // there, and last from the exit status.
    std::string why = trim_white_space(lossy_utf8(out->stderr_text));
    if (why.empty()) why = trim_white_space(lossy_utf8(out->stdout_text));
    if (!why.empty()) return std::unexpected(fmt::format("{} failed: {}", program, why));
    return std::unexpected(fmt::format("{} exited with status {}", program, exit_code_text(out->status)));
}

}  // namespace lorvek::commands::tools
