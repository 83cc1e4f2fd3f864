/*
 * Turns a list of source identifiers into running captures and winds them down again.
 * start_audio_captures gives each usable identifier a feed and a thread on run_audio_capture,
 * which goes round open_source, capture and a pause until its stop flag is set. In capture, each
 * packet passes through mix_to_stereo_48k into the queue that the thread shares with the feed. The
 * session and its resampler belong to the capture thread alone. The stopping side reaches that
 * thread through the stop flag and the finished future, and deals with the thread before it stops
 * the feed.
 */
#include "commands/audio/wasapi_capture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "platform/process_tree.hpp"

namespace lorvek::commands::audio {
namespace {

namespace pa = platform::audio;
using Clock = std::chrono::steady_clock;

// The stop flag is looked at between these waits, so a short wait keeps a stop quick even when no
// sound arrives.
constexpr auto kEventWait = std::chrono::milliseconds(10);
constexpr auto kCheckEvery = std::chrono::seconds(1);
// Bounds the draining of one pass, so a stream that has yet another packet each time cannot keep
// the loop from its stop flag and its check.
constexpr int kMaxPacketsPerPass = 64;

// These texts reach fmt through fmt::runtime, so their placeholders are not checked at compile
// time. One placeholder more than the caller has arguments throws while the capture is running.
constexpr std::string_view kOpenFailure =
    "{} is not being recorded: {}. The recording continues, and Lorvek keeps trying.";
constexpr std::string_view kStopped =
    "{} stopped: {}. The recording continues without it, and Lorvek keeps trying.";
constexpr std::string_view kFollows = "{} now follows {}.";
constexpr std::string_view kAgain = "{} is being recorded again.";
constexpr std::string_view kCapturing = "{}: capturing {} as {}";
constexpr std::string_view kNotAudioSource =
    "\"{}\" is not an audio source this recorder can use, so it is left out. Pick the audio again in Record.";
constexpr std::string_view kNoLocalPort = "{} is not being recorded: Lorvek could not open a local port for it ({}).";
constexpr std::string_view kNoThread = "{} is not being recorded: {}.";

std::string_view kind_name(SampleFormat k) {
    switch (k) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    }
    return "F32";
}

// What check_watch compares once a second: `id` and `flow` matter for an endpoint, `pid` for a
// process, and `none` switches the check off.
struct Watch {
    enum class Kind { none, endpoint, process } kind = Kind::none;
    pa::Flow flow = pa::Flow::render;
    std::string id;
    std::uint32_t pid = 0;
};

// Members are destroyed in reverse order, so the stream goes before the connection it was opened
// on; keep `conn` above `stream`.
struct Session {
    pa::Connection conn;
    pa::CaptureStream stream;
    std::string device_name;
    MixLayout layout;
    Watch watch;
};

struct Opened {
    pa::CaptureStream stream;
    MixLayout layout;
};

// The requested 48 kHz stereo float first; else the device's own format, when Lorvek reads it.
std::expected<Opened, std::string> open_audio_client(pa::Connection& conn, pa::Flow flow, const pa::Endpoint& device) {
    auto first = conn.open_endpoint(flow, device, pa::kRequestedFormat);
    // A default MixLayout is exactly the requested format, and mix_to_stereo_48k recognises it and
    // copies the samples unchanged.
    if (first) return Opened{std::move(*first), MixLayout{}};
    // Kept because the second attempt has errors of its own: the log line and the
    // unreadable-format message both tell why the first format was refused.
    const std::string first_text = audio_error_text(first.error());
    auto own = conn.mix_format(flow, device);
    if (!own) return std::unexpected(audio_error_text(own.error()));
    auto layout = layout_from_format(*own);
    if (!layout) return std::unexpected(fmt::format("its format is not one Lorvek can read ({})", first_text));
    auto second = conn.open_endpoint(flow, device, *own);
    if (!second) return std::unexpected(audio_error_text(second.error()));
    core::log::target(kCaptureLogTarget)
        ->info("audio: opened in the device's own format {} after {}", describe_layout(*layout), first_text);
    return Opened{std::move(*second), *layout};
}

// Each try opens a connection of its own, so nothing from a failed try or an ended session is
// carried over. The Watch in the result decides what can end the session later, besides a stop or
// a failed read.
std::expected<Session, std::string> open_source(const AudioSource& source) {
    auto conn = pa::Connection::open();
    if (!conn) return std::unexpected(audio_error_text(conn.error()));
    switch (source.kind) {
    case AudioSource::Kind::loopback_default:
    case AudioSource::Kind::input_default: {
        const auto flow = source.kind == AudioSource::Kind::loopback_default ? pa::Flow::render : pa::Flow::capture;
        auto device = conn->default_endpoint(flow);
        if (!device) return std::unexpected(fmt::format("there is no default device ({})", audio_error_text(device.error())));
        // check_watch tells devices apart by id. With an empty one stored, the first check that
        // found a real id would report a move.
        if (device->id.empty()) return std::unexpected(std::string("the default device has no id"));
        auto opened = open_audio_client(*conn, flow, *device);
        if (!opened) return std::unexpected(opened.error());
        return Session{std::move(*conn), std::move(opened->stream), device->name, opened->layout,
                       Watch{Watch::Kind::endpoint, flow, device->id, 0}};
    }
    case AudioSource::Kind::input: {
        auto device = conn->endpoint(pa::Flow::capture, source.payload);
        if (!device) return std::unexpected(fmt::format("it is not connected ({})", audio_error_text(device.error())));
        auto opened = open_audio_client(*conn, pa::Flow::capture, *device);
        if (!opened) return std::unexpected(opened.error());
        // The empty Watch means that an input chosen by its id does not follow the default device.
        return Session{std::move(*conn), std::move(opened->stream), device->name, opened->layout, Watch{}};
    }
    case AudioSource::Kind::app: {
        auto sessions = conn->session_pids();
        // A failed session query is tolerated: with an empty list find_program_pid starts from the
        // lowest pid of that name.
        auto pid = find_program_pid(read_process_entries(), source.payload,
                                    sessions ? *sessions : std::vector<std::uint32_t>{});
        if (!pid) return std::unexpected(std::string("the program is not running"));
        // The stream asks by process tree, not by one pid, so sound from a child process of the
        // program is taken as well.
        auto stream = conn->open_program([root = *pid](std::uint32_t p) { return in_process_tree(p, root); });
        if (!stream) return std::unexpected(audio_error_text(stream.error()));
        return Session{std::move(*conn), std::move(*stream), program_display_name(source.payload), MixLayout{},
                       Watch{Watch::Kind::process, pa::Flow::render, {}, *pid}};
    }
    }
    return std::unexpected(std::string("unknown source"));
}

// Decides what run_audio_capture does next: `stopped` ends the thread, `moved` reopens without a
// pause, `failed` pauses first.
enum class EndKind { stopped, moved, failed };
struct SessionEnd {
    EndKind kind = EndKind::stopped;
    std::string text;  // the new device's name, or the reason
};

// The once-a-second look at what the session should still be.
std::optional<SessionEnd> check_watch(Session& s) {
    switch (s.watch.kind) {
    case Watch::Kind::none: return std::nullopt;
    case Watch::Kind::process:
        if (!platform::process_running(s.watch.pid)) return SessionEnd{EndKind::failed, "the program closed"};
        return std::nullopt;
    case Watch::Kind::endpoint: {
        auto device = s.conn.default_endpoint(s.watch.flow);
        if (!device)
            return SessionEnd{EndKind::failed, fmt::format("there is no default device ({})", audio_error_text(device.error()))};
        // An empty id tells nothing about a change, so the session stays on the device it has.
        if (device->id.empty() || device->id == s.watch.id) return std::nullopt;
        return SessionEnd{EndKind::moved, device->name};
    }
    }
    return std::nullopt;
}

// Runs until a stop, a failed read or a finding of check_watch, and returns which it was. It
// neither starts nor stops the stream; the caller does both around it. The two buffers live across
// packets so that their memory is reused.
SessionEnd capture(Session& s, StereoResampler& resampler, core::Guarded<SampleQueue>& queue, const tools::StopRequest& stop) {
    std::vector<std::byte> bytes;
    std::vector<float> samples;
    bytes.reserve(4096);
    samples.reserve(4096);
    // Bytes per frame across all channels, for example 6 * 3 = 18 for six channels of I24. The
    // minimum of one channel matches the one in mix_to_stereo_48k.
    const std::size_t frame_bytes = std::max<std::size_t>(s.layout.channels, 1) * sample_size(s.layout.kind);
    auto check_at = Clock::now();
    while (true) {
        if (stop.is_set()) return {EndKind::stopped, {}};
        s.stream.wait(kEventWait);
        for (int i = 0; i < kMaxPacketsPerPass; ++i) {
            auto packet = s.stream.next_packet(bytes);
            if (!packet) return {EndKind::failed, audio_error_text(packet.error())};
            // No packet waiting is not an error; it ends this pass, and the loop goes back to
            // waiting.
            if (!*packet) break;
            // Only what the system returned is read, however large an earlier packet was.
            const std::size_t n = std::min((*packet)->frames * frame_bytes, bytes.size());
            // Silence is written out as zeros rather than skipped, so the feed still gets samples
            // for that stretch of time. Zero bytes decode to 0.0 in all four formats.
            if ((*packet)->silent) std::fill_n(bytes.begin(), n, std::byte{0});
            mix_to_stereo_48k(resampler, std::span<const std::byte>(bytes.data(), n), samples);
            push_samples(queue, samples);
            // mix_to_stereo_48k appends, so the buffer has to be empty before the next packet.
            samples.clear();
        }
        if (Clock::now() - check_at >= kCheckEvery) {
            // Counted from now and not from the last due time, so a long delay leads to one check
            // and not to a burst of them.
            check_at = Clock::now();
            if (auto end = check_watch(s)) return *end;
        }
    }
}

// The pause before another try, which a stop ends at once.
void wait_unless_stopped(const tools::StopRequest& stop) { (void)stop.wait_for(kRetryWait); }

void name_thread(std::string_view prefix, std::string_view text) {
    core::name_this_thread(std::string(prefix) + std::string(text));
}

}  // namespace

