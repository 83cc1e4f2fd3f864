/*
 * Keeps at most one overlay process in OverlayState and turns page frames into lines on its input.
 * A frame goes from overlay_render, through a page job, to render_overlay_frame, which writes to
 * the stored child or replaces it with a fresh one that gets the same frame. The lock on the child
 * is held for that whole exchange, so stopping the overlay or asking whether it runs waits for a
 * frame in progress. A stopped process leaves the state at once, so an old overlay can still be
 * closing while a new one starts. The probe is a separate short run whose answer is cached.
 */
#include "commands/overlay/overlay.hpp"

#include "app/tools.hpp"

#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/page_jobs.hpp"
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <vector>

namespace lorvek::commands::overlay {
namespace json = core::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array kModes = {"hud", "flash", "auto"};
constexpr std::array kAnchors = {"top-left", "top-right", "bottom-left", "bottom-right"};

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Objects rebuilt with their members in ascending byte order of the keys, all the way down.
json::Value sorted(const json::Value& value) {
    // Array items keep their places, since their order carries meaning; only the objects inside
    // them are rearranged.
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : value) out.push_back(sorted(item));
        return out;
    }
    if (!value.is_object()) return value;
    // The pointers refer to keys inside `value`, which stays unchanged here, so sorting copies no
    // strings. Bytes decide the order: "Z" comes before "a", and {"b":1,"a":{"d":2,"c":3}} becomes
    // {"a":{"c":3,"d":2},"b":1}.
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    json::Value out = json::Value::object();
    for (const std::string* key : keys) out[*key] = sorted(value.at(*key));
    return out;
}

// Writes the whole line, waiting at most kFrameWriteWait in all for room in the pipe.
std::expected<void, std::string> write_frame(core::Child& child, std::string_view line) {
    int fd = child.stdin_pipe().get();
    if (fd < 0) return std::unexpected(std::string("the overlay's input is closed"));
    // One deadline is shared by all the waits for this line, so several short waits together stay
    // near 250 ms instead of each getting that long. It is looked at only when a write could not
    // go on.
    auto deadline = std::chrono::steady_clock::now() + kFrameWriteWait;
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = core::io::write_some(fd, line.substr(done));
        // The pipe may take just a part of the line. With 100 of 300 bytes taken, the next try
        // starts at byte 100.
        if (n && *n > 0) {
            done += *n;
            continue;
        }
        // A full pipe is the one error worth waiting out. It is reported only because
        // render_overlay_frame made this end nonblocking; on a blocking descriptor the write
        // itself would hang and the deadline would go unchecked.
        if (!n && n.error() != EAGAIN && n.error() != EWOULDBLOCK) return std::unexpected(core::errno_text(n.error()));
        // The cast drops fractions of a millisecond, so the wait below adds one back: 249.6 ms
        // left becomes 249, then a wait of up to 250, just past the deadline rather than short of
        // it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("the overlay's input stayed full"));
        // A closed reader counts as ready: the next write fails with EPIPE and says so.
        if (auto ready = core::io::wait_ready(fd, core::io::Ready::write, left + std::chrono::milliseconds(1)); !ready)
            return std::unexpected(core::errno_text(ready.error()));
    }
    return {};
}

// Shared by rendering and probing, so the probe meets the same display backend as the overlay it
// describes. An empty WAYLAND_DISPLAY counts as unset and selects X11.
core::Command overlay_command(const fs::path& program) {
    core::Command command(program);
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    command.env("GDK_BACKEND", (wayland != nullptr && *wayland != '\0') ? "wayland" : "x11");
    return command;
}

// Ends a process without giving it time to close. The wait after the kill collects its exit
// status, without which it would stay a zombie. `child` must not be null on entry and is null
// afterwards.
void discard(std::unique_ptr<core::Child>& child) {
    child->kill();
    child->wait();
    child.reset();
}

}  // namespace

std::expected<void, std::string> validate_overlay_settings(const OverlaySettings& s) {
    if (std::find(kModes.begin(), kModes.end(), s.mode) == kModes.end())
        return std::unexpected(fmt::format("Unknown overlay mode: {}", s.mode));
    if (std::find(kAnchors.begin(), kAnchors.end(), s.anchor) == kAnchors.end())
        return std::unexpected(fmt::format("Unknown overlay corner: {}", s.anchor));
    if (s.offset > 96) return std::unexpected(std::string("The overlay's offset is at most 96px"));
    // Both ends are allowed. Written as a negated range so that NaN, for which each comparison is
    // false, is refused too.
    if (!(s.scale >= 0.75 && s.scale <= 2.0))
        return std::unexpected(std::string("The overlay's scale is between 0.75× and 2×"));
    return {};
}

