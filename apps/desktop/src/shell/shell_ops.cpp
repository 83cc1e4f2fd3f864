// The shell's own operations that the page may call (those the permission table grants).
#include "shell/main_thread.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_state.hpp"
#include "update/page_ops.hpp"

#include <filesystem>

namespace lorvek::shell {
namespace {

using Reply = std::shared_ptr<PageReply>;
using json = core::json::Value;

// Sends the value as JSON text: a string arrives quoted, and nullptr becomes "null", the usual
// answer of operations that have no result.
void ok(const Reply& r, const json& value) { r->resolve_json(value.dump()); }

// Falls back when args is no object, the key is absent or its value is not a string. An empty
// string that was passed counts as given and is returned as it is.
std::string text_arg(const json& args, const char* key, std::string fallback = {}) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return fallback;
}

// GDK measures in logical pixels and the page is given device pixels, so size and position are
// multiplied: 1920x1080 at scale 2 is reported as 3840x2160. A null monitor becomes JSON null.
json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? json(model) : json(nullptr)},
            {"size", {{"width", g.width * scale}, {"height", g.height * scale}}},
            {"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
            {"scaleFactor", scale}};
}

GdkDisplay* display_of(ShellWindow& w) { return gtk_widget_get_display(GTK_WIDGET(w.window)); }

// Tries the names one after another; each branch replies once and returns, and a name that matches
// none is rejected at the end. It must run on the main thread, as GTK is not thread-safe.
void window_operation(ShellWindow& w, const std::string& name, const json& args, const Reply& r) {
    GtkWindow* win = w.window;
    GtkWidget* widget = GTK_WIDGET(win);
    // Logical to device pixels: sizes and positions going out are multiplied by it, a point coming
    // in is divided.
    const int scale = gtk_widget_get_scale_factor(widget);
    if (name == "minimize") {
        gtk_window_iconify(win);
        return ok(r, nullptr);
    }
    // GTK only asks the window manager for the change, so the reply can reach the page before
    // is_maximized shows the new state.
    if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
        return ok(r, nullptr);
    }
    if (name == "start_dragging") {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(w)));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The window manager takes over the move from here. It needs the pointer in root
        // coordinates, not relative to the window; 1 is the primary button, the one held during
        // the drag.
        gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
        return ok(r, nullptr);
    }
    if (name == "close") {
        request_close(w);
        return ok(r, nullptr);
    }
    if (name == "destroy") {
        // Replies before destroying, while the page waiting for the answer still has its window.
        // Nothing may use w after destroy_window.
        ok(r, nullptr);
        destroy_window(w);
        return;
    }
    if (name == "title") return ok(r, gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (name == "theme") {
        gboolean dark = FALSE;
        // Looks at the application's dark preference, not at the name of the GTK theme; it stays
        // "light" if the property is unset.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return ok(r, dark ? "dark" : "light");
    }
    if (name == "scale_factor") return ok(r, scale);
    if (name == "inner_size" || name == "outer_size") {
        int width = 0, height = 0;
        // Gives logical pixels, so 800x600 at scale 2 is answered as 1600x1200. Both names share
        // this one measurement.
        gtk_window_get_size(win, &width, &height);
        return ok(r, {{"width", width * scale}, {"height", height * scale}});
    }
    if (name == "inner_position" || name == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        return ok(r, {{"x", x * scale}, {"y", y * scale}});
    }
    if (name == "current_monitor") {
        // The GdkWindow exists only once the widget is realized; before that no monitor can be
        // told and the answer is null.
        GdkWindow* gw = gtk_widget_get_window(widget);
        return ok(r, gw ? monitor_json(gdk_display_get_monitor_at_window(display_of(w), gw)) : json(nullptr));
    }
    // GDK gives null when no monitor is marked as primary, and monitor_json passes that on as JSON
    // null.
    if (name == "primary_monitor") return ok(r, monitor_json(gdk_display_get_primary_monitor(display_of(w))));
    if (name == "available_monitors") {
        // Starts as an explicit array so that no monitors gives [] and not null.
        json list = json::array();
        GdkDisplay* d = display_of(w);
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return ok(r, list);
    }
    if (name == "monitor_from_point") {
        const int x = args.value("x", 0), y = args.value("y", 0);
        // The page's point is in device pixels and GDK wants logical ones: x 3000 at scale 2 looks
        // up 1500. The integer division drops any remainder.
        return ok(r, monitor_json(gdk_display_get_monitor_at_point(display_of(w), x / scale, y / scale)));
    }
    if (name == "cursor_position") {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(w)));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return ok(r, {{"x", x * scale}, {"y", y * scale}});
    }
    // Answered with null and not refused, so a page that asks does not have to handle an error.
    if (name == "activity_name" || name == "scene_identifier") return ok(r, nullptr);
    // GTK 3 windows have no getter for the keep-above, fullscreen and iconified states, so these
    // three answers come from the flags kept in ShellWindow.
    if (name == "is_always_on_top") return ok(r, w.above);
    if (name == "is_closable" || name == "is_minimizable") return ok(r, true);
    // Follows resizable, so both questions get the same answer.
    if (name == "is_maximizable") return ok(r, static_cast<bool>(gtk_window_get_resizable(win)));
    if (name == "is_decorated") return ok(r, static_cast<bool>(gtk_window_get_decorated(win)));
    if (name == "is_enabled") return ok(r, static_cast<bool>(gtk_widget_is_sensitive(widget)));
    if (name == "is_focused") return ok(r, static_cast<bool>(gtk_window_is_active(win)));
    if (name == "is_fullscreen") return ok(r, w.fullscreen);
    if (name == "is_maximized") return ok(r, static_cast<bool>(gtk_window_is_maximized(win)));
    if (name == "is_minimized") return ok(r, w.minimized);
    if (name == "is_resizable") return ok(r, static_cast<bool>(gtk_window_get_resizable(win)));
    if (name == "is_visible") return ok(r, static_cast<bool>(gtk_widget_get_visible(widget)));
    r->reject("window." + name + " is not available in this shell");
}

