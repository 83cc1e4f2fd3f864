/*
 * Turns a recording into a smaller H.264 and AAC MP4 for upload, or hands the input back when it
 * is already small enough. The coroutine at the end queues one blocking job, which opens the
 * checked input, measures it with ffprobe and decides whether an encode is needed. If so, ffmpeg
 * writes to a pending file, with a hardware encoder first where one was found and libx264 last,
 * and the finished file is moved into an "uploads" folder beside the input. The helpers before the
 * job work out settings, bit rates, paths and argument lists; the recording state and path grants
 * come from the app and are shared with other commands.
 */
#include "commands/media/transcode.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <system_error>

#include "app/tools.hpp"
#include "commands/media/export.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/page_jobs.hpp"
#include "core/pending_output.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::media {

namespace fs = std::filesystem;
using core::json::Value;

// Values out of range are pulled to the nearest bound, not refused: a crf of 10 becomes 18 and a
// height of 4320 becomes 2160. An absent value takes its default, which lies inside the range.
TranscodeSettings transcode_settings(std::optional<std::uint8_t> crf, std::optional<std::uint32_t> max_height,
                                     std::optional<std::uint32_t> audio_bitrate_kbps) {
    TranscodeSettings s;
    s.crf = std::clamp<std::uint8_t>(crf.value_or(26), 18, 32);
    s.max_height = std::clamp<std::uint32_t>(max_height.value_or(1080), 360, 2160);
    s.audio_bitrate_kbps = std::clamp<std::uint32_t>(audio_bitrate_kbps.value_or(128), 64, 320);
    return s;
}

