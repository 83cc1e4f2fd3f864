/*
 * Turns sound into numbers a test can compare, and makes sound sources to measure. ffmpeg's output
 * is collected in memory as mono 48 kHz floats, and the measuring functions work on those samples
 * alone, so the `rate` passed to them must match. Failures of the outside programs are thrown as
 * exceptions, while too little input to measure gives 0. No state is kept between calls.
 */
#include "support/audio_analysis.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <stdexcept>

#include "core/child_process.hpp"

namespace lorvek::testing {

std::vector<float> decode_mono_48k(const std::vector<std::string>& input_args, int timeout_seconds) {
    core::Command cmd("ffmpeg");
    cmd.args({"-hide_banner", "-nostdin", "-v", "error"});
    // The caller's arguments come before the output options, so they must name the input
    // themselves, including `-i`.
    for (const auto& a : input_args) cmd.arg(a);
    cmd.args({"-f", "f32le", "-ac", "1", "-ar", "48000", "pipe:1"});
    auto out = cmd.output(std::chrono::seconds(timeout_seconds), {});
    if (!out) throw std::runtime_error("ffmpeg did not run: " + out.error());
    if (out->timed_out || !out->status.success())
        throw std::runtime_error("ffmpeg failed (" + out->status.text() + "): " + out->stderr_text);
    // Four bytes make one sample, so a second of sound is 192000 bytes or 48000 floats; an
    // incomplete sample at the end is dropped. Copying the bytes avoids reading floats from a text
    // buffer.
    std::vector<float> samples(out->stdout_text.size() / 4);
    std::memcpy(samples.data(), out->stdout_text.data(), samples.size() * 4);
    return samples;
}

std::vector<float> decode_mono_48k(const std::vector<std::string>& input_args, const std::function<void(pid_t)>& started,
                                   int timeout_seconds) {
    core::Command cmd("ffmpeg");
    cmd.args({"-hide_banner", "-nostdin", "-v", "error"});
    for (const auto& a : input_args) cmd.arg(a);
    // Error output is discarded, so a failure here can report only the exit status.
    cmd.args({"-f", "f32le", "-ac", "1", "-ar", "48000", "pipe:1"}).std_in(core::Stdio::null).std_out(core::Stdio::pipe)
        .std_err(core::Stdio::null);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error("ffmpeg did not run: " + child.error());
    // Called before the first read, so a source that waits to be told the pid can begin to
    // deliver.
    started(child->pid());
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char block[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{child->stdout_pipe().get(), POLLIN, 0};
        // Waits at most 100 ms at a time, so the deadline is checked even while ffmpeg sends
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(p.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    // Reached at end of output, on a read error or at the deadline. ffmpeg then has 5 seconds to
    // exit, so a call can outlast `timeout_seconds` by that much.
    auto status = child->wait_for(std::chrono::seconds(5));
    if (!status) {
        child->kill();
        child->wait();
        throw std::runtime_error("ffmpeg did not finish in time");
    }
    if (!status->success()) throw std::runtime_error("ffmpeg failed (" + status->text() + ")");
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

double dominant_frequency(const std::vector<float>& samples, double rate) {
    // Takes the largest power of two that fits, up to 262144. One second at 48 kHz gives 32768
    // samples, and so bins about 1.46 Hz wide.
    std::size_t n = 1;
    while (n * 2 <= samples.size() && n < (1u << 18)) n *= 2;
    if (n < 1024) return 0.0;
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A Hann window fades both ends to zero, which keeps a tone that falls between bins from
        // smearing across the spectrum.
        double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
        a[i] = samples[i] * w;
    }
    // Puts the samples in bit-reversed order, as the in-place passes below need. With n = 8, index
    // 1 (001) trades with 4 (100); `i < j` makes each pair swap once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Each pass joins pairs of half-length transforms into one of length `len`, until one covers
    // all n samples.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t j = 0; j < len / 2; ++j) {
                auto u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
    // Bin 0 is the constant offset, not a tone, and the bins above n / 2 mirror the lower ones for
    // real input.
    std::size_t best = 1;
    for (std::size_t k = 1; k < n / 2; ++k)
        if (std::abs(a[k]) > std::abs(a[best])) best = k;
    // With n = 32768 at 48 kHz, a 1000 Hz tone peaks in bin 683, which reads as about 1000.5 Hz.
    return static_cast<double>(best) * rate / static_cast<double>(n);
}

double tone_amplitude(const std::vector<float>& samples, double frequency, double rate) {
    if (samples.empty()) return 0.0;
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over N samples has magnitude about A * N / 2: 0.5 over 48000 gives
    // 12000, scaled back to 0.5. Rounding can push the power just below zero, which would make the
    // root NaN.
    return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(samples.size());
}

double strongest_tone_amplitude(const std::vector<float>& samples, double frequency, double window_seconds, double rate) {
    const auto window = static_cast<std::size_t>(window_seconds * rate);
    if (window == 0 || samples.size() <= window) return tone_amplitude(samples, frequency, rate);
    double best = 0;
    // Windows overlap by half. With 48000 samples and a 24000 window they start at 0, 12000 and
    // 24000; a remainder too short for a full window is left out.
    for (std::size_t at = 0; at + window <= samples.size(); at += window / 2) {
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      samples.begin() + static_cast<std::ptrdiff_t>(at + window));
        best = std::max(best, tone_amplitude(part, frequency, rate));
    }
    return best;
}

double peak_level(const std::vector<float>& samples) {
    double peak = 0;
    for (float x : samples) peak = std::max(peak, static_cast<double>(std::fabs(x)));
    return peak;
}

std::string unique_program_name(const std::string& name) { return name + "_" + std::to_string(::getpid()); }

std::string copy_player(const std::string& dir, const std::string& name) {
    auto pacat = core::find_in_path("pacat");
    if (!pacat) throw std::runtime_error("pacat is not on PATH");
    const std::string path = dir + "/" + unique_program_name(name);
    // copy_file throws when the target exists, so each name can be used once per folder within a
    // process.
    std::filesystem::copy_file(*pacat, path);
    return path;
}

void write_tone_wav(const std::string& path, double frequency, double seconds, double amplitude) {
    core::Command cmd("sox");
    cmd.args({"-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", std::to_string(seconds), "sine",
              std::to_string(frequency), "vol", std::to_string(amplitude)});
    auto out = cmd.output(std::chrono::seconds(30), {});
    if (!out || !out->status.success()) throw std::runtime_error("sox could not write " + path);
}

}  // namespace lorvek::testing