// Listeners are kept per window: listen and unlisten touch only the caller's, while emit goes to
// broadcast_event and emit_to to one window. Every operation here needs a non-empty event name.
void event_operation(ShellWindow& caller, const std::string& name, const json& args, const Reply& r) {
    const std::string event = text_arg(args, "event");
    if (event.empty()) return r->reject("event." + name + " needs an event name");
    if (name == "listen") {
        // The counter is shared by all windows, so an id is not handed out twice, even for the
        // same event in different windows.
        const std::uint64_t id = shell_state().next_listener++;
        caller.listeners.emplace(event, id);
        return ok(r, id);
    }
    if (name == "unlisten") {
        const std::uint64_t id = args.contains("eventId") && args["eventId"].is_number_unsigned()
                                     ? args["eventId"].get<std::uint64_t>()
                                     : 0;
        // One event can have several listeners, so the id picks the entry: with ids 4 and 7 under
        // one name, unlisten 7 passes over 4 and erases only 7. An unknown id changes nothing and
        // still resolves.
        auto [first, last] = caller.listeners.equal_range(event);
        for (auto it = first; it != last; ++it) {
            if (it->second != id) continue;
            caller.listeners.erase(it);
            // Needed right after the erase, which has invalidated the iterator the loop would
            // advance.
            break;
        }
        return ok(r, nullptr);
    }
    // The payload travels on as JSON text; a missing one becomes the literal null, so listeners
    // still get valid JSON.
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (name == "emit") {
        broadcast_event(event, payload);
        return ok(r, nullptr);
    }
    if (name == "emit_to") {
        // The target defaults to the main window. A label with no window is not an error: the
        // event is dropped and the call resolves.
        if (ShellWindow* target = find_window(text_arg(args, "target", std::string(kMainWindow))))
            deliver_event(*target, event, payload);
        return ok(r, nullptr);
    }
    r->reject("event." + name + " is not available in this shell");
}

