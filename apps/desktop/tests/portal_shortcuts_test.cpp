// Hotkeys through the GlobalShortcuts portal, against a stand-in portal on a private session bus that
// follows the portal's documented interface (CreateSession, BindShortcuts, ListShortcuts, the Request
// objects' Response and the Activated signal): the bindings are bound with the player's keys as the
// preferred triggers, a press runs the action as a key press does, a refused shortcut and one the desktop
// took with other keys show as failures, and changing the bindings binds again.
#include "commands/hotkeys/hotkeys.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <thread>

using namespace lorvek::commands::hotkeys;
namespace json = lorvek::core::json;
namespace lt = lorvek::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The stand-in portal: its own bus connection and main loop on a thread.
class StandInPortal {
    // Hands the result back by value, so the test thread gets a copy and not a view of something
    // on_call may change. The mutex is not recursive: f must not call a method that locks it.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

public:
    explicit StandInPortal(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        thread_ = std::thread([&, address] {
            // Makes on_call and on_get run on this thread, since registered objects are dispatched
            // in the context that was the default when they were registered. It also acquires the
            // context, which the destructor relies on.
            g_main_context_push_thread_default(context_);
            conn_ = g_dbus_connection_new_for_address_sync(
                address.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call, &StandInPortal::on_get, nullptr, {}};
            g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // Asked for only after the object is registered, so whoever sees the name owned finds
            // the methods already there.
            GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
            {
                std::lock_guard lock(m);
                ready = true;
            }
            cv.notify_all();
            g_main_loop_run(loop_);
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(m);
        cv.wait_for(lock, 20s, [&] { return ready; });
    }
    ~StandInPortal() {
        // The loop's thread owns the context, so the quit is queued as a source and not called
        // here. It is dispatched inside the loop and cannot be lost by coming before
        // g_main_loop_run.
        g_main_context_invoke(context_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // What the stand-in does with a shortcut: refuse it, or bind it to other keys than preferred.
    void refuse(const std::string& id) { with([&] { refused_.insert(id); }); }
    // Read when BindShortcuts arrives, so it has to be set before the bind it should affect. For
    // an id that is also refused, the refusal wins.
    void bind_instead(const std::string& id, const std::string& trigger) { with([&] { instead_[id] = trigger; }); }

    // The preferred triggers of the last BindShortcuts call, and how many there were.
    std::map<std::string, std::string> preferred() { return with([&] { return preferred_; }); }
    int binds() { return with([&] { return binds_; }); }

    // Broadcasts Activated, so the receiver has to tell by the session path whether it is meant.
    // CreateSession must have been answered first: until then session_ is empty, which is no valid
    // object path.
    void press(const std::string& id, bool other_session = false) {
        std::string session = with([&] { return other_session ? std::string("/org/freedesktop/portal/desktop/session/x/other") : session_; });
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }
    bool has_session() { return with([&] { return !session_.empty(); }); }

private:
    // Built from the caller's unique name and token, so the caller can listen on the path before
    // its call is answered: sender :1.7 with token abc gives .../request/1_7/abc. Without a token
    // the lookup leaves the default in place.
    static std::string request_path(const gchar* sender, GVariant* options) {
        std::string s = sender + 1;
        for (char& c : s)
            if (c == '.') c = '_';
        const char* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        return std::string("/org/freedesktop/portal/desktop/request/") + s + "/" + token;
    }

    // Answers in the portal's two steps: the method returns the request's path, then Response on
    // that path brings code 0 for success and the results, to the caller alone. The reply consumes
    // inv, and the signal's tuple takes over the floating results.
    void respond(GDBusMethodInvocation* inv, const gchar* sender, const std::string& path, GVariant* results) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        g_dbus_connection_emit_signal(conn_, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", 0u, results), nullptr);
    }

    // A refused shortcut is simply absent here, and one bound to other keys shows them in
    // trigger_description. Takes no lock, because on_call already holds mutex_.
    GVariant* bound_list() {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, trigger] : bound_) {
            GVariantBuilder p;
            g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string(id.c_str()));
            g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
            g_variant_builder_add(&b, "(sa{sv})", id.c_str(), &p);
        }
        GVariantBuilder r;
        g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&r, "{sv}", "shortcuts", g_variant_builder_end(&b));
        return g_variant_builder_end(&r);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<StandInPortal*>(data);
        // Held until the reply is sent, so the test never sees preferred_ cleared but not yet
        // refilled.
        std::lock_guard lock(self->mutex_);
        if (std::string(method) == "CreateSession") {
            GVariant* options = g_variant_get_child_value(params, 0);
            const char* token = "s";
            g_variant_lookup(options, "session_handle_token", "&s", &token);
            std::string s = sender + 1;
            for (char& c : s)
                if (c == '.') c = '_';
            // Kept for press, which has to name the session the facility was given; a later
            // CreateSession replaces it.
            self->session_ = "/org/freedesktop/portal/desktop/session/" + s + "/" + token;
            GVariantBuilder r;
            g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&r, "{sv}", "session_handle", g_variant_new_string(self->session_.c_str()));
            self->respond(inv, sender, request_path(sender, options), g_variant_builder_end(&r));
            g_variant_unref(options);
        } else if (std::string(method) == "BindShortcuts") {
            GVariant* list = g_variant_get_child_value(params, 1);
            GVariant* options = g_variant_get_child_value(params, 3);
            ++self->binds_;
            // Nothing is merged with an earlier bind: after a second call with one shortcut, both
            // maps hold just that one.
            self->preferred_.clear();
            self->bound_.clear();
            GVariantIter it;
            g_variant_iter_init(&it, list);
            const char* id = nullptr;
            GVariant* props = nullptr;
            while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
                const char* trigger = "";
                g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
                self->preferred_[id] = trigger;
                // preferred_ has every shortcut asked for, bound_ only what was granted. With
                // Meta+F10 set for lorvek.save-buffer, the F10 asked for stays in preferred_ and
                // bound_ gets Meta+F10.
                if (!self->refused_.count(id)) self->bound_[id] = self->instead_.count(id) ? self->instead_[id] : trigger;
                g_variant_unref(props);
            }
            self->respond(inv, sender, request_path(sender, options), self->bound_list());
            g_variant_unref(list);
            g_variant_unref(options);
        } else if (std::string(method) == "ListShortcuts") {
            GVariant* options = g_variant_get_child_value(params, 1);
            self->respond(inv, sender, request_path(sender, options), self->bound_list());
            g_variant_unref(options);
        }
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
        return g_variant_new_uint32(1);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    // Guards session_ and the members after it, which both threads use.
    std::mutex mutex_;
    std::string session_;
    std::set<std::string> refused_;
    std::map<std::string, std::string> instead_, preferred_, bound_;
    int binds_ = 0;
};