// The doubled braces are fmt's escape for literal ones.
std::string describe_layout(const MixLayout& l) {
    return fmt::format("MixLayout {{ kind: {}, channels: {}, rate: {} }}", kind_name(l.kind), l.channels, l.rate);
}

std::size_t sample_size(SampleFormat kind) {
    switch (kind) {
    case SampleFormat::I16: return 2;
    case SampleFormat::I24: return 3;
    default: return 4;
    }
}

std::optional<MixLayout> layout_from_format(const pa::StreamFormat& f) {
    // A rate of 0 is no format at all: reading it as anything would resample garbage.
    if (f.rate == 0 || f.channels == 0) return std::nullopt;
    switch (f.type) {
    case pa::SampleType::f32: return MixLayout{SampleFormat::F32, f.channels, f.rate};
    case pa::SampleType::s16: return MixLayout{SampleFormat::I16, f.channels, f.rate};
    case pa::SampleType::s24: return MixLayout{SampleFormat::I24, f.channels, f.rate};
    case pa::SampleType::s32: return MixLayout{SampleFormat::I32, f.channels, f.rate};
    case pa::SampleType::unreadable: return std::nullopt;
    }
    return std::nullopt;
}

// Reads sample_size(kind) bytes at `b`, lowest byte first, so the caller must have that many
// there. Integer samples are scaled to -1.0 up to about 1.0; floats keep their bits and are not
// clamped.
float decode_sample(SampleFormat kind, const std::byte* b) {
    auto u = [&](int i) { return static_cast<std::uint32_t>(std::to_integer<std::uint8_t>(b[i])); };
    switch (kind) {
    case SampleFormat::F32: return std::bit_cast<float>(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
    // The cast to int16_t brings in the sign: bytes 00 80 give -32768 and so -1.0, bytes 00 40
    // give 16384 and so 0.5.
    case SampleFormat::I16: return static_cast<float>(static_cast<std::int16_t>(u(0) | u(1) << 8)) * (1.0f / 32768.0f);
    case SampleFormat::I24: {
        // The three bytes go into the top of the word so that the shift back down copies the sign:
        // FF FF FF becomes FFFFFF00 and then -1, not 16777215.
        std::int32_t v = static_cast<std::int32_t>((u(0) << 8) | (u(1) << 16) | (u(2) << 24)) >> 8;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case SampleFormat::I32:
        return static_cast<float>(static_cast<std::int32_t>(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24)) *
               (1.0f / 2147483648.0f);
    }
    return 0.0f;
}

// Works frame by frame: decode, fold down to left and right, then resample by linear
// interpolation. The resampler keeps its place between calls, so the packets of one stream must
// come in order through the same object.
void mix_to_stereo_48k(StereoResampler& r, std::span<const std::byte> bytes, std::vector<float>& out) {
    const MixLayout& l = r.layout;
    // Already in the target format, so the bytes are copied as they are and the resampler's state
    // is not touched.
    if (l == MixLayout{}) {
        const std::size_t count = bytes.size() / 4;
        const std::size_t at = out.size();
        out.resize(at + count);
        std::memcpy(out.data() + at, bytes.data(), count * 4);
        return;
    }
    // A rate of 0 gives a step of 0, and the interpolation loop below would never move its phase
    // past 1.
    if (l.rate == 0) return;
    const std::size_t size = sample_size(l.kind);
    const std::size_t channels = std::max<std::size_t>(l.channels, 1);
    const std::size_t frame_bytes = channels * size;
    float s[8];
    for (std::size_t f = 0; f + frame_bytes <= bytes.size(); f += frame_bytes) {
        const std::size_t used = std::min<std::size_t>(channels, 8);
        // Channels after the eighth are not decoded, though `frame_bytes` still steps over them.
        // Slots without a channel hold 0, so the formula for more than two channels needs no case
        // per count.
        for (std::size_t c = 0; c < 8; ++c) s[c] = c < used ? decode_sample(l.kind, bytes.data() + f + c * size) : 0.0f;
        float left, right;
        if (l.channels <= 1) {
            left = right = s[0];
        } else if (l.channels == 2) {
            left = s[0];
            right = s[1];
        } else {
            // Channel 2 goes to both sides at half strength, 4 and 6 to the left, 5 and 7 to the
            // right, and 3 is left out. For example 0.2, 0.1, 0.4, 0.9, 0.2, 0.0 gives left 0.2 +
            // 0.2 + 0.1 = 0.5 and right 0.0 + 0.1 + 0.2 = 0.3.
            left = (s[0] + 0.5f * s[2]) + 0.5f * (s[4] + s[6]);
            right = 0.5f * (s[5] + s[7]) + (s[1] + 0.5f * s[2]);
        }
        if (l.rate == 48000) {
            out.push_back(left);
            out.push_back(right);
            continue;
        }
        // The first frame serves as its own predecessor, so the output starts at its level instead
        // of ramping up from zero.
        if (!r.has_previous) {
            r.previous_left = left;
            r.previous_right = right;
            r.has_previous = true;
        }
        // `phase` is the place between the previous frame (0) and this one (1), and `step` is the
        // input frames per output frame. At 24000 Hz the step is 0.5, so each frame after the
        // first gives two outputs, at 0.5 and 1.0.
        while (r.phase <= 1.0) {
            const float p = static_cast<float>(r.phase);
            out.push_back(r.previous_left + (left - r.previous_left) * p);
            out.push_back(r.previous_right + (right - r.previous_right) * p);
            r.phase += r.step;
        }
        // The loop leaves `phase` above 1, so the rest is positive and counts from this frame on.
        // At 44100 Hz the step is 0.91875: the first frame gives outputs at 0 and 0.91875 and
        // leaves 1.8375, so the next one begins at 0.8375.
        r.phase -= 1.0;
        r.previous_left = left;
        r.previous_right = right;
    }
}

void run_audio_capture(AudioSource source, SharedSampleQueue queue, tools::NoticeSinks sinks, tools::StopFlag stop) {
    std::string label = audio_source_label(source, std::nullopt);
    // The reason last reported, or none while all is well. It silences a repeat of the same
    // failure and marks the next successful open as a recovery.
    std::optional<std::string> last_reason;
    while (!stop->is_set()) {
        auto opened = open_source(source);
        if (!opened) {
            if (last_reason != opened.error()) {
                report_audio_warning(sinks, fmt::format(fmt::runtime(kOpenFailure), label, opened.error()));
                last_reason = opened.error();
            }
            wait_unless_stopped(*stop);
            continue;
        }
        std::optional<Session> session(std::move(*opened));
        // The device's name is known only once it is open; later messages about a chosen input use
        // it.
        if (source.kind == AudioSource::Kind::input) label = audio_source_label(source, session->device_name);
        if (!last_reason) {
            report_audio_info(sinks, fmt::format(fmt::runtime(kCapturing), label, session->device_name,
                                                 describe_layout(session->layout)));
        } else {
            report_audio_warning(sinks, fmt::format(fmt::runtime(kAgain), label));
            last_reason.reset();
        }
        SessionEnd end;
        if (auto started = session->stream.start(); !started) {
            end = {EndKind::failed, audio_error_text(started.error())};
        } else {
            // New for each session: the layout may differ, and the remembered frame belongs to the
            // stream that ended.
            StereoResampler resampler(session->layout);
            end = capture(*session, resampler, *queue, *stop);
            session->stream.stop();
        }
        // Closes the stream and its connection before the pause and the next open, so that neither
        // is held meanwhile.
        session.reset();
        switch (end.kind) {
        case EndKind::stopped: return;
        case EndKind::moved:
            report_audio_warning(sinks, fmt::format(fmt::runtime(kFollows), label, end.text));
            // With no reason kept, the next open is reported as a plain capture and not as a
            // recovery.
            last_reason.reset();
            break;
        case EndKind::failed:
            report_audio_warning(sinks, fmt::format(fmt::runtime(kStopped), label, end.text));
            wait_unless_stopped(*stop);
            // If the next open fails with the same text, it is not reported twice; if it works,
            // the user hears that the source is back.
            last_reason = end.text;
            break;
        }
    }
}

// Destroying a joinable std::thread ends the program, hence the detach. Both checks matter after a
// move, which leaves `stop` null and `thread` engaged but no longer joinable.
AudioCapture::~AudioCapture() {
    if (stop) stop->set();
    if (thread && thread->joinable()) thread->detach();
}

// An entry joins `captures` and `feed_urls` only after its thread has started, so the two lists
// match index by index and a skipped source leaves no URL behind.
AudioCaptureSet start_audio_captures(const std::vector<std::string>& ids, const tools::NoticeSinks& sinks) {
    AudioCaptureSet set;
    std::vector<AudioSource> started;
    // Filled at the first identifier that does not parse, then reused. A failed listing is kept as
    // an empty one, so it is not repeated for each further name.
    std::optional<std::vector<AudioEndpoint>> named_inputs;
    for (const auto& id : ids) {
        auto source = parse_audio_source(id);
        if (!source) {
            if (!named_inputs) {
                auto inv = inventory_audio_devices();
                named_inputs = inv ? inv->capture_endpoints : std::vector<AudioEndpoint>{};
            }
            if (auto resolved = resolve_named_input(id, *named_inputs)) source = parse_audio_source(*resolved);
        }
        if (!source) {
            report_audio_warning(sinks, fmt::format(fmt::runtime(kNotAudioSource), id));
            continue;
        }
        // Compares parsed sources, so different spellings of one source start a single capture. A
        // source that failed to start is not in the list and may be tried again.
        if (std::find(started.begin(), started.end(), *source) != started.end()) continue;
        const std::string canonical = format_audio_source(*source);
        const std::string label = audio_source_label(*source, std::nullopt);
        auto feed = open_audio_feed(canonical);
        if (!feed) {
            report_audio_warning(sinks, fmt::format(fmt::runtime(kNoLocalPort), label, feed.error()));
            continue;
        }
        AudioCapture capture;
        capture.stop = std::make_shared<tools::StopRequest>();
        std::promise<void> finished;
        capture.finished = finished.get_future().share();
        try {
            // The thread owns or shares all it uses and never refers to `capture`, so that object
            // can move into the set and the thread can outlive it.
            capture.thread.emplace([source = *source, queue = feed->queue, sinks, stop = capture.stop,
                                    finished = std::move(finished), canonical]() mutable {
                // "lorvek-audio-" plus the identifier does not fit; "a-input:default" and the like do.
                name_thread("a-", canonical.substr(canonical.find('-') + 1));
                // An exception that left the thread function would end the whole program. Caught
                // here, it ends this capture only, and `finished` is still set below.
                try {
                    run_audio_capture(source, queue, sinks, stop);
                } catch (const std::exception& e) {
                    core::log::target(kCaptureLogTarget)->error("audio capture of {} failed: {}", canonical, e.what());
                } catch (...) {
                    core::log::target(kCaptureLogTarget)->error("audio capture of {} failed", canonical);
                }
                finished.set_value();
            });
        } catch (const std::system_error& e) {
            // A failed emplace leaves `thread` empty, so there is nothing to join or detach.
            report_audio_warning(sinks, fmt::format(fmt::runtime(kNoThread), label, e.what()));
            continue;  // dropping the feed lets its thread end by itself
        }
        set.feed_urls.push_back(fmt::format("tcp://127.0.0.1:{}", feed->port));
        capture.feed = std::move(*feed);
        started.push_back(*source);
        set.captures.push_back(std::move(capture));
    }
    return set;
}

void stop_audio_captures(std::vector<AudioCapture> captures) {
    // All flags are set before the first wait, so the threads wind down side by side within the
    // shared deadline.
    for (auto& c : captures)
        if (c.stop) c.stop->set();
    const auto deadline = Clock::now() + kStopDeadline;
    for (auto& c : captures) {
        if (c.thread) {
            // Woken by the thread's last act, so the stop goes on as soon as it has ended.
            if (c.finished.valid() && c.finished.wait_until(deadline) == std::future_status::ready) {
                // Only the return is left to the thread by now, so the join is short.
                c.thread->join();
            } else {
                core::log::target(kCaptureLogTarget)->warn("{} thread did not stop in time; leaving it", "audio capture");
                c.thread->detach();
            }
            // Leaves the destructor no thread to handle.
            c.thread.reset();
        }
        // Comes after the wait, so a thread that ended in time has made its last push before its
        // feed is stopped.
        stop_audio_feed(std::move(c.feed));
    }
}

RecorderAudio recorder_audio(AudioCaptureSet set) {
    RecorderAudio audio;
    audio.feed_urls = std::move(set.feed_urls);
    // Must run before the captures are moved away below. Each one adds two stop flags, its own and
    // its feed's.
    for (const auto& c : set.captures) {
        audio.stop_flags.push_back(c.stop);
        audio.stop_flags.push_back(c.feed.stop);
        audio.encoders.push_back(c.feed.encoder);
        audio.origins.push_back(c.feed.origin);
    }
    // AudioCapture can only be moved, so the captures sit behind a shared pointer and the closure
    // stays copyable. If `stop` is never called, dropping the last copy runs their destructors.
    auto held = std::make_shared<std::vector<AudioCapture>>(std::move(set.captures));
    audio.stop = [held] {
        stop_audio_captures(std::move(*held));
        // A second call finds no captures and has nothing to do.
        held->clear();
    };
    return audio;
}

std::shared_ptr<RecorderStartOptions> make_recorder_start_options() {
    auto options = std::make_shared<RecorderStartOptions>();
    options->audio = [](const std::vector<std::string>& sources, const tools::NoticeSinks& sinks) {
        return recorder_audio(start_audio_captures(sources, sinks));
    };
    return options;
}

std::shared_ptr<AudioSourceInventory> make_audio_source_inventory() {
    return std::make_shared<AudioSourceInventory>(AudioSourceInventory{&list_audio_sources});
}

}  // namespace lorvek::commands::audio
