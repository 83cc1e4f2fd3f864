#include "shell/gtk_host.hpp"

#include "app/clock.hpp"

#include "core/log.hpp"
#include "ipc/byte_replies.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/known_folders.hpp"
#include "shell/asset_table.hpp"
#include "shell/bridge_script.hpp"
#include "serve/media_server.hpp"
#include "shell/main_thread.hpp"
#include "shell/permissions.hpp"
#include "shell/schemes.hpp"
#include "shell/shell_state.hpp"

#include "core/child_process.hpp"
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include <glib-unix.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <utility>

namespace lorvek::shell {

ShellState& shell_state() {
    static ShellState s;
    return s;
}

ShellWindow* find_window(std::string_view label) {
    for (auto& w : shell_state().windows)
        if (w->label == label) return w.get();
    return nullptr;
}

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> raw(n);
    randombytes_buf(raw.data(), n);
    std::string hex(n * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), n);
    hex.pop_back();
    return hex;
}

namespace {

constexpr gint64 kPendingLifetimeUs =
    std::chrono::duration_cast<std::chrono::microseconds>(ipc::byte_replies::kUnfetchedLifetime).count();

// Drops the results the page has not fetched within their lifetime (it navigated, reloaded, or a
// script never asked); runs every second while any wait.
gboolean sweep_pending_bytes(gpointer) {
    ShellState& s = shell_state();
    const gint64 now = g_get_monotonic_time();
    for (auto it = s.pending_bytes.begin(); it != s.pending_bytes.end();) {
        if (now - it->second.second < kPendingLifetimeUs) {
            ++it;
            continue;
        }
        ipc::byte_replies::release(it->second.first.size());
        it = s.pending_bytes.erase(it);
    }
    if (!s.pending_bytes.empty()) return G_SOURCE_CONTINUE;
    s.pending_sweep = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string store_pending_bytes(std::vector<std::uint8_t> bytes) {
    ShellState& s = shell_state();
    std::string key = random_hex(16);
    s.pending_bytes.emplace(key, std::make_pair(std::move(bytes), g_get_monotonic_time()));
    if (s.pending_sweep == 0) s.pending_sweep = g_timeout_add_seconds(1, sweep_pending_bytes, nullptr);
    return key;
}

bool take_pending_bytes(const std::string& key, std::vector<std::uint8_t>& out) {
    auto& pending = shell_state().pending_bytes;
    auto it = pending.find(key);
    if (it == pending.end()) return false;
    out = std::move(it->second.first);
    pending.erase(it);
    return true;
}

namespace {

constexpr const char* kMessageHandler = "lorvek";

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// A text as a JavaScript string literal; bytes that are not UTF-8 (an error naming an odd path)
// become U+FFFD rather than failing the answer.
std::string js_string(const std::string& text) {
    return core::json::Value(text).dump(-1, ' ', false, core::json::Value::error_handler_t::replace);
}

// Settles one page call. The answer goes back as a script run in the page that made the call
// (`_answer` of the bridge), on the main thread, so a reply from a task hops there first; a page
// that has gone by then gets nothing. The shell makes no engine value of its own for an answer: with
// WebKitGTK 2.50, a string value handed to webkit_script_message_reply_return_value and let go of
// right after (a large answer, such as a text file read) corrupted the program's heap within
// seconds, and the program died in the engine's allocator; kept alive longer, it did not. The
// message's own reply is left to WebKit, which answers it with undefined.
class PageResponder final : public PageReply {
public:
    PageResponder(WebKitWebView* view, std::string call_id) : view_(view), call_id_(std::move(call_id)) {}

    // Dropped without an answer: the page must not wait for ever.
    ~PageResponder() override { settle([] { return std::string("eThe back end dropped the call without an answer"); }); }

    void resolve_json(std::string compact_json) override {
        settle([t = "o" + compact_json] { return t; });
    }
    void reject(std::string text) override {
        settle([t = "e" + text] { return t; });
    }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        auto boxed = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
        settle([boxed] { return "b" + store_pending_bytes(std::move(*boxed)); });
    }

private:
    // `make_text` runs on the main thread, once.
    void settle(std::function<std::string()> make_text) {
        if (done_.exchange(true)) return;
        auto finish = [view = view_, id = call_id_, make_text = std::move(make_text)] {
            // The view is only compared here, never used, until it is found among the open windows.
            for (auto& w : shell_state().windows) {
                if (w->view != view) continue;
                evaluate(view, "window.__lorvek && window.__lorvek._answer(" + js_string(shell_state().channel_key) + ", " +
                                   js_string(id) + ", " + js_string(make_text()) + "); void 0;");
                return;
            }
        };
        if (on_main_thread()) finish();
        else post_to_main(std::move(finish));
    }

    WebKitWebView* view_;
    std::string call_id_;
    std::atomic<bool> done_{false};
};

// A call's id goes back into a script: only the bridge's own form is taken.
bool is_call_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!g_ascii_isalnum(c) && c != '.') return false;
    return true;
}

