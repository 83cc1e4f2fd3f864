// A whole set of state records for a test's own App. Every record is fresh and reaches nothing outside
// the test: no tokens, default settings, grants with no picks file, events and window operations that
// go nowhere, no sound (recordings carry none, the picker lists none), global hotkeys unavailable, the
// game's record reading these settings and sending through these events. A test replaces the records
// it looks at before it makes the App:
//
//     auto records = lorvek::test::records();
//     records.events = std::make_shared<lorvek::ipc::Events>(collect);
//     lorvek::ipc::App app(std::move(records));
//
// The settings and the events, which the game's record holds too, are given up front instead.
#pragma once

#include <memory>

#include "app/settings.hpp"
#include "ipc/app.hpp"
#include "ipc/events.hpp"

namespace lorvek::test {

struct Given {
    std::shared_ptr<app::SettingsState> settings;  // none: default settings
    std::shared_ptr<ipc::Events> events;          // none: events go nowhere
};

ipc::AppRecords records(Given given = {});

}  // namespace lorvek::test
