// The sound system as the audio capture sees it: the default output and input devices, the input
// devices, the programs that play sound, and capture streams on a device or on one program's
// sound. One Connection belongs to one thread; its streams are used on that thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lorvek::platform::audio {

// What went wrong, sorted into the cases the user is told about in words of their own.
enum class ErrorKind {
    unsupported,  // this sound system cannot do it
    blocked,      // access refused
    not_found,    // no such device
    invalidated,  // the device went away or changed under the stream
    busy,         // another program holds the device
    other,        // described by the sound system
    wrapper,      // a failure of this layer itself, without a sound-system code
};

struct AudioError {
    ErrorKind kind = ErrorKind::other;
    std::string description;  // the sound system's own words
    std::string code;         // the sound system's code as text; empty for `wrapper`
};

enum class Flow { render, capture };

struct Endpoint {
    std::string id;
    std::string name;
};

enum class SampleType { f32, s16, s24, s32, unreadable };

struct StreamFormat {
    SampleType type = SampleType::f32;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
};

// The format every capture asks for first.
inline constexpr StreamFormat kRequestedFormat{SampleType::f32, 2, 48000};

struct Packet {
    std::size_t frames = 0;
    bool silent = false;  // the sound system marked these frames as silence (the bytes are zeros)
};

class CaptureStream {
public:
    struct Impl;
    explicit CaptureStream(std::unique_ptr<Impl> impl);
    CaptureStream(CaptureStream&&) noexcept;
    CaptureStream& operator=(CaptureStream&&) noexcept;
    ~CaptureStream();

    StreamFormat format() const;
    std::expected<void, AudioError> start();
    void stop();  // errors are of no interest once the stream is being let go
    // Waits at most `limit` for sound or news on the stream.
    void wait(std::chrono::milliseconds limit);
    // The next packet's bytes replace `bytes` (sized to exactly what the system returned);
    // none when nothing is ready. An error ends the stream.
    std::expected<std::optional<Packet>, AudioError> next_packet(std::vector<std::byte>& bytes);

private:
    std::unique_ptr<Impl> impl_;
};

class Connection {
public:
    struct Impl;
    // Connects to the sound server; never starts one.
    static std::expected<Connection, AudioError> open();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // The default device; `not_found` when there is none.
    std::expected<Endpoint, AudioError> default_endpoint(Flow flow);
    std::expected<Endpoint, AudioError> endpoint(Flow flow, const std::string& id);
    // The devices in the system's order (for capture: inputs, without the outputs' monitors).
    std::expected<std::vector<Endpoint>, AudioError> endpoints(Flow flow);
    // Process ids of the programs with a playback stream, each once, in the order found.
    std::expected<std::vector<std::uint32_t>, AudioError> session_pids();
    bool per_program_supported() const;
    // The device's own format.
    std::expected<StreamFormat, AudioError> mix_format(Flow flow, const Endpoint& device);
    // Captures a device in `format` (an output is captured in loopback). The stream stays on this
    // device: when the device goes away, the stream fails instead of moving.
    std::expected<CaptureStream, AudioError> open_endpoint(Flow flow, const Endpoint& device, StreamFormat format);
    // Captures, mixed, every playback stream whose process `belongs` says is part of the program,
    // including streams opened later; in the requested format.
    std::expected<CaptureStream, AudioError> open_program(std::function<bool(std::uint32_t pid)> belongs);

private:
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace lorvek::platform::audio