ShellWindow* window_of(WebKitUserContentManager* manager) {
    for (auto& w : shell_state().windows)
        if (w->view && webkit_web_view_get_user_content_manager(w->view) == manager) return w.get();
    return nullptr;
}

gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
    ShellWindow* w = window_of(manager);
    std::string header_text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        header_text = s;
        g_free(s);
    }
    // A call that cannot be answered in the page (no id, not from the program's own page) is refused
    // on the message itself; WebKit makes that text its own at once.
    auto parsed = core::json::parse_strict(header_text);
    const auto malformed = [reply] {
        webkit_script_message_reply_return_error_message(reply, "The bridge received a malformed call");
        return TRUE;
    };
    if (!w || !parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
        return malformed();
    core::json::Value& message = *parsed;
    const std::string cmd = message["cmd"].get<std::string>();
    const char* page_uri = webkit_web_view_get_uri(w->view);
    const bool keyed = message.contains("key") && message["key"].is_string() &&
                       message["key"].get<std::string>() == shell_state().channel_key;
    if (!keyed || !page_uri || !is_own_origin(page_uri)) {
        const std::string refusal = cmd + " not allowed: calls are accepted only from the program's own page";
        webkit_script_message_reply_return_error_message(reply, refusal.c_str());
        return TRUE;
    }
    if (!message.contains("id") || !message["id"].is_string() || !is_call_id(message["id"].get<std::string>()))
        return malformed();
    auto responder = std::make_shared<PageResponder>(w->view, message["id"].get<std::string>());
    if (cmd.rfind("shell:", 0) == 0) {
        const std::string op = cmd.substr(6);
        if (std::string refusal = check_shell_operation(w->label, page_uri, op); !refusal.empty()) {
            responder->reject(refusal);
            return TRUE;
        }
        const core::json::Value args = message.contains("args") ? message["args"] : core::json::Value::object();
        handle_shell_operation(*w, op, args, responder);
        return TRUE;
    }
    ipc::Payload payload;
    if (message.contains("bytes") && message["bytes"].is_string()) {
        const std::string b64 = message["bytes"].get<std::string>();
        std::vector<std::uint8_t> body(b64.size());
        size_t len = 0;
        if (sodium_base642bin(body.data(), body.size(), b64.c_str(), b64.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0) {
            responder->reject("The bridge received a malformed byte body");
            return TRUE;
        }
        body.resize(len);
        payload = ipc::RawBytes{std::move(body)};
    }
    else payload = message.contains("args") ? std::move(message["args"]) : core::json::Value::object();
    ipc::Responder respond = [responder](ipc::Reply reply) {
        switch (reply.kind) {
            case ipc::Reply::Kind::json: return responder->resolve_json(std::move(reply.text));
            case ipc::Reply::Kind::bytes: return responder->resolve_bytes(std::move(reply.bytes));
            case ipc::Reply::Kind::error: return responder->reject(std::move(reply.text));
        }
    };
    const bool handled = shell_state().callbacks.invoke && shell_state().callbacks.invoke(cmd, std::move(payload), respond);
    if (!handled) responder->reject(ipc::not_found_text(cmd));
    return TRUE;
}

bool is_link_scheme(const std::string& uri) {
    for (const char* p : {"http://", "https://", "mailto:", "tel:"})
        if (g_ascii_strncasecmp(uri.c_str(), p, strlen(p)) == 0) return true;
    return false;
}

// Counted before WebKit sees the event; the event goes on to the page unchanged.
gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
    ++static_cast<ShellWindow*>(data)->gestures;
    return FALSE;
}

// One outside link per gesture: a press of the user's own mouse or keys allows the next one; a
// gesture WebKit reports without a press we saw (a driven window) allows one a second. A script
// that clicks twenty links from one click handler opens the first of them only.
constexpr gint64 kOneGestureUs = G_USEC_PER_SEC;

