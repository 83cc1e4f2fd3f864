/*
 * Turns an encoder preference into one H.264 encoder, with the ffmpeg arguments that test and
 * drive it and a description for the settings page. Choices go through an EncoderProbe, which runs
 * test encodes for a preference it has no answer to and stores the result, "none" included. A
 * recording asks through choose_recording_encoder, the settings page through
 * build_encoder_options, and both share the process-wide probe and its answers. get_encoder_info
 * replies at once when those answers are complete and otherwise moves the slow work to the
 * blocking pool.
 */
#include "commands/capture/h264_encoder.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "app/tools.hpp"

namespace lorvek::commands::capture {
namespace {

struct EncoderRow {
    H264Encoder encoder;
    std::string_view codec;
    std::string_view label;
};

constexpr EncoderRow kRows[] = {
    {H264Encoder::nvenc, "h264_nvenc", "GPU \u00b7 NVENC"},
    {H264Encoder::amf, "h264_amf", "GPU \u00b7 AMF"},
    {H264Encoder::qsv, "h264_qsv", "GPU \u00b7 Quick Sync"},
    {H264Encoder::mf, "h264_mf", "GPU \u00b7 Media Foundation"},
    {H264Encoder::x264, "libx264", "CPU \u00b7 x264"},
};

const EncoderRow& row(H264Encoder e) {
    for (const auto& r : kRows)
        if (r.encoder == e) return r;
    // A value without a row gets x264, so that row must stay at index 4 when rows are added or
    // reordered.
    return kRows[4];
}

}  // namespace

std::string_view ffmpeg_encoder_name(H264Encoder e) { return row(e).codec; }
std::string_view encoder_label(H264Encoder e) { return row(e).label; }
bool is_hardware(H264Encoder e) { return e != H264Encoder::x264; }

nlohmann::ordered_json to_json(const EncoderInfo& info) {
    nlohmann::ordered_json j;
    j["kind"] = info.kind == EncoderKind::gpu ? "gpu" : "cpu";
    j["label"] = info.label;
    // The key is written even without a reason, as null, so a reader can rely on it being there.
    j["reason"] = info.reason ? nlohmann::ordered_json(*info.reason) : nlohmann::ordered_json(nullptr);
    j["codec"] = info.codec;
    j["on_cpu"] = info.on_cpu;
    return j;
}

EncoderInfo encoder_info_for(H264Encoder e, std::optional<std::string> reason) {
    bool hw = is_hardware(e);
    return EncoderInfo{hw ? EncoderKind::gpu : EncoderKind::cpu, std::string(encoder_label(e)), std::move(reason),
                       std::string(ffmpeg_encoder_name(e)), !hw};
}

EncoderInfo cpu_encoder_info(std::string reason) { return encoder_info_for(H264Encoder::x264, std::move(reason)); }

std::vector<std::string> encoder_device_args(H264Encoder) { return {}; }

// The number q goes to each encoder's own constant-quality switch. For nvenc, "-b:v 0" lifts the
// bitrate target so that -cq alone decides.
std::vector<std::string> encoder_quality_args(H264Encoder e, std::uint8_t q) {
    std::string qs = std::to_string(q);
    switch (e) {
        case H264Encoder::nvenc: return {"-preset", "p4", "-rc", "vbr", "-cq", qs, "-b:v", "0"};
        case H264Encoder::amf: return {"-quality", "speed", "-rc", "cqp", "-qp_i", qs, "-qp_p", qs};
        case H264Encoder::qsv: return {"-preset", "veryfast", "-global_quality", qs};
        case H264Encoder::mf: {
            // Media Foundation's scale runs the other way, with 100 as the best, so q is turned
            // round: 23 gives 100 - 46 = 54 and 49 gives 2. From 50 on the result would be 0 or
            // less, so it stays at 1.
            int m = q >= 50 ? 1 : 100 - 2 * int{q};
            return {"-hw_encoding", "1", "-rate_control", "quality", "-quality", std::to_string(m)};
        }
        case H264Encoder::x264: break;
    }
    return {"-preset", "veryfast", "-crf", qs};
}

std::vector<std::string> probe_encode_args(H264Encoder e) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    for (auto& a : encoder_device_args(e)) args.push_back(std::move(a));
    // The source offers 0.2 s at 30 frames a second, 6 frames, of which 3 are encoded. This is
    // enough to make the encoder open, and the null output below writes no file.
    for (const char* a : {"-f", "lavfi", "-i", "color=black:s=320x240:r=30:d=0.2", "-frames:v", "3", "-vf",
                          "format=nv12", "-c:v"})
        args.emplace_back(a);
    args.emplace_back(ffmpeg_encoder_name(e));
    for (const char* a : {"-f", "null", "-"}) args.emplace_back(a);
    return args;
}

std::optional<H264Encoder> EncoderProbe::probe(EncoderPreference preference) {
    {
        std::lock_guard lock(mutex_);
        // A stored empty answer also returns here: it means that no hardware encoder opened, and
        // the test encodes are not run again for it.
        for (const auto& [pref, answer] : answers_)
            if (pref == preference) return answer;
    }
    // No lock while the test encodes run: overlapping probes both run and both store, and later
    // look-ups take the first answer stored.
    std::optional<H264Encoder> found;
    // For cpu no test runs, yet the empty answer is still stored below, because knows_options
    // waits for it. Automatic and gpu try the same candidates but keep separate answers, so each
    // runs its own tests once.
    if (preference != EncoderPreference::cpu) {
        for (H264Encoder candidate : kHardwareEncoders) {
            if (runner_(probe_encode_args(candidate))) {
                found = candidate;
                break;
            }
        }
    }
    std::lock_guard lock(mutex_);
    answers_.emplace_back(preference, found);
    return found;
}

