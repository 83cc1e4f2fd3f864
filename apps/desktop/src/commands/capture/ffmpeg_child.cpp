#include "commands/capture/ffmpeg_child.hpp"

#include "core/file_io.hpp"

#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <tuple>

#include "app/tools.hpp"
#include "commands/capture/ffmpeg_output.hpp"
#include "core/descriptors.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::capture {

namespace fs = std::filesystem;

namespace {

constexpr auto kVersionCheckLimit = std::chrono::seconds(10);
constexpr auto kFfmpegExitLimit = std::chrono::seconds(10);

}  // namespace

std::string out_of_descriptors() {
    return fmt::format(fmt::runtime(core::descriptors::kOutOfDescriptors),
                       core::descriptors::open_count().value_or(core::descriptors::limit()), core::descriptors::limit());
}

namespace {

// The file that last answered -version, as it was then. Starting ffmpeg once more to ask costs a
// loaded machine seconds (it maps many libraries) before every start; the same file answers the same.
struct CheckedFfmpeg {
    std::mutex mutex;
    std::optional<std::tuple<fs::path, std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>> last;
};
CheckedFfmpeg& checked_ffmpeg() {
    static CheckedFfmpeg c;
    return c;
}

std::optional<std::tuple<fs::path, std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>> identity_of(const fs::path& ffmpeg) {
    // A bare name is the file spawning finds on PATH.
    const auto file = ffmpeg.has_parent_path() ? std::optional<fs::path>(ffmpeg) : app::tools::find_exe_on_path(ffmpeg.string());
    if (!file) return std::nullopt;
    auto info = core::io::info(*file);
    if (!info || info->kind != core::io::Kind::regular) return std::nullopt;
    return std::tuple{*file, info->device, info->inode, info->size,
                      static_cast<std::int64_t>(info->modified.time_since_epoch().count())};
}

}  // namespace

std::optional<std::string> check_ffmpeg(const fs::path& ffmpeg) {
    const auto identity = identity_of(ffmpeg);
    if (identity) {
        std::lock_guard lock(checked_ffmpeg().mutex);
        if (checked_ffmpeg().last == identity) return std::nullopt;
    }
    auto out = app::tools::hidden_command(ffmpeg, false).arg("-version").output(
        std::chrono::duration_cast<std::chrono::milliseconds>(kVersionCheckLimit));
    std::string error;
    if (!out && core::descriptors::is_exhaustion_text(out.error())) return out_of_descriptors();
    if (!out) error = out.error();
    else if (out->timed_out) error = "it did not answer -version within 10 s";
    else {
        std::lock_guard lock(checked_ffmpeg().mutex);
        checked_ffmpeg().last = identity;
        return std::nullopt;
    }
    if (ffmpeg.is_absolute()) return fmt::format(fmt::runtime(kBundledFfmpegFailed), ffmpeg.string(), error);
    return std::string(kFfmpegNotFound);
}

void check_ffmpeg_later() {
    boost::asio::post(core::runtime::blocking_pool(), [] { (void)check_ffmpeg(app::tools::resolve_tool_path("ffmpeg")); });
}

SpawnedFfmpeg::~SpawnedFfmpeg() {
    for (auto* t : {&writer, &stderr_reader})
        if (*t && (*t)->joinable()) (*t)->detach();
}

std::expected<SpawnedFfmpeg, std::string> spawn_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                                       bool below_normal, bool frame_pipe, const fs::path& capture_path,
                                                       const tools::NoticeSinks& sinks, const std::vector<audio::EncoderPid>& encoders) {
    for (const auto& encoder : encoders) audio::expect_encoder(encoder, audio::kEncoderPending);
    auto command = app::tools::hidden_command(ffmpeg, below_normal)
                       .args(args)
                       .std_in(core::Stdio::pipe)
                       .std_out(core::Stdio::pipe)
                       .std_err(core::Stdio::pipe);
    if (frame_pipe) {
        // Each raw frame becomes a packet of several MiB. Kept on the heap and reused, instead of
        // fresh pages mapped (and zeroed by the kernel) for every frame, they cost a good part less.
        command.env("MALLOC_MMAP_THRESHOLD_", "268435456").env("MALLOC_TRIM_THRESHOLD_", "268435456");
    }
    auto child = command.spawn();
    if (!child) return std::unexpected(child.error());
    // The audio feeds serve this ffmpeg and nothing else.
    for (const auto& encoder : encoders) audio::expect_encoder(encoder, child->pid());
    SpawnedFfmpeg s(std::move(*child));
    if (s.child.stdout_pipe())
        s.writer.emplace(write_capture_output, s.child.stdout_pipe().release(), capture_path, sinks.notices);
    if (s.child.stderr_pipe()) s.stderr_reader.emplace(read_ffmpeg_stderr, s.child.stderr_pipe().release(), sinks.notices);
    return s;
}

void undo_attempt(SpawnedFfmpeg& s, const fs::path& capture_path) {
    s.child.close_stdin();
    if (s.writer && s.writer->joinable()) s.writer->join();
    if (s.stderr_reader && s.stderr_reader->joinable()) s.stderr_reader->join();
    // The name itself goes (a link planted there included), never what a swapped folder leads to.
    (void)core::io::remove_file_no_links(capture_path);
}

std::optional<double> first_input_start(const std::deque<std::string>& lines) {
    constexpr std::string_view kStart = ", start: ";
    for (const auto& line : lines) {
        if (!line.starts_with("Duration:")) continue;
        const auto at = line.find(kStart);
        if (at == std::string::npos) return std::nullopt;
        const char* first = line.data() + at + kStart.size();
        double seconds = 0;
        auto [end, ec] = std::from_chars(first, line.data() + line.size(), seconds);
        if (ec != std::errc() || end == first) return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::expected<void, std::string> wait_for_ffmpeg_exit(core::Child child, bool* killed) {
    // Woken by ffmpeg's end itself, so the stop answers as soon as the file is complete.
    auto ended = child.wait_for_checked(kFfmpegExitLimit);
    if (!ended) return std::unexpected("Failed to wait on ffmpeg: " + ended.error());
    if (!*ended) {
        if (killed) *killed = true;
        child.kill();
        child.wait();
    }
    return {};
}

}  // namespace lorvek::commands::capture