bool take_gesture(ShellWindow* w) {
    static gint64 last_open = 0;
    if (!w) return false;
    const gint64 now = g_get_monotonic_time();
    if (w->gestures <= w->gesture_used && last_open != 0 && now - last_open < kOneGestureUs) return false;
    w->gesture_used = w->gestures;
    last_open = now;
    return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_c ? uri_c : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_origin(uri) || uri == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Away from the program's own origin: never inside the window. A link the user followed opens in
    // the system's browser (or mail / phone handler): WebKit must see the user's gesture behind it,
    // and one press opens one link at most.
    if (webkit_navigation_action_is_user_gesture(action) && is_link_scheme(uri) &&
        take_gesture(static_cast<ShellWindow*>(data)))
        open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Files dragged in from outside the program are refused; drags inside the page still work.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(context)) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (gtk_drag_get_source_widget(context)) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    request_close(*static_cast<ShellWindow*>(data));
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED || w->loaded) return;
    w->loaded = true;
    for (const auto& script : w->scripts_after_load) evaluate(view, script);
    w->scripts_after_load.clear();
}

// A crashed page comes back instead of leaving a blank window; the back end (and a recording) is
// unaffected by it.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    core::log::target("lorvek_lib::shell")
        ->warn("The web content process {}; reloading the interface",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory");
    webkit_web_view_reload(view);
}

void on_view_close(WebKitWebView*, gpointer data) { destroy_window(*static_cast<ShellWindow*>(data)); }

// Each window's name for the desktop's portals, read from any thread.
std::mutex& portal_handles_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& portal_handles() {
    static std::map<std::string, std::string> handles;
    return handles;
}
void set_portal_handle(const std::string& label, std::string handle) {
    std::lock_guard lock(portal_handles_mutex());
    portal_handles()[label] = std::move(handle);
}

// Once a window is on screen, the name the portals know it by: its X id, or on Wayland a handle the
// compositor gives for it (asked for once; it comes back on the loop).
void on_window_mapped(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    {
        std::lock_guard lock(portal_handles_mutex());
        if (portal_handles().contains(w->label)) return;
    }
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(gdk)) {
        set_portal_handle(w->label, fmt::format("x11:{:x}", static_cast<unsigned long>(gdk_x11_window_get_xid(gdk))));
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_WINDOW(gdk)) {
        set_portal_handle(w->label, "");  // asked for; empty until the compositor answers
        auto* label = new std::string(w->label);
        const bool asked = gdk_wayland_window_export_handle(
            gdk,
            [](GdkWindow*, const char* handle, gpointer user) {
                if (handle) set_portal_handle(*static_cast<std::string*>(user), std::string("wayland:") + handle);
            },
            label, [](gpointer user) { delete static_cast<std::string*>(user); });
        if (!asked) core::log::target("lorvek_lib::shell")->info("The compositor gives no handle for window {}: the portals' dialogs open on their own", w->label);
    }
#endif
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    w->above = event->new_window_state & GDK_WINDOW_STATE_ABOVE;
    return FALSE;
}

void on_size_allocate(GtkWidget* widget, GdkRectangle* rect, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    deliver_event(*w, "shell://resize",
                  core::json::Value{{"width", rect->width * scale}, {"height", rect->height * scale}}.dump());
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
    deliver_event(*static_cast<ShellWindow*>(data), "shell://focus", event->in ? "true" : "false");
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    auto& windows = shell_state().windows;
    for (auto it = windows.begin(); it != windows.end(); ++it) {
        if (it->get() != w) continue;
        windows.erase(it);
        break;
    }
    if (windows.empty()) request_exit(false);
}

WebKitWebView* create_web_view() {
    ShellState& s = shell_state();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::lorvek", G_CALLBACK(on_script_message), nullptr);
    const std::string bridge = bridge_script(s.channel_key, s.media_base);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
#ifdef LORVEK_DEBUG_BUILD
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                              "user-content-manager", ucm, "settings", settings,
                                              "is-controlled-by-automation", s.options.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    return view;
}

// The size asked for, cut to the screen's work area: a window larger than a small screen opens with
// its edges, and the page's own controls there, out of reach.
std::pair<int, int> fitted_size(double width, double height) {
    int w = static_cast<int>(width), h = static_cast<int>(height);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {w, h};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) w = std::min(w, area.width);
    if (area.height > 0) h = std::min(h, area.height);
    return {w, h};
}

