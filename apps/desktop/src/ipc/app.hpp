// The application handle that command bodies receive: the state records it was made from (one per
// type, every one given at creation, alive as long as the App) and the way back to the main thread.
//
// The records' types are only declared here: `ipc/` includes none of their rooms, and a command body
// that reads a record includes that record's own header. `App::state<T>()` compiles only for a type
// the App holds, and an `AppRecords` missing a record does not compile: no lookup fails at run time.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/guarded.hpp"

namespace lorvek::app {
struct StoredTokens;
struct AppSettings;
using TokenStore = core::Guarded<StoredTokens>;
using SettingsState = core::Guarded<AppSettings>;
class PathGrants;
class WindowOps;
}  // namespace lorvek::app

namespace lorvek::commands::record {
class LiveRecording;
struct RecorderState;
struct TimelinePageRate;
}  // namespace lorvek::commands::record

namespace lorvek::commands::game {
struct GameContext;
}

namespace lorvek::commands::hotkeys {
struct HotkeyState;
struct QueueMarker;
using QueueState = core::Guarded<QueueMarker>;
struct HotkeyFacility;
}  // namespace lorvek::commands::hotkeys

namespace lorvek::commands::overlay {
struct OverlayState;
}

namespace lorvek::commands::audio {
struct RecorderStartOptions;
struct AudioSourceInventory;
}  // namespace lorvek::commands::audio

namespace lorvek::commands::media {
struct RunningUploads;
}

namespace lorvek::ipc {

class Events;

// A record handed to the App: never empty, and with no default, so a record left out of an
// `AppRecords` is a compile error.
template <class T>
class Held {
public:
    template <class U>
        requires std::convertible_to<U*, T*>
    Held(std::shared_ptr<U> record) : record_(std::move(record)) {  // NOLINT: implicit by design
        if (!record_) throw std::invalid_argument("an empty state record was handed to the App");
    }

    T& operator*() const { return *record_; }
    T* operator->() const { return record_.get(); }
    const std::shared_ptr<T>& shared() const { return record_; }

private:
    std::shared_ptr<T> record_;
};

// Every record the App holds, by name. The start-up makes the program's (startup/state.cpp); a test
// makes its own (tests/support/test_records.hpp builds a full set to change).
struct AppRecords {
    Held<app::TokenStore> tokens;
    Held<commands::record::RecorderState> recorder;
    // The same recording as `recorder`, as the file commands see it.
    Held<commands::record::LiveRecording> live;
    Held<app::SettingsState> settings;
    Held<commands::game::GameContext> game;
    Held<commands::hotkeys::HotkeyState> hotkeys;
    Held<commands::hotkeys::QueueState> queue;
    Held<commands::overlay::OverlayState> overlay;
    Held<Events> events;
    Held<app::PathGrants> grants;
    Held<app::WindowOps> windows;
    Held<commands::audio::RecorderStartOptions> start_options;
    Held<commands::audio::AudioSourceInventory> audio_sources;
    Held<commands::hotkeys::HotkeyFacility> facility;
    Held<commands::record::TimelinePageRate> timeline_rate;
    Held<commands::media::RunningUploads> uploads;
};

class App {
    static auto tied(const AppRecords& r) {
        return std::tie(r.tokens, r.recorder, r.live, r.settings, r.game, r.hotkeys, r.queue, r.overlay, r.events,
                        r.grants, r.windows, r.start_options, r.audio_sources, r.facility, r.timeline_rate, r.uploads);
    }

public:
    using MainExecutor = std::function<void(std::function<void()>)>;

    // `main` runs a function on the main thread (the shell's event loop); without one, run_on_main
    // runs it inline.
    explicit App(AppRecords records, MainExecutor main = {}) : records_(std::move(records)), main_(std::move(main)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppRecords& records() const { return records_; }

    // Whether the App holds a record of type T.
    template <class T>
    static constexpr bool holds = []<class... R>(std::type_identity<std::tuple<R...>>) {
        return (std::is_same_v<const Held<T>&, R> || ...);
    }(std::type_identity<decltype(tied(std::declval<const AppRecords&>()))>{});

    // The record of type T.
    template <class T>
        requires holds<T>
    T& state() const {
        return *std::get<const Held<T>&>(tied(records_));
    }

    void run_on_main(std::function<void()> fn) const {
        if (main_) main_(std::move(fn));
        else fn();
    }

private:
    const AppRecords records_;
    const MainExecutor main_;
};

}  // namespace lorvek::ipc
