/*
 * Routes a back-end event through the App's Events record, whose sink may drop it.
 */
#include "ipc/events.hpp"

namespace lorvek::ipc {

void emit_event(const App& app, std::string_view name, const core::json::Value& payload) {
    app.state<Events>().emit(name, payload);
}

}  // namespace lorvek::ipc