// A session bus of the test's own.
struct PrivateBus {
    PrivateBus() {
        address = "unix:path=" + dir.path() + "/bus";
        bus.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address});
        // Waits at most 200 times 50 ms, 10 seconds, for the socket, and gives up without an
        // error, so a test has to check for the socket itself.
        for (int i = 0; i < 200 && !std::filesystem::exists(dir.path() + "/bus"); ++i) std::this_thread::sleep_for(50ms);
        env.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    }
    // Members are destroyed from last to first: env goes before the daemon, and the folder holding
    // the socket goes last.
    lt::TempDir dir;
    std::string address;
    std::optional<lt::BackgroundProcess> bus;
    std::optional<lt::ScopedEnv> env;
};

HotkeyBinding binding(std::string action, std::optional<std::string> accel) { return {std::move(action), std::move(accel), std::nullopt}; }

TEST(PortalShortcuts, BindPressRefuseAndRebind) {
    PrivateBus bus;
    ASSERT_TRUE(std::filesystem::exists(bus.dir.path() + "/bus")) << "dbus-daemon did not start";
    StandInPortal portal(bus.address);
    portal.refuse("lorvek.marker.death");
    portal.bind_instead("lorvek.save-buffer", "Meta+F10");

    lt::TempDir runtime;
    lt::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path()};
    lt::ScopedEnv session{"XDG_SESSION_TYPE", "wayland"};
    HotkeyState state;
    std::vector<json::Value> events;
    lorvek::ipc::Events sink{[&](std::string_view name, const json::Value& payload) {
        if (name == "hotkey-action") events.push_back(payload);
    }};
    auto facility = make_hotkey_facility(state, sink);
    ASSERT_NE(facility->portal, nullptr);
    auto pump = [&](auto&& done, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            pollfd p{facility->portal->poll_fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) on_portal_events(state, sink, *facility);
        }
        return done();
    };
    auto failed = [&] { return hotkey_status(state, *facility->shortcuts, "wayland")["failed"]; };

    const std::vector<HotkeyBinding> first = {binding("lorvek.stop", "Ctrl+Shift+F9"), binding("lorvek.save-buffer", "F10"),
                                              binding("lorvek.marker.death", "Ctrl+F11"), binding("lorvek.segment.start", std::nullopt)};
    apply_hotkey_bindings(state, *facility->shortcuts, first);
    bind_through_portal(*facility, first);
    // Of the four bindings, the one given other keys and the refused one fail. lorvek.stop was
    // granted as asked, and lorvek.segment.start has no keys, so it is neither sent to the portal
    // nor counted.
    ASSERT_TRUE(pump([&] { return failed().size() == 2; })) << json::write_compact(failed()).value();
    EXPECT_EQ(portal.preferred(), (std::map<std::string, std::string>{
                                      {"lorvek.stop", "CTRL+SHIFT+F9"}, {"lorvek.save-buffer", "F10"}, {"lorvek.marker.death", "CTRL+F11"}}));
    // Failures keep the order of the bindings and show the keys as the player wrote them,
    // Ctrl+F11, not as the portal was sent them, CTRL+F11.
    EXPECT_EQ(json::write_compact(failed()).value(),
              R"([{"action":"lorvek.save-buffer","accelerator":"F10","error":"the desktop bound it to Meta+F10 instead"},)"
              R"({"action":"lorvek.marker.death","accelerator":"Ctrl+F11","error":"the desktop did not take this shortcut"}])");

    // A press the desktop reports is an action as a key press is; another session's is not ours.
    portal.press("lorvek.marker.phase", true);
    // Follows the other session's press on the same connection, so it also arrives after it: once
    // this one is an event, the other has been received too.
    portal.press("lorvek.stop");
    ASSERT_TRUE(pump([&] { return !events.empty(); }));
    // A condition that never holds keeps events flowing for 300 ms more, so an unwanted second
    // action would be in the count.
    pump([] { return false; }, 300ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "lorvek.stop");
    EXPECT_FALSE(hotkey_status(state, *facility->shortcuts, "wayland")["last_action_at_ms"].is_null());

    // Changing the bindings binds again, and the failures follow the new answer.
    const std::vector<HotkeyBinding> second = {binding("lorvek.stop", "Alt+F9")};
    apply_hotkey_bindings(state, *facility->shortcuts, second);
    bind_through_portal(*facility, second);
    // The count is needed because an empty list of failures alone would not show that
    // BindShortcuts was called again.
    ASSERT_TRUE(pump([&] { return portal.binds() == 2 && failed().empty(); })) << json::write_compact(failed()).value();
    EXPECT_EQ(portal.preferred(), (std::map<std::string, std::string>{{"lorvek.stop", "ALT+F9"}}));
}