OverlayPlaces installed_overlay_places() {
    OverlayPlaces places;
    places.exe_dir = app::tools::exe_dir();
    if (places.exe_dir) {
        // Installed, the resources live in share/lorvek beside bin/; in the build tree and in a
        // self-contained folder they lie beside the program itself.
        fs::path installed = places.exe_dir->parent_path() / "share" / "lorvek";
        // From /usr/bin this tries /usr/share/lorvek and falls back to /usr/bin when that is no
        // folder.
        places.resource_dir = is_folder(installed) ? installed : *places.exe_dir;
    }
    return places;
}

std::optional<fs::path> locate_overlay(const OverlayPlaces& places) {
    if (!places.exe_dir) return std::nullopt;
    fs::path program = *places.exe_dir / kOverlayProgram;
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return std::nullopt;
    return program;
}

// The resource folder wins over the build folder. Finding neither is no error: the overlay is then
// started without --fonts.
std::optional<fs::path> overlay_fonts_dir(const OverlayPlaces& places) {
    if (places.resource_dir) {
        fs::path fonts = *places.resource_dir / kFontsFolder;
        if (is_folder(fonts)) return fonts;
    }
    // A development run: the fonts the build put beside the overlay program.
    fs::path dev = fs::path(LORVEK_BUILD_DIR) / "bin" / kFontsFolder;
    if (is_folder(dev)) return dev;
    return std::nullopt;
}

std::expected<std::string, std::string> frame_line(const json::Value& frame) {
    return json::write_compact(sorted(frame));
}

std::expected<void, std::string> render_overlay_frame(OverlayState& state, const OverlayPlaces& places,
                                                      const json::Value& frame) {
    // Serialized before the lock is taken, so a frame that cannot be written as JSON leaves a
    // running overlay untouched.
    auto text = frame_line(frame);
    if (!text) return std::unexpected(text.error());
    std::string line = std::move(*text);
    line += '\n';

    auto held = state.child.lock();
    if (!held) return std::unexpected(held.error());
    std::unique_ptr<core::Child>& child = **held;
    if (child) {
        // try_wait comes first so that nothing is written to a process that has ended. A failed
        // write may have left half a line in the pipe, and the next frame would be joined to that
        // half, so such a process is not reused.
        if (!child->try_wait() && write_frame(*child, line)) return {};
        // Dead, or it would not take the frame: replace it, carrying this frame to the new one.
        discard(child);
    }

    // From here the state holds no child, and it stays that way on each early return below; the
    // next frame then tries to start one again.
    auto program = locate_overlay(places);
    if (!program) return std::unexpected(std::string(kNotAvailable));
    core::Command command = overlay_command(*program);
    if (auto fonts = overlay_fonts_dir(places)) command.arg("--fonts").arg(fonts->string());
    command.std_in(core::Stdio::pipe).std_out(core::Stdio::null).std_err(core::Stdio::inherit);
    auto spawned = command.spawn();
    if (!spawned) return std::unexpected(fmt::format("Could not start the overlay: {}", spawned.error()));
    auto fresh = std::make_unique<core::Child>(std::move(*spawned));
    if (!fresh->stdin_pipe()) {
        discard(fresh);
        return std::unexpected(std::string(kStartedWithoutInput));
    }
    // Our end only: the overlay's end of the pipe stays blocking.
    (void)core::io::set_nonblocking(fresh->stdin_pipe().get(), true);
    // The new process is stored only once it has taken its first frame, so one that never reads is
    // not kept for later frames.
    if (auto written = write_frame(*fresh, line); !written) {
        hand_to_reaper(std::move(fresh));
        return std::unexpected(fmt::format("The overlay did not take a frame: {}", written.error()));
    }
    child = std::move(fresh);
    return {};
}

// Polls 20 times, 50 ms apart, which makes about 1000 ms. try_wait also collects the exit status,
// so the early return leaves no zombie.
void reap_overlay_child(core::Child& child) {
    for (int i = 0; i < kReapChecks; ++i) {
        if (child.try_wait()) return;
        std::this_thread::sleep_for(kReapInterval);
    }
    child.kill();
    child.wait();
}

