/*
 * Checks how audio source ids are parsed, formatted, labelled and listed, first on hand-built data
 * and then against a sound server. The first group feeds strings, endpoint lists and process
 * tables straight to the functions, so it needs no server; only its process tree check looks at
 * real processes. The second group goes through the environment: one test starts a PulseSession
 * with a microphone and a playing program, the other points PULSE_SERVER at a socket that nobody
 * serves. Both end in the list of sources and the warnings that come with it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/audio/windows_audio.hpp"
#include "support/audio_analysis.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::audio;
using Kind = AudioSource::Kind;
namespace pa = lorvek::platform::audio;

TEST(AudioSourceIds, ParseFormatAndLabel) {
    struct Case {
        std::string text;
        std::optional<AudioSource> source;
        std::string canonical;
        std::string label;
    };
    // The rows fix the rules: outer white space is dropped, the prefix must be lower case, and a
    // blank device or program name is refused. Program names are folded to lower case, including
    // letters outside ASCII (É becomes é), while the label also loses ".exe".
    const std::vector<Case> cases = {
        {" win-loopback:default\t", AudioSource{Kind::loopback_default, {}}, "win-loopback:default", "System audio"},
        {"WIN-LOOPBACK:DEFAULT", std::nullopt, "", ""},
        {"win-input:default", AudioSource{Kind::input_default, {}}, "win-input:default", "The default microphone"},
        {"win-input:alsa_input.usb-Mic", AudioSource{Kind::input, "alsa_input.usb-Mic"}, "win-input:alsa_input.usb-Mic",
         "The microphone"},
        {"win-input:", std::nullopt, "", ""},
        {"win-app:", std::nullopt, "", ""},
        {"win-app:   ", std::nullopt, "", ""},
        {"win-app:  Discord.EXE", AudioSource{Kind::app, "discord.exe"}, "win-app:discord.exe", "discord audio"},
        {"win-app:ÉCLAIR", AudioSource{Kind::app, "éclair"}, "win-app:éclair", "éclair audio"},
        {"speakers", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_audio_source(c.text);
        EXPECT_EQ(parsed, c.source) << c.text;
        // A refused text has nothing to format, so the empty strings in those rows are never
        // compared.
        if (!parsed) continue;
        EXPECT_EQ(format_audio_source(*parsed), c.canonical) << c.text;
        // The canonical form must parse back to the same source, otherwise a stored id could
        // change its meaning when read again.
        EXPECT_EQ(parse_audio_source(format_audio_source(*parsed)), parsed) << c.text;
        EXPECT_EQ(audio_source_label(*parsed, std::nullopt), c.label) << c.text;
    }
    // A known device name replaces the generic "The microphone".
    EXPECT_EQ(audio_source_label(AudioSource{Kind::input, "x"}, "USB Mic"), "USB Mic");
    // Only one ".exe" at the very end is cut, in either case, and the rest keeps its capitals.
    // ".exe" alone stays whole, since cutting it would leave an empty name.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"Game.EXE", "Game"}, {" x.exe ", "x"}, {".exe", ".exe"}, {"setup.exe.bak", "setup.exe.bak"}, {"paplay", "paplay"}})
        EXPECT_EQ(program_display_name(in), out) << in;
}

TEST(AudioSourceIds, NamedInputsResolveByWholeNameOrA31CharacterCut) {
    const std::string name = "Microphone (High Definition Aud";  // 31 characters
    const std::string full = name + "io Device)";                // 41 characters
    std::vector<AudioEndpoint> endpoints{{"mic-a", "Line In"}, {"mic-b", full}};
    EXPECT_EQ(resolve_named_input(full, endpoints), "win-input:mic-b");
    // The 31-character cut finds the 41-character endpoint, and the spaces around it don't count.
    EXPECT_EQ(resolve_named_input(" " + name + " ", endpoints), "win-input:mic-b");
    // One character shorter is refused, although it is just as much a prefix of the full name.
    EXPECT_EQ(resolve_named_input(name.substr(0, 30), endpoints), std::nullopt);
    EXPECT_EQ(resolve_named_input("Line In", endpoints), "win-input:mic-a");
    EXPECT_EQ(resolve_named_input("  ", endpoints), std::nullopt);
}

TEST(AudioSourceIds, PickerListsDevicesThenOtherProgramsSorted) {
    AudioDeviceInventory inv;
    inv.default_render = AudioEndpoint{"sink", "Speakers"};
    inv.default_capture = AudioEndpoint{"mic", "Headset"};
    inv.capture_endpoints = {{"mic", "Headset"}, {"line", "Line In"}};
    // Pid 100 is the program itself, so its child 101 and grandchild 102 belong to its own tree.
    inv.own_pid = 100;
    inv.processes = {{"lorvek_desktop", 1, 100}, {"helper", 100, 101}, {"grandchild", 101, 102},
                     {"Spotify", 1, 200},        {"chrome.exe", 1, 201}, {"Chrome.exe", 1, 202},
                     {"firefox", 1, 203},        {"Discord.exe", 1, 204}};
    // 102 is dropped as part of the own tree (102 to 101 to 100), and 0 and 999 have no process
    // entry. 201 and 202 differ only in case and fold into one row, which leaves four programs.
    inv.session_pids = {0, 102, 200, 201, 202, 203, 204, 999};
    auto items = list_audio_source_items(inv);
    std::vector<std::string> ids, labels;
    for (const auto& i : items) {
        ids.push_back(i.id);
        labels.push_back(i.label);
    }
    // Devices come first in a fixed order, then programs sorted by id. The default microphone
    // appears twice: once as "default", once under its own id.
    EXPECT_EQ(ids, (std::vector<std::string>{"win-loopback:default", "win-input:default", "win-input:mic",
                                             "win-input:line", "win-app:chrome.exe", "win-app:discord.exe",
                                             "win-app:firefox", "win-app:spotify"}));
    EXPECT_EQ(labels[0], "System audio \u00b7 Speakers");
    EXPECT_EQ(labels[1], "Default microphone \u00b7 Headset");
    EXPECT_EQ(labels[4], "chrome audio");
    // The id is lower case, but the label keeps the capitals of the process entry.
    EXPECT_EQ(labels[5], "Discord audio");
    EXPECT_TRUE(items[0].is_default && items[1].is_default && !items[2].is_default);
    EXPECT_EQ(items[4].kind, "application");

    // Without per-program capture the four program rows go and the four device rows stay.
    inv.per_program_supported = false;
    EXPECT_EQ(list_audio_source_items(inv).size(), 4u);
}

TEST(AudioSourceIds, ProgramProcessChoice) {
    std::vector<ProcessEntry> procs{{"game.exe", 1, 120}, {"game.exe", 1, 80}, {"other", 1, 5}};
    // A process that has a sound session wins over others of the same name.
    EXPECT_EQ(find_program_pid(procs, "game.exe", {120}), 120u);
    // With no session to go by, 80 is chosen although 120 stands first in the table.
    EXPECT_EQ(find_program_pid(procs, "GAME.EXE", {}), 80u);
    EXPECT_EQ(find_program_pid(procs, "missing", {}), std::nullopt);
    // Matches ignore case and keep the order of the table.
    EXPECT_EQ(matching_process_pids(procs, "Game.exe"), (std::vector<std::uint32_t>{120, 80}));

    std::vector<ProcessEntry> launcher{{"game", 1, 10}, {"game", 10, 11}, {"game", 11, 12}};
    EXPECT_EQ(find_program_pid(launcher, "game", {12}), 10u);  // climbs to the topmost of the same name

    std::vector<ProcessEntry> chain;
    // Each entry's parent is the one before it, so the same name could be followed from 1039 down
    // to 1000; the limit stops the climb at 1007.
    for (std::uint32_t pid = 1000; pid < 1040; ++pid) chain.push_back({"x", pid - 1, pid});
    EXPECT_EQ(find_program_pid(chain, "x", {1039}), 1039u - 32u);  // at most 32 steps

    // The first argument is the process, the second the root of the tree: a child is inside its
    // parent's tree, not the reverse.
    EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getppid())));
    EXPECT_FALSE(in_process_tree(static_cast<std::uint32_t>(::getppid()), static_cast<std::uint32_t>(::getpid())));
}

// For a missing or removed device the kind picks the wording and the server's message is dropped;
// the other two kinds pass the message on. An empty detail adds no comma.
TEST(AudioSourceIds, ErrorTexts) {
    EXPECT_EQ(audio_error_text({pa::ErrorKind::not_found, "No such entity", "pulse error 5"}),
              "the device is not there, pulse error 5");
    EXPECT_EQ(audio_error_text({pa::ErrorKind::invalidated, "Entity killed", "pulse error 12"}),
              "the device was removed or changed, pulse error 12");
    EXPECT_EQ(audio_error_text({pa::ErrorKind::other, "Connection refused", "pulse error 6"}),
              "Connection refused, pulse error 6");
    EXPECT_EQ(audio_error_text({pa::ErrorKind::wrapper, "Could not find a compatible format", ""}),
              "Could not find a compatible format");
}

TEST(AudioInventoryOnPulse, ListsDefaultsInputsAndPlayingPrograms) {
    lorvek::testing::TempDir dir;
    const std::string fifo = dir.path() + "/mic.fifo";
    lorvek::testing::PulseSession pulse(
        "load-module module-pipe-source source_name=lorvek_test_mic file=" + fifo +
        " format=float32le rate=48000 channels=2 source_properties=device.description=TestMic\n"
        "set-default-source lorvek_test_mic");
    const std::string wav = dir.path() + "/tone.wav";
    lorvek::testing::write_tone_wav(wav, 440, 20);
    // Another program on the desktop, not one this process started (those are never listed).
    // A program of its own name: paplay itself is a link to pacat.
    const std::string program = lorvek::testing::copy_player(dir.path(), "playtone");
    lorvek::testing::DetachedProcess player({program, wav});

    std::optional<AudioDeviceInventory> inv;
    // Each pass takes a new inventory, and a failed one ends the test at once. If the 30 seconds
    // run out, the last inventory is kept and the session check below fails.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < bound;) {  // until the player's stream is up
        auto taken = inventory_audio_devices();
        ASSERT_TRUE(taken) << taken.error();
        inv = *taken;
        if (!inv->session_pids.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(inv->default_render);
    EXPECT_EQ(inv->default_render->id, "lorvek_test_sink");
    ASSERT_TRUE(inv->default_capture);
    EXPECT_EQ(inv->default_capture->name, "TestMic");
    // PulseAudio gives each sink a monitor source; the exact comparison shows that it isn't listed
    // as a microphone.
    EXPECT_EQ(inv->capture_endpoints, (std::vector<AudioEndpoint>{{"lorvek_test_mic", "TestMic"}}));
    EXPECT_EQ(inv->session_pids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(player.pid())}));

    std::vector<std::string> warnings;
    auto items = list_audio_sources(warnings);
    EXPECT_TRUE(warnings.empty());
    // System audio, the default microphone, the same microphone by id, and the player.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].label, "System audio \u00b7 Null Output");
    EXPECT_EQ(items[2].id, "win-input:lorvek_test_mic");
    EXPECT_EQ(items[3].id, "win-app:" + lorvek::testing::unique_program_name("playtone"));
    EXPECT_EQ(items[3].label, lorvek::testing::unique_program_name("playtone") + " audio");

    pulse.pactl("unload-module module-null-sink");
    // Cleared so that the comparison below sees only what the second call reports.
    warnings.clear();
    items = list_audio_sources(warnings);
    EXPECT_EQ(warnings, (std::vector<std::string>{std::string(kNoDefaultOutputWarning)}));
}

TEST(AudioInventoryOnPulse, NoServerGivesTheSilentRecordingWarning) {
    lorvek::testing::TempDir dir;
    // The directory is new, so no socket exists at this path and the connection fails.
    setenv("PULSE_SERVER", ("unix:" + dir.path() + "/nobody").c_str(), 1);
    std::vector<std::string> warnings;
    EXPECT_TRUE(list_audio_sources(warnings).empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("The sound server did not list its audio devices (")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("), so this recording may be silent.")) << warnings[0];
    // The variable belongs to the whole process, so tests that run later would inherit the dead
    // address.
    unsetenv("PULSE_SERVER");
}