void create_window(const app::WindowConfig& config) {
    auto w = std::make_unique<ShellWindow>();
    w->label = config.label;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, config.title.c_str());
    const auto [width, height] = fitted_size(config.width, config.height);
    gtk_window_set_default_size(w->window, width, height);
    gtk_window_set_decorated(w->window, config.decorations);
    gtk_window_set_resizable(w->window, config.resizable);
    gtk_window_set_role(w->window, config.label.c_str());
    w->view = create_web_view();
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    ShellWindow* raw = w.get();
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_user_input), raw);
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_user_input), raw);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), raw);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), raw);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
    g_signal_connect(w->view, "size-allocate", G_CALLBACK(on_size_allocate), raw);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(w->window, "map", G_CALLBACK(on_window_mapped), raw);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_change), raw);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_change), raw);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroyed), raw);
    shell_state().windows.push_back(std::move(w));

    // "index.html" is the single page, served for the origin's root; the page routes itself by path,
    // so it must start at "/" rather than at a path that names the file.
    const std::string url = std::string(kAppOrigin) + "/" + (config.url == "index.html" ? "" : config.url);
    webkit_web_view_load_uri(raw->view, url.c_str());
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(raw->window));
    if (config.focused) gtk_window_present(raw->window);
}

// WebKitWebDriver asks for a browsing context: it gets window "main" itself.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    ShellWindow* w = find_window(kMainWindow);
    return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell_state().ctx->product_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

gboolean on_terminate_signal(gpointer) {
    request_exit(false);
    return G_SOURCE_CONTINUE;
}

std::string data_folder(const char* base, const std::string& identifier) {
    gchar* p = g_build_filename(base, identifier.c_str(), nullptr);
    std::string out = p;
    g_free(p);
    return out;
}

}  // namespace

void deliver_event(ShellWindow& w, const std::string& event, const std::string& payload_json) {
    if (!w.view || w.listeners.find(event) == w.listeners.end()) return;
    evaluate(w.view, "window.__lorvek && window.__lorvek._deliver(" + core::json::Value(event).dump() + ", " +
                         payload_json + ");");
}

void broadcast_event(const std::string& event, const std::string& payload_json) {
    for (auto& w : shell_state().windows) deliver_event(*w, event, payload_json);
}

void request_close(ShellWindow& w) {
    if (w.listeners.find("shell://close-requested") != w.listeners.end()) {
        deliver_event(w, "shell://close-requested", "null");
        return;
    }
    destroy_window(w);
}

void destroy_window(ShellWindow& w) {
    if (w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
}

void request_exit(bool restart) {
    ShellState& s = shell_state();
    if (restart) s.restart_requested = true;
    if (!s.loop_running) return;
    s.loop_running = false;
    if (s.callbacks.on_run_event) s.callbacks.on_run_event(app::RunEvent::ExitRequested);
    gtk_main_quit();
}

bool open_externally(const std::string& uri) {
    if (!is_link_scheme(uri)) return false;
    // argv only: the address is never read by a shell.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
    GError* error = nullptr;
    // The browser is the user's, not ours: it makes its files with the user's own creation mask.
    const GSpawnChildSetupFunc users_mask = [](gpointer) { core::io::restore_starting_creation_mask(); };
    const gboolean ok = g_spawn_async(nullptr, argv, nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                               G_SPAWN_STDERR_TO_DEV_NULL),
                                      users_mask, nullptr, nullptr, &error);
    if (!ok) {
        core::log::target("lorvek_lib::shell")->warn("Could not open {} with xdg-open: {}", uri, error->message);
        g_error_free(error);
    }
    return ok;
}

ShellOptions parse_shell_options(int argc, char** argv) {
    ShellOptions o;
    for (int i = 0; i < argc; ++i) {
        o.argv.emplace_back(argv[i]);
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) o.automation = true;
    }
    return o;
}

GtkHost::GtkHost(ShellOptions options) : options_(std::move(options)) {}

app::AssetTable GtkHost::embedded_assets() const { return embedded_asset_table(); }

