// The page may address loopback, and WebKit's network process is a child of the program: while a
// recording with sound starts, fetches from the real window to the audio feed's address (made before
// ffmpeg connects) are refused by the feed itself, and the recording's sound is the tone that played
// throughout.
#include "support/audio_analysis.hpp"
#include "support/env.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(AudioFeedReach, PageFetchesToTheFeedAreRefusedAndTheSoundIsKept) {
    lt::XvfbSession xvfb(1280, 720);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const std::string tone = home.path() + "/tone.wav";
    lt::write_tone_wav(tone, 440, 120);
    lt::BackgroundProcess playing({"paplay", tone});
    ASSERT_TRUE(lt::wait_for([&] { return !pulse.pactl("list short sink-inputs").empty(); }, 30s))
        << "paplay never reached the sound server";
    // The recording's ffmpeg waits a few seconds before it connects to its feed (the stand-in execs
    // the real one, so its pid is the one the program started): the page's fetches come first.
    std::string real = lt::run_capture("command -v ffmpeg");
    while (!real.empty() && (real.back() == '\n' || real.back() == ' ')) real.pop_back();
    ASSERT_FALSE(real.empty());
    lt::TempDir tools;
    const fs::path stand_in = fs::path(tools.path()) / "ffmpeg";
    const fs::path args_seen = fs::path(tools.path()) / "args";
    std::ofstream(stand_in) << "#!/bin/sh\ncase \"$*\" in *tcp://127.0.0.1:*) echo \"$*\" > '" << args_seen.string()
                            << "'; sleep 6;; esac\nexec " << real << " \"$@\"\n";
    fs::permissions(stand_in, fs::perms::owner_all);
    lt::ScopedEnv path("PATH", tools.path() + ":" + std::getenv("PATH"));
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(lt::page::kWaitForBridge), "object");

    const fs::path root = fs::path(home.path()) / "Videos" / "lorvek";
    // The start answers once ffmpeg runs; the page does not wait for it.
    driver.run("window.__started = window.__lorvek.invoke('start_recording', {config: arguments[0]})"
               ".catch((e) => ({rejected: String(e && e.message || e)})); return null;",
               json::array({json{{"output_dir", root.string()},
                                 {"encoder", "cpu"},
                                 {"framerate", 30},
                                 {"capture_cursor", false},
                                 {"audio_sources", json::array({"win-loopback:default"})}}}));

    // The feed's address, as the recording's ffmpeg is given it.
    const fs::path log = fs::path(home.path()) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    std::smatch found;
    std::string args;
    const std::regex feed_address(R"(-i tcp://127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(lt::wait_for([&] {
        args = lt::read_file_or_empty(args_seen.string());
        return std::regex_search(args, found, feed_address);
    }, 60s, 10ms)) << args;
    const std::string address = "http://127.0.0.1:" + found[1].str() + "/";
    std::string text = lt::read_file_or_empty(log.string());
    const std::size_t refusals_before = count_of(text, "audio feed win-loopback:default: refused");

    // Fetches and a media element from the page: none gets a byte of the feed.
    const json fetched = driver.run(R"(
        const out = [];
        for (let i = 0; i < 4; i++) {
            const stop = new AbortController();
            const timer = setTimeout(() => stop.abort(), 30000);
            try {
                const res = await fetch(arguments[0], { signal: stop.signal, cache: 'no-store' });
                const body = await res.arrayBuffer();
                out.push('answered ' + res.status + ' with ' + body.byteLength + ' bytes');
            } catch (e) {
                out.push(stop.signal.aborted ? 'hung' : 'refused');
            }
            clearTimeout(timer);
        }
        const audio = new Audio();
        const played = await new Promise((done) => {
            audio.onerror = () => done('refused');
            audio.onloadeddata = () => done('played');
            setTimeout(() => done('hung'), 30000);
            audio.src = arguments[0];
        });
        out.push(played);
        return out;)",
                                     json::array({address}));
    EXPECT_EQ(fetched, json::array({"refused", "refused", "refused", "refused", "refused"})) << fetched.dump();
    const json started = driver.run("return await window.__started;");
    ASSERT_EQ(started["recording"], true) << started.dump();
    const std::string capture = (fs::path(started["session_dir"].get<std::string>()) / "capture.mp4").string();

    // The refusals are the feed's own: the fetches reached it, and (ffmpeg not yet connected) it
    // turned them away for not being the recording's ffmpeg, WebKit's process though a child.
    EXPECT_TRUE(lt::wait_for([&] {
        text = lt::read_file_or_empty(log.string());
        return count_of(text, "audio feed win-loopback:default: refused") >= refusals_before + 4;
    }, 30s)) << text;
    EXPECT_NE(text.find("refused a connection that did not come from this recording's ffmpeg"), std::string::npos) << text;

    // The recording keeps its sound: the tone, from start to end.
    ASSERT_TRUE(lt::wait_for([&] { return lt::media_seconds(capture) >= 4.0; }, 60s));
    const json stopped = driver.run(
        "try { await window.__lorvek.invoke('stop_recording'); return {ok: true}; } catch (e) { return {rejected: String(e && e.message || e)}; }");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    const auto sound = lt::decode_mono_48k({"-i", "file:" + capture});
    ASSERT_GT(sound.size(), 48000u * 3);
    EXPECT_NEAR(lt::dominant_frequency(sound), 440, 3);
    // Every second of the second half carries it (the feed was never taken from ffmpeg).
    for (std::size_t at = sound.size() / 2; at + 48000 <= sound.size(); at += 48000) {
        const std::vector<float> second(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                        sound.begin() + static_cast<std::ptrdiff_t>(at + 48000));
        EXPECT_GT(lt::tone_amplitude(second, 440), 0.02) << "at sample " << at;
    }
}
