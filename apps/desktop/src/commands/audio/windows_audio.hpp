// Sound sources: their identifiers ("win-loopback:default", "win-input:default", "win-input:" plus
// a device id, "win-app:" plus a program's file name), labels, the inventory of the sound system
// (defaults, input devices, programs playing sound), the list the recording picker offers, and the
// choice of the process whose sound a per-program source captures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/audio/audio_handoff.hpp"
#include "commands/audio/audio_source_id.hpp"
#include "platform/audio_client.hpp"

namespace lorvek::commands::audio {

struct AudioEndpoint {
    std::string id;
    std::string name;
    bool operator==(const AudioEndpoint&) const = default;
};

struct ProcessEntry {
    std::string name;  // the program's file name as the process list gives it
    std::optional<std::uint32_t> parent_pid;
    std::uint32_t pid = 0;
};

struct AudioDeviceInventory {
    std::optional<AudioEndpoint> default_render;
    std::optional<AudioEndpoint> default_capture;
    std::vector<AudioEndpoint> capture_endpoints;
    std::vector<std::uint32_t> session_pids;
    std::vector<ProcessEntry> processes;
    std::uint32_t own_pid = 0;
    bool per_program_supported = true;
};

// Every audio error, in words for the user.
std::string audio_error_text(const platform::audio::AudioError& error);

// Every running process with its file name and parent.
std::vector<ProcessEntry> read_process_entries();

std::expected<AudioDeviceInventory, std::string> take_audio_inventory();
// The same on a short-lived thread of its own.
std::expected<AudioDeviceInventory, std::string> inventory_audio_devices();

// The picker's sources; its warnings are appended to `warnings`.
std::vector<AudioSourceItem> list_audio_sources(std::vector<std::string>& warnings);
std::vector<AudioSourceItem> list_audio_source_items(const AudioDeviceInventory& inventory);

// A device name (not an identifier) to "win-input:{id}", or a 31-character prefix of one.
std::optional<std::string> resolve_named_input(std::string_view text, const std::vector<AudioEndpoint>& endpoints);

std::vector<std::uint32_t> matching_process_pids(const std::vector<ProcessEntry>& processes, std::string_view name);
// The root of the program's process tree whose sound a program source captures.
std::optional<std::uint32_t> find_program_pid(const std::vector<ProcessEntry>& processes, std::string_view name,
                                              const std::vector<std::uint32_t>& session_pids);
// True when `pid` is `root` or descends from it (at most 64 generations looked at).
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

inline constexpr std::string_view kInventoryFailedWarning =
    "The sound server did not list its audio devices ({}), so this recording may be silent.";
inline constexpr std::string_view kPerProgramUnsupportedWarning =
    "Recording one program's audio needs a sound server that can capture single playback streams. System audio "
    "still records everything you hear.";
inline constexpr std::string_view kNoDefaultOutputWarning =
    "The sound server has no default output device, so there is no system audio to record.";
inline constexpr std::string_view kInventoryPanicked = "enumerating audio devices panicked";

}  // namespace lorvek::commands::audio