bool EncoderProbe::knows_options() const {
    std::lock_guard lock(mutex_);
    // The options ask for automatic (vulkan too), gpu and cpu.
    for (EncoderPreference wanted : {EncoderPreference::automatic, EncoderPreference::gpu, EncoderPreference::cpu})
        if (std::none_of(answers_.begin(), answers_.end(), [&](const auto& a) { return a.first == wanted; })) return false;
    return true;
}

EncoderProbe& process_encoder_probe() {
    // The static is built once, on first use, even when several threads arrive together. A child
    // that cannot be started counts as an encoder that does not work.
    static EncoderProbe probe([](const std::vector<std::string>& args) {
        auto child = app::tools::hidden_command(app::tools::resolve_tool_path("ffmpeg"), false)
                         .args(args)
                         .std_in(core::Stdio::null)
                         .std_out(core::Stdio::null)
                         .std_err(core::Stdio::null)
                         .spawn();
        if (!child) return false;
        // A test encode that hangs (a driver that never answers) counts as a failure after 10 s.
        auto status = child->wait_for(std::chrono::seconds(10));
        // The wait after the kill collects the ended process, so a hung test encode leaves nothing
        // behind.
        if (!status) {
            child->kill();
            child->wait();
            return false;
        }
        return status->success();
    });
    return probe;
}

std::optional<H264Encoder> probe_hw_encoders(EncoderPreference preference, EncoderProbe& probe) {
    return probe.probe(preference);
}

// Vulkan is treated as automatic. The cpu preference returns before the probe is asked, so
// starting a software recording never runs or stores anything there.
std::pair<H264Encoder, EncoderInfo> choose_recording_encoder(EncoderPreference preference, EncoderProbe& probe) {
    if (preference == EncoderPreference::vulkan) preference = EncoderPreference::automatic;
    if (preference == EncoderPreference::cpu)
        return {H264Encoder::x264, cpu_encoder_info(std::string(kReasonChosenInSettings))};
    if (auto found = probe.probe(preference)) return {*found, encoder_info_for(*found, std::nullopt)};
    return {H264Encoder::x264, cpu_encoder_info(std::string(kReasonNoHardwareAtStart))};
}

// Asks the probe even for cpu, unlike choose_recording_encoder: that call is what stores the cpu
// answer and lets knows_options become true. The reason for x264 then depends on whether the user
// chose it or no hardware encoder opened.
EncoderInfo choose_encoder_for_preference(EncoderPreference preference, EncoderProbe& probe) {
    EncoderPreference asked = preference == EncoderPreference::vulkan ? EncoderPreference::automatic : preference;
    if (auto found = probe.probe(asked)) return encoder_info_for(*found, std::nullopt);
    if (preference == EncoderPreference::cpu) return cpu_encoder_info(std::string(kReasonChosenInSettings));
    return cpu_encoder_info(std::string(kReasonNoHardware));
}

EncoderOptions build_encoder_options(EncoderProbe& probe) {
    EncoderOptions out;
    out.backend = std::string(kBackendId);
    // This first call may run the test encodes. The automatic and vulkan entries in the loop then
    // reuse its stored answer, while gpu needs a probe of its own.
    out.automatic = choose_encoder_for_preference(EncoderPreference::automatic, probe);
    for (EncoderPreference p : {EncoderPreference::automatic, EncoderPreference::gpu, EncoderPreference::vulkan,
                                EncoderPreference::cpu}) {
        EncoderInfo choice = choose_encoder_for_preference(p, probe);
        // Automatic and cpu can always be offered, since x264 stands behind them. Gpu is available
        // only if its choice really is a hardware encoder, and vulkan is never available although
        // its choice is still shown.
        bool available = p == EncoderPreference::automatic || p == EncoderPreference::cpu ||
                         (p == EncoderPreference::gpu && choice.kind == EncoderKind::gpu);
        out.options.push_back({p, available, std::move(choice)});
    }
    return out;
}

nlohmann::ordered_json to_json(const EncoderOptions& options) {
    nlohmann::ordered_json j;
    j["backend"] = options.backend;
    j["auto"] = to_json(options.automatic);
    j["options"] = nlohmann::ordered_json::array();
    for (const auto& o : options.options) {
        nlohmann::ordered_json e;
        e["preference"] = std::string(to_text(o.preference));
        e["available"] = o.available;
        e["choice"] = to_json(o.choice);
        j["options"].push_back(std::move(e));
    }
    return j;
}

// The job captures references only (GCC 12 destroys state owned by such callables twice).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio's frames
core::runtime::Task<std::expected<nlohmann::ordered_json, std::string>> get_encoder_info(ipc::App&) {
    // Once the test encodes have all answered, the options are what they said, built at once: a page
    // that fills the blocking pool cannot hold this answer up behind its own calls.
    if (process_encoder_probe().knows_options()) co_return to_json(build_encoder_options());
    std::optional<EncoderOptions> options;
    std::string failure;
    try {
        // The lambda writes to options in this coroutine's frame, which stays alive because the
        // co_await does not finish before the job does. An exception leaves options empty and its
        // text becomes the error.
        co_await core::runtime::run_blocking([&] {
            options = build_encoder_options();
            return 0;
        });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!options) co_return std::unexpected(failure.empty() ? std::string("encoder probe failed") : failure);
    co_return to_json(*options);
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::capture