void stop_overlay(OverlayState& state) {
    auto held = state.child.lock();
    if (!held) return;
    // Moving the pointer out empties the state under the lock, so a frame that comes next starts a
    // new process instead of writing to a closed input.
    if (**held) hand_to_reaper(std::move(**held));
}

void hand_to_reaper(std::unique_ptr<core::Child> process) {
    // Shared rather than moved into the thread: when the thread cannot be created its lambda is
    // gone, and the catch block still needs the process to end it.
    std::shared_ptr<core::Child> child = std::move(process);
    child->close_stdin();
    try {
        std::thread([child] { reap_overlay_child(*child); }).detach();
    } catch (const std::system_error&) {
        // No thread to wait in: the input is closed already, so end it now rather than leave it.
        child->kill();
        child->wait();
    }
}

bool overlay_running(OverlayState& state) {
    auto running = state.child.with([](std::unique_ptr<core::Child>& child) {
        // This also notices an overlay that ended by itself. The ended child stays stored until
        // the next frame replaces it or a stop takes it out.
        return child != nullptr && !child->try_wait().has_value();
    });
    return running && *running;
}

json::Value overlay_probe(OverlayState& state, const OverlayPlaces& places) {
    // Only a success is stored, so a failed or timed-out probe is tried again on the next call.
    // The lock is not held while the probe runs: two early callers may each run one, and the later
    // result stays.
    if (auto cached = state.probe_cache.snapshot(); cached && *cached) return **cached;
    auto program = locate_overlay(places);
    if (!program) return nullptr;
    core::Command command = overlay_command(*program);
    command.arg("--probe").std_in(core::Stdio::null).std_out(core::Stdio::pipe).std_err(core::Stdio::null);
    auto out = command.output(kProbeTimeout);
    if (!out || out->timed_out || !out->status.success()) return nullptr;
    auto parsed = json::parse_strict(out->stdout_text);
    if (!parsed) return nullptr;
    (void)state.probe_cache.with([&](std::optional<json::Value>& cache) { cache = *parsed; });
    return *parsed;
}

json::Value overlay_status(OverlayState& state, const OverlayPlaces& places,
                           const std::optional<OverlaySettings>& settings) {
    json::Value out = json::Value::object();
    out["available"] = locate_overlay(places).has_value();
    out["running"] = overlay_running(state);
    out["probe"] = overlay_probe(state, places);
    out["settings"] = json::Value(settings.value_or(OverlaySettings{}));
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<void, std::string>> overlay_render(ipc::App& app, core::json::Value frame) {
    // Off the main thread: a frame may wait for the overlay to take it (kFrameWriteWait).
    auto job = [&app, &frame] {
        // The job borrows `frame`, a parameter kept in the coroutine's own state, so it stays
        // alive until the co_await below has finished.
        auto rendered = render_overlay_frame(app.state<OverlayState>(), installed_overlay_places(), frame);
        return rendered ? std::expected<int, std::string>(0) : std::expected<int, std::string>(std::unexpected(rendered.error()));
    };
    auto done = co_await core::runtime::run_page_job(core::runtime::overlay_jobs, job);
    if (!done) co_return std::unexpected(done.error());
    co_return std::expected<void, std::string>{};
}
#pragma GCC diagnostic pop

void overlay_stop(ipc::App& app) { stop_overlay(app.state<OverlayState>()); }

std::expected<app::AppSettings, std::string> set_overlay_settings(ipc::App& app, OverlaySettings settings) {
    if (auto valid = validate_overlay_settings(settings); !valid) return std::unexpected(valid.error());
    // Read now, because the settings are moved away by the store.
    bool enabled = settings.enabled;
    auto stored = app::store_overlay_settings(app.state<app::SettingsState>(), std::move(settings));
    if (!stored) return std::unexpected(stored.error());
    // Stopping comes after the store, so settings that were refused or not saved leave the overlay
    // running. Switching it on starts nothing here; the next frame does.
    if (!enabled) stop_overlay(app.state<OverlayState>());
    return stored;
}

core::runtime::Task<std::expected<core::json::Value, std::string>> get_overlay_status(ipc::App& app) {
    co_return co_await core::runtime::run_page_job(core::runtime::quick_jobs, [&app] {
        auto settings = app::settings_snapshot(app.state<app::SettingsState>());
        return std::expected<core::json::Value, std::string>(overlay_status(
            app.state<OverlayState>(), installed_overlay_places(), settings.overlay));
    }, core::runtime::page_work_pool());
}

}  // namespace lorvek::commands::overlay
