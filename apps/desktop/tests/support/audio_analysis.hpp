// Sound checks for tests: decode a file or stream with the real ffmpeg into mono float samples,
// find the strongest frequency, and measure the level of one frequency.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lorvek::testing {

// `name` plus this process's id, as copy_player names its copies.
std::string unique_program_name(const std::string& name);

// ffmpeg `input_args` ... -f f32le -ac 1 -ar 48000; throws when ffmpeg fails or times out.
std::vector<float> decode_mono_48k(const std::vector<std::string>& input_args, int timeout_seconds = 30);
// The same, with `started` told ffmpeg's pid as soon as it runs (an audio feed serves only the
// process it is told of).
std::vector<float> decode_mono_48k(const std::vector<std::string>& input_args, const std::function<void(pid_t)>& started,
                                   int timeout_seconds = 30);

// The frequency (Hz) of the largest FFT bin over the first power-of-two run of samples.
double dominant_frequency(const std::vector<float>& samples, double rate = 48000.0);

// The amplitude of one frequency (Goertzel), about 0.5 for a sine of amplitude 0.5.
double tone_amplitude(const std::vector<float>& samples, double frequency, double rate = 48000.0);

// The largest tone_amplitude over windows of `window_seconds`: the level of a tone that a source
// delivered with gaps (a stand-in paced in real time on a loaded machine), gaps left out.
double strongest_tone_amplitude(const std::vector<float>& samples, double frequency, double window_seconds = 0.5,
                                double rate = 48000.0);

double peak_level(const std::vector<float>& samples);

// A copy of pacat in `dir`, named `name` plus this process's id (program names are seen machine-wide,
// and other test programs run at the same time): a player that is a program of its own (with "play"
// in its name it plays the file it is given). Returns the copy's path; its file name is the
// program's name.
std::string copy_player(const std::string& dir, const std::string& name);

// A stereo WAV of a sine made with sox.
void write_tone_wav(const std::string& path, double frequency, double seconds, double amplitude = 0.5);

}  // namespace lorvek::testing