void app_operation(const std::string& name, const Reply& r) {
    const app::AppContext& ctx = *shell_state().ctx;
    if (name == "name") return ok(r, ctx.product_name);
    if (name == "version") return ok(r, ctx.version);
    if (name == "identifier") return ok(r, ctx.identifier);
    if (name == "bundle_type") return ok(r, nullptr);
    if (name == "shell_version")
        return ok(r, "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
    if (name == "supports_multiple_windows") return ok(r, true);
    r->reject("app." + name + " is not available in this shell");
}

// Works on the text of the path alone and never checks that a file exists; only resolve asks the
// system, for the current directory.
void path_operation(const std::string& name, const json& args, const Reply& r) {
    namespace fs = std::filesystem;
    const fs::path p(text_arg(args, "path"));
    if (name == "basename") return ok(r, p.filename().string());
    if (name == "dirname") return ok(r, p.parent_path().string());
    if (name == "extname") {
        std::string ext = p.extension().string();
        // Drops the leading dot: "a.tar.gz" gives "gz". A name such as ".profile" has no extension
        // by the library's rules and gives an empty string, on which substr(1) would throw.
        return ok(r, ext.empty() ? ext : ext.substr(1));
    }
    if (name == "is_absolute") return ok(r, p.is_absolute());
    if (name == "normalize") return ok(r, p.lexically_normal().string());
    if (name == "join" || name == "resolve") {
        // The two differ only in the starting point: resolve begins at the current directory, join
        // at an empty path.
        fs::path out = name == "resolve" ? fs::current_path() : fs::path();
        if (args.contains("paths") && args["paths"].is_array())
            for (const auto& part : args["paths"])
                if (part.is_string()) out /= part.get<std::string>();
        // Folds "." and ".." without following symbolic links: "a", "..", "b" give "b".
        return ok(r, out.lexically_normal().string());
    }
    r->reject("path." + name + " is not available in this shell");
}

void webview_operation(ShellWindow& w, const std::string& name, const Reply& r) {
    if (name == "get_all_webviews") {
        json list = json::array();
        // Each window is listed with one webview that goes by the window's own label.
        for (auto& win : shell_state().windows) list.push_back({{"label", win->label}, {"windowLabel", win->label}});
        return ok(r, list);
    }
    if (name == "position") return ok(r, {{"x", 0}, {"y", 0}});
    if (name == "size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
        return ok(r, {{"width", a.width * scale}, {"height", a.height * scale}});
    }
    if (name == "toggle_devtools") {
#ifdef LORVEK_DEBUG_BUILD
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
        // The inspector has a web view of its own only while it is open, so this tells which way
        // to toggle.
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return ok(r, nullptr);
#else
        return r->reject("Developer tools are off in release builds");
#endif
    }
    r->reject("webview." + name + " is not available in this shell");
}

// The updater's operations live in update/; they get the program's version and updater settings, a
// way to send events (from their worker threads, through the main loop) and the page's reply.
void updater_operation(const std::string& name, const json& args, const Reply& r) {
    const ShellState& s = shell_state();
    update::PageCall call{
        .version = s.ctx->version,
        .settings = s.ctx->updater,
        .send_event = [](const std::string& event, const std::string& payload_json) {
            // Both strings are copied into the posted function, because it runs after the worker's
            // call has returned.
            post_to_main([event, payload_json] { broadcast_event(event, payload_json); });
        },
        .random_hex = [](std::size_t bytes) { return random_hex(bytes); },
        .reply = {.resolve_json = [r](std::string text) { r->resolve_json(std::move(text)); },
                  .reject = [r](std::string text) { r->reject(std::move(text)); }},
    };
    // The reply functions in `call` each hold a share of r, so the page can still be answered
    // after this function has returned.
    update::handle_page_operation(name, args, call);
}

}  // namespace

// Declared outside the unnamed namespace, so it has external linkage. The types in its signature
// are plain aliases, so it matches a definition that spells them out or uses aliases of its own.
void handle_dialog_operation(ShellWindow& caller, const std::string& name, const json& args, const Reply& r);

// Splits the name at the first dot and hands the rest to that facility. No grant is checked here,
// so check_shell_operation must have allowed the call beforehand.
void handle_shell_operation(ShellWindow& caller, const std::string& op, const json& args, const Reply& reply) {
    const size_t dot = op.find('.');
    // "window.minimize" gives "window" and "minimize". Without a dot the whole text is the
    // facility and the name is empty.
    const std::string facility = op.substr(0, dot), name = dot == std::string::npos ? "" : op.substr(dot + 1);
    if (facility == "window") {
        // A window operation may name another window by its label; without one it acts on the
        // caller.
        ShellWindow* target = find_window(text_arg(args, "label", caller.label));
        if (!target) return reply->reject("There is no window " + text_arg(args, "label"));
        return window_operation(*target, name, args, reply);
    }
    if (facility == "event") return event_operation(caller, name, args, reply);
    if (facility == "app") return app_operation(name, reply);
    if (facility == "path") return path_operation(name, args, reply);
    if (facility == "webview") return webview_operation(caller, name, reply);
    if (facility == "dialog") return handle_dialog_operation(caller, name, args, reply);
    if (facility == "process" && name == "restart") {
        // The answer goes out before the exit is requested, since the page will not outlive it.
        reply->resolve_json("null");
        request_exit(true);
        return;
    }
    if (facility == "updater") return updater_operation(name, args, reply);
    reply->reject(op + " is not available in this shell");
}

}  // namespace lorvek::shell