void GtkHost::run(const app::AppContext& ctx, app::ShellCallbacks callbacks) {
    if (sodium_init() < 0) {
        core::log::target("lorvek_lib::shell")->error("Lorvek cannot start: libsodium failed to initialise");
        core::log::flush();
        std::exit(1);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        core::log::target("lorvek_lib::shell")
            ->error("Lorvek needs a graphical display (DISPLAY is {})",
                    std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "not set");
        core::log::flush();
        std::exit(1);
    }
    ShellState& s = shell_state();
    s.ctx = &ctx;
    s.callbacks = std::move(callbacks);
    s.options = options_;
    s.channel_key = random_hex(24);
    try {
        s.media_base = serve::start_media_server(random_hex(16), std::string(kAppOrigin), s.callbacks.may_serve);
    } catch (const std::exception& e) {
        core::log::target("lorvek_lib::shell")->warn("Local media cannot be played: the loopback port did not open: {}", e.what());
    }

    const std::string data_dir =
        platform::web_data_dir().value_or(std::filesystem::path(data_folder(g_get_user_data_dir(), ctx.identifier))).string();
    const std::string cache_dir = data_folder(g_get_user_cache_dir(), ctx.identifier);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", cache_dir.c_str(), nullptr);
    s.web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(s.web_context, &ctx.assets);
    if (s.options.automation) {
        webkit_web_context_set_automation_allowed(s.web_context, TRUE);
        g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    g_unix_signal_add(SIGTERM, on_terminate_signal, nullptr);
    g_unix_signal_add(SIGINT, on_terminate_signal, nullptr);

    // The loop's ready turn: the window, then the setup step, then the ready event.
    post_to_main([&ctx] {
        ShellState& st = shell_state();
        create_window(ctx.window);
        if (st.callbacks.setup) st.callbacks.setup();
        if (st.callbacks.on_run_event) st.callbacks.on_run_event(app::RunEvent::Ready);
    });
    s.loop_running = true;
    gtk_main();

    if (s.callbacks.on_run_event) s.callbacks.on_run_event(app::RunEvent::Exit);
    // Clean-up: the remaining windows go, pending GTK work is flushed.
    while (!s.windows.empty()) gtk_widget_destroy(GTK_WIDGET(s.windows.back()->window));
    for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    std::fflush(stdout);
    std::fflush(stderr);
    if (s.restart_requested && !s.options.argv.empty()) {
        // An AppImage restarts from its file, which an installed update has just replaced.
        const auto appimage = app::appimage_file();
        // The new image starts with the creation mask the user gave this one, and sets its own.
        core::io::restore_starting_creation_mask();
        const int err = core::replace_process(appimage ? *appimage : std::filesystem::path("/proc/self/exe"), s.options.argv);
        core::log::target("lorvek_lib::shell")->error("Lorvek could not restart itself: {}", core::errno_text(err));
        core::log::flush();
        std::_Exit(1);
    }
    // The exit steps have run and the log is flushed. Threads that were let go (feeds, reapers,
    // pool work that outlived its bound) may still be running: ending without the static
    // destructors keeps them from touching objects that are gone.
    core::log::flush();
    std::_Exit(0);
}

void GtkHost::evaluate_script(const std::string& label, const std::string& script) {
    ShellWindow* w = find_window(label);
    if (!w) return;
    // Before the first page has loaded, a script would land in the blank document it replaces.
    if (!w->loaded) w->scripts_after_load.push_back(script);
    else evaluate(w->view, script);
}

void GtkHost::post_to_main(std::function<void()> fn) { shell::post_to_main(std::move(fn)); }

void GtkHost::watch_fd(int fd, std::function<void()> on_readable) {
    auto* boxed = new std::function<void()>(std::move(on_readable));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition condition, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // A closed descriptor would wake the loop for ever.
            return (condition & (G_IO_HUP | G_IO_ERR)) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkHost::emit_to_all(const std::string& event, const std::string& payload_json) {
    post_to_main([event, payload_json] { broadcast_event(event, payload_json); });
}

namespace {
bool window_call(const std::string& label, void (*fn)(GtkWindow*)) {
    if (on_main_thread()) {
        ShellWindow* w = find_window(label);
        if (!w) return false;
        fn(w->window);
        return true;
    }
    post_to_main([label, fn] {
        if (ShellWindow* w = find_window(label)) fn(w->window);
    });
    return true;
}
}  // namespace

bool GtkHost::hide_window(const std::string& label) {
    return window_call(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
bool GtkHost::show_window(const std::string& label) {
    return window_call(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
std::string GtkHost::portal_handle(const std::string& label) {
    std::lock_guard lock(portal_handles_mutex());
    auto it = portal_handles().find(label);
    return it == portal_handles().end() ? std::string() : it->second;
}

bool GtkHost::focus_window(const std::string& label) {
    return window_call(label, [](GtkWindow* w) { gtk_window_present(w); });
}

}  // namespace lorvek::shell
