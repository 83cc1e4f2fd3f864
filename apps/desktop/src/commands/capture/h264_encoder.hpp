// Which of ffmpeg's H.264 encoders a recording uses, and how that choice is told to the user.
// Hardware encoders are probed with a tiny test encode each, in a fixed order; the answer is kept for
// the life of the process. x264 is the software fallback and is never probed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/app.hpp"
#include "commands/capture/recording_config.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::capture {

enum class H264Encoder { nvenc, amf, qsv, mf, x264 };
enum class EncoderKind { gpu, cpu };

// The hardware encoders in the order the probe tries them.
inline constexpr H264Encoder kHardwareEncoders[] = {H264Encoder::nvenc, H264Encoder::amf, H264Encoder::qsv,
                                                    H264Encoder::mf};

std::string_view ffmpeg_encoder_name(H264Encoder e);
std::string_view encoder_label(H264Encoder e);
bool is_hardware(H264Encoder e);

inline constexpr std::string_view kBackendId = "wgc:windows";
inline constexpr std::string_view kReasonChosenInSettings = "Chosen in Settings \u2192 Video.";
inline constexpr std::string_view kReasonNoHardwareAtStart =
    "No hardware H.264 encoder (NVENC, AMF, Quick Sync, Media Foundation) opened on this machine. An "
    "up-to-date GPU driver usually provides one.";
inline constexpr std::string_view kReasonNoHardware =
    "No hardware H.264 encoder (NVENC, AMF, Quick Sync, Media Foundation) opened on this machine.";

struct EncoderInfo {
    EncoderKind kind = EncoderKind::cpu;
    std::string label;
    std::optional<std::string> reason;
    std::string codec;
    bool on_cpu = true;
    bool operator==(const EncoderInfo&) const = default;
};

nlohmann::ordered_json to_json(const EncoderInfo& info);

EncoderInfo encoder_info_for(H264Encoder e, std::optional<std::string> reason);
EncoderInfo cpu_encoder_info(std::string reason);

// Options that open a hardware device; they stand before the first input. Empty for every encoder
// known today.
std::vector<std::string> encoder_device_args(H264Encoder e);
// Rate control at quality q (lower is better, as with x264's CRF), placed after "-c:v" and the name.
std::vector<std::string> encoder_quality_args(H264Encoder e, std::uint8_t q);
// The test encode's arguments for one candidate (the program is ffmpeg).
std::vector<std::string> probe_encode_args(H264Encoder e);

// Runs one test encode; true when it exited with code 0.
using TestEncodeRunner = std::function<bool(const std::vector<std::string>& args)>;

// The probe with its per-preference answers. The program keeps one for its whole run
// (process_encoder_probe); tests make their own around a runner of their choice.
class EncoderProbe {
public:
    explicit EncoderProbe(TestEncodeRunner runner) : runner_(std::move(runner)) {}
    std::optional<H264Encoder> probe(EncoderPreference preference);
    // Whether every preference the encoder options show has its answer stored (nothing left to run).
    bool knows_options() const;

private:
    TestEncodeRunner runner_;
    mutable std::mutex mutex_;
    std::vector<std::pair<EncoderPreference, std::optional<H264Encoder>>> answers_;
};

// The process-wide probe: test encodes by the located ffmpeg, each bounded to 10 s.
EncoderProbe& process_encoder_probe();

std::optional<H264Encoder> probe_hw_encoders(EncoderPreference preference,
                                             EncoderProbe& probe = process_encoder_probe());
std::pair<H264Encoder, EncoderInfo> choose_recording_encoder(EncoderPreference preference,
                                                             EncoderProbe& probe = process_encoder_probe());
EncoderInfo choose_encoder_for_preference(EncoderPreference preference,
                                          EncoderProbe& probe = process_encoder_probe());

struct EncoderPreferenceOption {
    EncoderPreference preference;
    bool available;
    EncoderInfo choice;
};

struct EncoderOptions {
    std::string backend;
    EncoderInfo automatic;
    std::vector<EncoderPreferenceOption> options;
};

nlohmann::ordered_json to_json(const EncoderOptions& options);

// The work of get_encoder_info.
EncoderOptions build_encoder_options(EncoderProbe& probe = process_encoder_probe());

// The get_encoder_info command: build_encoder_options on the blocking pool.
core::runtime::Task<std::expected<nlohmann::ordered_json, std::string>> get_encoder_info(ipc::App& app);

}  // namespace lorvek::commands::capture