namespace {

// The whole text must be a number. One leading plus is removed first because from_chars does not
// accept it; a text such as "N/A" or a value too large for 64 bits gives none.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Trailing text such as the "s" in "12.5s" gives none. from_chars does accept a minus sign and
// "nan", so the range is left for the caller to check.
std::optional<double> parse_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Each value is found on its own, so a missing or odd one stays empty without losing the others.
MediaProbe parse_media_probe(std::string_view json_text) {
    MediaProbe probe;
    // Parsing with exceptions turned off returns a discarded value for malformed or empty text,
    // which ends as an empty probe.
    Value root = Value::parse(json_text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return probe;
    if (auto streams = root.find("streams"); streams != root.end() && streams->is_array()) {
        for (const auto& stream : *streams) {
            if (!stream.is_object()) continue;
            auto h = stream.find("height");
            if (h == stream.end()) continue;
            // The range is checked before narrowing: a height of 4294967296 would otherwise wrap
            // to 0 and pass as small enough. A stream without a usable height, such as audio, is
            // passed over, and the first usable one wins.
            if (h->is_number_unsigned() && h->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
                probe.height = h->get<std::uint32_t>();
                break;
            }
        }
    }
    if (auto format = root.find("format"); format != root.end() && format->is_object()) {
        // ffprobe writes the duration and bit rate of the format as JSON strings, hence the text
        // parsing here while the height above is read as a number.
        if (auto d = format->find("duration"); d != format->end() && d->is_string())
            probe.duration = parse_decimal(d->get_ref<const std::string&>());
        if (auto b = format->find("bit_rate"); b != format->end() && b->is_string())
            probe.bit_rate = parse_digits(b->get_ref<const std::string&>());
    }
    return probe;
}

std::vector<std::string> ffprobe_args(const std::string& input) {
    return {"-v",        "quiet", "-print_format", "json", "-show_entries", "stream=height:format=duration,bit_rate",
            tools::media_path_arg(input)};
}

// The exit status is not looked at: a run that fails or prints nothing usable yields an empty
// probe. That does not stop the job, since unknown values lead to a transcode.
MediaProbe probe_media(const std::string& input) {
    auto out = app::tools::hidden_command(app::tools::resolve_tool_path("ffprobe"), false).args(ffprobe_args(input)).output(tools::kProbeBound);
    if (!out) return {};
    return parse_media_probe(out->stdout_text);
}

// A bit rate stated by the file wins; otherwise it is the average from size and length. For
// example, 75,000,000 bytes over 60 seconds give 10,000,000 bits per second.
std::optional<std::uint64_t> estimated_bit_rate(const MediaProbe& probe, std::uint64_t size_bytes) {
    if (probe.bit_rate) return probe.bit_rate;
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // lengths.
    if (!probe.duration || !(*probe.duration > 0)) return std::nullopt;
    const double rate = static_cast<double>(size_bytes) * 8.0 / *probe.duration;
    // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so
    // the result is capped instead.
    if (!(rate < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

// Both height and rate must be known and within their limits, bounds included. Anything unknown
// counts as not fitting, so the file is re-encoded.
bool fits_without_transcode(const MediaProbe& probe, std::uint64_t size_bytes, std::uint32_t max_height) {
    const auto rate = estimated_bit_rate(probe, size_bytes);
    return probe.height && rate && *probe.height <= max_height && *rate <= kSkipBitRateLimit;
}

// /rec/a.b.mkv becomes /rec/uploads/a.b.review.mp4. A name whose only dot comes first keeps its
// whole name as the stem, and one that is not valid UTF-8 falls back to "recording".
fs::path transcode_output_path(const fs::path& input) {
    std::string stem = "recording";
    if (input.has_filename()) {
        const std::string name = input.filename().string();
        const auto dot = name.rfind('.');
        std::string candidate = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
        if (core::unicode::is_valid_utf8(candidate)) stem = std::move(candidate);
    }
    return input.parent_path() / "uploads" / (stem + ".review.mp4");
}

// The rate follows the height limit asked for, not the height of the source. A limit of 1080 gives
// 3000 at crf 26 and 6000 at crf 20, as a crf below 23 doubles it.
std::uint32_t hardware_bitrate_kbps(std::uint32_t max_height, std::uint8_t crf) {
    std::uint32_t b = max_height <= 720 ? 1500 : max_height <= 1080 ? 3000 : max_height <= 1440 ? 5000 : 10000;
    return crf < 23 ? b * 2 : b;
}

// The scale filter takes the smaller of the limit and the source height, so a small video is not
// enlarged, then rounds down to even: 719 becomes 718. The -2 derives an even width that keeps the
// proportions.
std::vector<std::string> transcode_args(capture::H264Encoder encoder, const std::string& input, const std::string& output,
                                        const TranscodeSettings& s) {
    // The height is kept even and the pixels 4:2:0, or browsers refuse to play the file.
    std::vector<std::string> args{"-y", "-i", tools::media_path_arg(input), "-vf",
                                  fmt::format("scale=-2:'trunc(min({},ih)/2)*2',format=yuv420p", s.max_height),
                                  "-c:v", std::string(ffmpeg_encoder_name(encoder))};
    const std::uint32_t b = hardware_bitrate_kbps(s.max_height, s.crf);
    // The peak is 1.6 times the target and the buffer 3.2 times. Multiplying before dividing keeps
    // integer precision: 3000 gives 4800k and 9600k.
    const std::string B = fmt::format("{}k", b), M = fmt::format("{}k", b * 8 / 5), S = fmt::format("{}k", b * 16 / 5);
    std::vector<std::string> rate;
    switch (encoder) {
        case capture::H264Encoder::x264: rate = encoder_quality_args(encoder, s.crf); break;
        case capture::H264Encoder::nvenc: rate = {"-preset", "p4", "-rc", "vbr", "-b:v", B, "-maxrate", M, "-bufsize", S}; break;
        case capture::H264Encoder::amf: rate = {"-quality", "speed", "-rc", "vbr_peak", "-b:v", B, "-maxrate", M}; break;
        case capture::H264Encoder::qsv: rate = {"-preset", "veryfast", "-b:v", B, "-maxrate", M, "-bufsize", S}; break;
        case capture::H264Encoder::mf: rate = {"-hw_encoding", "1", "-rate_control", "pc_vbr", "-b:v", B}; break;
    }
    args.insert(args.end(), rate.begin(), rate.end());
    for (std::string a : {"-c:a", "aac", "-b:a"}) args.push_back(a);
    args.push_back(fmt::format("{}k", s.audio_bitrate_kbps));
    // The output is named by the writer's descriptor, which has no extension to go by.
    for (std::string a : {"-movflags", "+faststart", "-f", "mp4"}) args.push_back(a);
    args.push_back(tools::media_path_arg(output));
    return args;
}

void to_json(Value& j, const TranscodeResult& r) {
    j = Value::object();
    j["output_path"] = r.output_path;
    j["output_size_bytes"] = r.output_size_bytes;
    j["transcoded"] = r.transcoded;
}

// Blocks until ffprobe and ffmpeg are done, so it belongs on a job thread. `checked` has to stay
// alive throughout, because the tools read the input through the descriptor it holds. An empty
// `probe` means libx264 alone.
std::expected<TranscodeResult, std::string> run_transcode(record::LiveRecording& state, app::PathGrants& grants,
                                                          const TranscodeRequest& request, const HardwareProbe& probe) {
    const std::string& input = request.input_path;
    // ffprobe and ffmpeg read the file that was checked, through this process's descriptor.
    auto checked = record::open_checked_input(state, grants, input);
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return std::unexpected(fmt::format("File does not exist: {}", core::unicode::lossy_utf8(input)));
    const std::string source = (*checked)->tool_path;
    // Measured on the open descriptor, so the size belongs to the file being read even if the path
    // is replaced meanwhile.
    const auto measured = core::io::info((*checked)->fd.get());
    if (!measured)
        return std::unexpected(fmt::format("Failed to read {}: {}", core::unicode::lossy_utf8(input),
                                           core::errno_text(measured.error())));
    const std::uint64_t input_size = measured->size;
    const TranscodeSettings settings = transcode_settings(request.crf, request.max_height, request.audio_bitrate_kbps);
    const MediaProbe media = probe_media(source);
    // The caller gets its own path back unchanged, before a folder is made or a grant given.
    if (fits_without_transcode(media, input_size, settings.max_height)) return TranscodeResult{input, input_size, false};

    // Derived from the canonical path, since `source` names a descriptor and would give neither
    // the right folder nor the right name.
    const fs::path output = transcode_output_path((*checked)->canonical);
    // Made with no link followed on the way (the input's path is canonical): a folder swapped for a
    // link meanwhile makes nothing elsewhere.
    if (auto made = core::io::make_directories_no_links(output.parent_path()); !made) {
        const std::string folder = core::unicode::path_text_lossy(output.parent_path());
        if (made.error() == ELOOP) return std::unexpected(fmt::format("Refusing to write through a link: {}", folder));
        return std::unexpected(fmt::format("Failed to create {}: {}", folder, core::errno_text(made.error())));
    }
    // Written under a name nobody can guess and moved onto the output's name when done, so a link
    // planted at that name (or in place of the folder) leads the video nowhere else.
    auto pending = core::io::PendingOutput::create(output, "transcode");
    if (!pending) {
        const std::string folder = core::unicode::path_text_lossy(output.parent_path());
        if (pending.error() == ELOOP) return std::unexpected(fmt::format("Refusing to write through a link: {}", folder));
        return std::unexpected(fmt::format("Failed to create a file in {}: {}", folder, core::errno_text(pending.error())));
    }

    std::vector<capture::H264Encoder> candidates;
    if (probe) {
        try {
            if (auto hw = probe(request.encoder.value_or(capture::EncoderPreference::automatic))) candidates.push_back(*hw);
        } catch (const std::exception&) {
            // A failed probe leaves libx264 alone.
        }
    }
    // Added last and unconditionally, so the list is never empty and a failing hardware encoder
    // has a fallback.
    candidates.push_back(capture::H264Encoder::x264);

    auto log = core::log::target(kTranscodeTarget);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const capture::H264Encoder encoder = candidates[i];
        // Attempts share one pending file; the -y among the arguments lets a retry overwrite what
        // a failed attempt left.
        const auto args = transcode_args(encoder, source, pending->writer_path(), settings);
        log->info("Transcoding for upload with {}: {}", capture::ffmpeg_encoder_name(encoder), args);
        // A re-encode of hours of video takes long, but never for ever.
        auto out = app::tools::ffmpeg_command().args(args).output(std::chrono::hours(6));
        // A launch failure ends the job at once, because the next encoder would need the same
        // program.
        if (!out) return std::unexpected(fmt::format("ffmpeg launch failed: {}", out.error()));
        if (out->status.success()) break;
        if (i + 1 == candidates.size()) {
            // No earlier review copy stays to be taken for this one.
            (void)pending->remove_target();
            return std::unexpected(ffmpeg_failure_text(out->status, out->stderr_text));
        }
        log->warn("{} transcode failed, retrying with libx264: {}", ffmpeg_encoder_name(encoder),
                  last_output_line(core::unicode::lossy_utf8(out->stderr_text)));
    }
    // Checked before the move, so a failure here returns without putting the new file at the
    // output's name.
    const auto written = core::io::info(pending->fd());
    if (!written) return std::unexpected(fmt::format("Failed to read transcoded output: {}", core::errno_text(written.error())));
    if (auto placed = pending->place(/*replace=*/true); !placed)
        return std::unexpected(fmt::format("Could not move the transcoded file into place at {}: {}",
                                           core::unicode::path_text_lossy(output), core::errno_text(placed.error())));
    // The output is granted only while the input itself may be read. Without that the transcode
    // still succeeds, but no grant is added.
    if (record::check_path_access(state, grants, input, record::Access::reading)) grants.grant_path(output);
    return TranscodeResult{core::unicode::path_text_lossy(output), written->size, true};
}

// Only a JSON string is accepted, so null is an error here. The unknown value is dumped as JSON,
// which shows it in quotes.
std::expected<capture::EncoderPreference, std::string> read_encoder_preference(const Value& v) {
    if (!v.is_string()) return std::unexpected(fmt::format("expected a text, found {}", core::json::describe(v)));
    if (auto p = capture::encoder_preference_from_text(v.get_ref<const std::string&>())) return *p;
    return std::unexpected(fmt::format("unknown encoder preference {}", v.dump()));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<TranscodeResult, std::string>> transcode_for_upload(
    ipc::App& app, std::string input_path, std::optional<std::uint8_t> crf, std::optional<std::uint32_t> max_height,
    std::optional<std::uint32_t> audio_bitrate_kbps, std::optional<capture::EncoderPreference> encoder) {
    auto& state = app.state<record::LiveRecording>();
    auto& grants = app.state<app::PathGrants>();
    // A named job capturing by reference (GCC 12 destroys by-value captures of a temporary lambda
    // inside co_await twice).
    TranscodeRequest request{std::move(input_path), crf, max_height, audio_bitrate_kbps, encoder};
    // The hardware probe is passed as a function so that it runs only once the input has been
    // checked and found to need a transcode.
    auto job = [&] { return run_transcode(state, grants, request, [](capture::EncoderPreference p) { return capture::probe_hw_encoders(p); }); };
    std::expected<TranscodeResult, std::string> result = co_await core::runtime::run_page_job(core::runtime::media_jobs, job);
    co_return result;
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::media