TEST(PortalShortcuts, NoPortalLeavesTheDesktopsOwnBindings) {
    PrivateBus bus;  // a bus with nobody holding the portal's name
    lt::TempDir runtime;
    lt::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path()};
    lt::ScopedEnv session{"XDG_SESSION_TYPE", "wayland"};
    HotkeyState state;
    lorvek::ipc::Events sink{[](std::string_view, const json::Value&) {}};
    auto facility = make_hotkey_facility(state, sink);
    ASSERT_NE(facility->portal, nullptr);
    auto end = std::chrono::steady_clock::now() + 30s;
    // The portal object exists even here; that nobody answers comes out while its events are
    // handled, so they are pumped until the flag is set.
    while (!facility->portal_unavailable && std::chrono::steady_clock::now() < end) {
        pollfd p{facility->portal->poll_fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) on_portal_events(state, sink, *facility);
    }
    ASSERT_TRUE(facility->portal_unavailable);
    apply_hotkey_bindings(state, *facility->shortcuts, {binding("lorvek.stop", "F9")});
    bind_through_portal(*facility, {binding("lorvek.stop", "F9")});
    auto status = hotkey_status(state, *facility->shortcuts, "wayland", facility->actions->path());
    // A shortcut nobody could be asked to take is not a refused one: the list stays an empty
    // array.
    EXPECT_EQ(status["failed"], json::Value::array());
    EXPECT_EQ(status["grabs_keys"], false);
}

}  // namespace
