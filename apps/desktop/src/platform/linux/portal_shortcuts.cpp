// The GlobalShortcuts portal over GDBus, on a thread of its own with its own main context and a private
// connection to the session bus, so the portal's requests and signals never wait on the window's loop
// (and a desktop that takes its time to answer never holds it up). Events go to the main loop through
// an eventfd.
#include "platform/portal_shortcuts.hpp"

#include "platform/global_shortcuts.hpp"

#include <fmt/format.h>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <system_error>
#include <gio/gio.h>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace lorvek::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// Milliseconds, used for the synchronous calls that open the session, for the wait in
// iterate_until and for the ListShortcuts call.
constexpr int kCallMs = 5000;

// Consumes the error: the message is copied out before the GError is freed, so callers must not
// touch `error` again. A null error gives a fixed text.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// a(sa{sv}) → the bindings with their trigger descriptions.
std::vector<PortalBinding> read_bindings(GVariant* list) {
    std::vector<PortalBinding> out;
    // A null list or one of another type yields no bindings, so callers can pass on a lookup that
    // found nothing. The type test also guards the iterator below, whose format string must match
    // the element type.
    if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* props = nullptr;
    // `&s` borrows the id from the list, while `@a{sv}` hands over a new reference to the
    // properties, which is why each turn ends with an unref of `props` but not of `id`.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        PortalBinding b{id, {}};
        const char* trigger = nullptr;
        // A binding without a trigger description is still listed, with its trigger left empty.
        if (g_variant_lookup(props, "trigger_description", "&s", &trigger)) b.trigger = trigger;
        out.push_back(std::move(b));
        g_variant_unref(props);
    }
    return out;
}

// The main loop's side polls the eventfd, takes events and posts binds; everything that touches
// D-Bus hangs off run() and the context it holds. Requests follow one pattern: pick a token,
// subscribe to its Response, then make the call. A successful bind is followed by a list request,
// and only that one's answer produces the Bound event.
class GioPortalShortcuts final : public PortalShortcuts {
public:
    // Non-blocking, because take_events reads until the counter is empty and must then return
    // rather than wait.
    GioPortalShortcuts() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The quit is posted to the loop's own context, and run() then closes the session and the
    // connection. The join has to come before the unrefs and the close, since run() still uses the
    // loop and the context, and push() writes to the eventfd.
    ~GioPortalShortcuts() override {
        if (context_) {
            g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, loop_);
        }
        if (thread_.joinable()) thread_.join();
        if (loop_) g_main_loop_unref(loop_);
        if (context_) g_main_context_unref(context_);
        if (wake_ >= 0) close(wake_);
    }

    // The context and the loop are made before the thread, because run(), bind() and the
    // destructor all rely on them. Without an eventfd no event could be announced, so no thread is
    // started.
    void start() {
        if (wake_ < 0) return;
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Reported as an event like a portal that cannot be used, so the caller has one path
            // for both.
            push({PortalEvent::Kind::Unavailable, {}, {}, "failed to spawn thread"});
        }
    }

    int poll_fd() const override { return wake_; }

    // The counter is drained before the queue is taken. An event pushed in between is returned now
    // and leaves the descriptor readable, which costs one empty call later; in the opposite order
    // its wake-up would be swallowed while the event stayed in the queue.
    std::vector<PortalEvent> take_events() override {
        std::uint64_t n = 0;
        while (read(wake_, &n, sizeof n) > 0) {
        }
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    // The shortcuts are moved into a heap job handed to the context that the portal thread holds
    // while it runs. The last function frees the job once GLib is done with the source, so
    // send_bind gets a reference that is valid only during its call.
    void bind(std::vector<PortalShortcut> shortcuts) override {
        auto* job = new std::pair<GioPortalShortcuts*, std::vector<PortalShortcut>>(this, std::move(shortcuts));
        g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
            auto* j = static_cast<std::pair<GioPortalShortcuts*, std::vector<PortalShortcut>>*>(data);
            j->first->send_bind(j->second);
            return G_SOURCE_REMOVE;
        }, job, [](gpointer data) { delete static_cast<std::pair<GioPortalShortcuts*, std::vector<PortalShortcut>>*>(data); });
    }

private:
    // One portal request: its Response signal, awaited by a callback.
    struct Request {
        GioPortalShortcuts* self;
        guint subscription = 0;
        std::function<void(guint32, GVariant*)> on_response;
    };

    // The event is queued before the counter is raised, so a reader woken by the descriptor finds
    // it. The lock is released first, as the write needs no protection.
    void push(PortalEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        std::uint64_t one = 1;
        (void)write(wake_, &one, sizeof one);
    }

    std::string next_token() { return fmt::format("lorvek{}", ++tokens_); }

    // The portal derives a request's object path from the caller's unique bus name and the token,
    // so it can be computed before the call. The leading colon goes and dots become underscores:
    // sender ":1.42" with token "lorvek1" gives
    // "/org/freedesktop/portal/desktop/request/1_42/lorvek1".
    std::string request_path(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(connection_);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return fmt::format("{}/request/{}/{}", kPath, sender, token);
    }

    // Subscribes to the Response of the request `token` names before the call is made, as the portal
    // may answer before the call returns.
    void expect_response(const std::string& token, std::function<void(guint32, GVariant*)> on_response) {
        // The Request belongs to the subscription and is deleted by its destroy function. GDBus
        // delivers the signal to the context that is thread-default at this point, the one run()
        // pushed.
        auto* req = new Request{this, 0, std::move(on_response)};
        req->subscription = g_dbus_connection_signal_subscribe(
            connection_, kBusName, "org.freedesktop.portal.Request", "Response", request_path(token).c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
                auto* r = static_cast<Request*>(data);
                // Starts as a failure code, so a Response of an unexpected shape reaches the
                // handler as a refusal with null results.
                guint32 code = 2;
                GVariant* results = nullptr;
                if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) g_variant_get(params, "(u@a{sv})", &code, &results);
                // The handler is moved out first because unsubscribing gives up the Request that
                // holds it. The handler may itself call expect_response, as the bind answer does
                // through list_shortcuts.
                auto handler = std::move(r->on_response);
                g_dbus_connection_signal_unsubscribe(c, r->subscription);  // one answer per request
                if (handler) handler(code, results);
                if (results) g_variant_unref(results);
            },
            req, [](gpointer data) { delete static_cast<Request*>(data); });
    }

    // The thread's whole life: open the session, serve signals until the destructor quits the
    // loop, then tear down. If the session cannot be opened the loop is never entered, and the
    // cleanup below handles whatever part was set up.
    void run() {
        // GDBus picks the context for signals and async replies when a subscription or call is
        // made, so this must come before open_session.
        g_main_context_push_thread_default(context_);
        std::string error = open_session();
        if (!error.empty()) {
            push({PortalEvent::Kind::Unavailable, {}, {}, error});
        } else {
            activated_ = g_dbus_connection_signal_subscribe(
                connection_, kBusName, kInterface, "Activated", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
                    auto* self = static_cast<GioPortalShortcuts*>(data);
                    const char* session = nullptr;
                    const char* id = nullptr;
                    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
                    // The `&` formats borrow from `params`, so both strings last only for this
                    // callback. The two null arguments skip the timestamp and the options.
                    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
                    // Activations that name another session are ignored.
                    if (self->session_ == session) self->push({PortalEvent::Kind::Activated, id, {}, {}});
                },
                this, nullptr);
            push({PortalEvent::Kind::Ready, {}, {}, {}});
            // A bind that arrived while the session was opening is sent now. The exchange empties
            // pending_ first, so it goes out once.
            if (pending_) send_bind(*std::exchange(pending_, std::nullopt));
            g_main_loop_run(loop_);
        }
        if (connection_) {
            if (activated_) g_dbus_connection_signal_unsubscribe(connection_, activated_);
            // The one-second limit keeps a portal that does not answer from holding up the join in
            // the destructor for long.
            if (!session_.empty())
                g_dbus_connection_call_sync(connection_, kBusName, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                                            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    }

    // Runs the thread's context until `done` or the call limit.
    template <class F>
    bool iterate_until(F&& done) {
        // The monotonic clock counts microseconds, so 5000 ms becomes 5,000,000. Iterations do not
        // block and an idle one sleeps 2 ms, so the limit is checked even when nothing arrives.
        // `done` is asked once more at the end, to count an answer from the last pass.
        gint64 end = g_get_monotonic_time() + kCallMs * 1000;
        while (!done() && g_get_monotonic_time() < end)
            if (!g_main_context_iteration(context_, FALSE)) g_usleep(2000);
        return done();
    }

    // Returns an empty string on success, with session_ set, or the reason for the Unavailable
    // event. A connection made before a failure stays in connection_ for run() to close.
    std::string open_session() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return "no session bus: " + take_error(error);
        connection_ = g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) return "cannot reach the session bus: " + take_error(error);
        // Losing the bus must not end the application, which is what GDBus does when this is on.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);

        // The version serves as a probe: its value is dropped, and a failed read means the
        // interface cannot be used.
        GVariant* version = g_dbus_connection_call_sync(connection_, kBusName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                        g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                                                        G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
        if (!version) return "the desktop's portal offers no GlobalShortcuts (" + take_error(error) + ")";
        g_variant_unref(version);

        const std::string token = next_token();
        bool answered = false;
        std::string failure;
        expect_response(token, [&](guint32 code, GVariant* results) {
            answered = true;
            const char* handle = nullptr;
            if (code != 0) failure = fmt::format("the desktop refused a shortcut session (answer {})", code);
            else if (results && (g_variant_lookup(results, "session_handle", "&s", &handle) || g_variant_lookup(results, "session_handle", "&o", &handle)))
                session_ = handle;
            else failure = "the desktop's portal gave no session";
        });
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("lorvek"));
        GVariant* reply = g_dbus_connection_call_sync(connection_, kBusName, kPath, kInterface, "CreateSession",
                                                      g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
        if (!reply) return "the desktop's portal refused a shortcut session: " + take_error(error);
        // The reply only names the request. The session handle comes with the Response, which
        // needs the context to be iterated because the loop is not running yet.
        g_variant_unref(reply);
        if (!iterate_until([&] { return answered; })) return "the desktop's portal did not open a shortcut session";
        return failure;
    }

    void send_bind(const std::vector<PortalShortcut>& shortcuts) {
        // iterate_until also dispatches posted jobs, so a bind can land here before session_ is
        // set. Only the latest set is kept; an earlier one still waiting is replaced.
        if (session_.empty()) {  // still opening: sent once it is open
            pending_ = shortcuts;
            return;
        }
        const std::string token = next_token();
        expect_response(token, [this](guint32 code, GVariant* results) {
            if (code != 0) {
                push({PortalEvent::Kind::Failed, {}, {}, fmt::format("the desktop did not bind the shortcuts (answer {})", code)});
                return;
            }
            GVariant* bound = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
            auto fallback = read_bindings(bound);
            if (bound) g_variant_unref(bound);
            // The bind answer is handed on as a fallback instead of being reported, so a
            // successful bind leads to one Bound event from the list's handler.
            list_shortcuts(std::move(fallback));
        });
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& s : shortcuts) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
            // Without a preferred trigger the key is left out rather than sent empty.
            if (!s.preferred_trigger.empty())
                g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.preferred_trigger.c_str()));
            // Adding `&props` consumes the inner builder, so it is set up afresh for each shortcut
            // and needs no clearing.
            g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &props);
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // The reply checked by on_call_done carries just the request's path. The user's decision
        // comes later through the Response, which this call's timeout does not limit.
        g_dbus_connection_call(connection_, kBusName, kPath, kInterface, "BindShortcuts",
                               g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &GioPortalShortcuts::on_call_done, this);
    }

    // What the desktop holds now; its bind answer stands in when the list cannot be had.
    void list_shortcuts(std::vector<PortalBinding> fallback) {
        const std::string token = next_token();
        auto kept = std::make_shared<std::vector<PortalBinding>>(std::move(fallback));
        expect_response(token, [this, kept](guint32 code, GVariant* results) {
            GVariant* listed = code == 0 && results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
            // A refused request, or an answer without the list, falls back to `kept`. A list that
            // is present but empty is reported as empty.
            push({PortalEvent::Kind::Bound, {}, listed ? read_bindings(listed) : *kept, {}});
            if (listed) g_variant_unref(listed);
        });
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_dbus_connection_call(connection_, kBusName, kPath, kInterface, "ListShortcuts",
                               g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &GioPortalShortcuts::on_call_done, this);
    }

    // Only errors matter here: on success the outcome comes through the Response handler. Serves
    // both BindShortcuts and ListShortcuts, so a list call that fails outright gives a Failed
    // event, not the fallback.
    static void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            return;
        }
        static_cast<GioPortalShortcuts*>(data)->push({PortalEvent::Kind::Failed, {}, {}, "the desktop's portal refused: " + take_error(error)});
    }

    int wake_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::string session_;
    // Zero means there is no subscription, which run() tests before unsubscribing.
    guint activated_ = 0;
    unsigned tokens_ = 0;
    std::optional<std::vector<PortalShortcut>> pending_;
    std::thread thread_;
    // Guards events_ alone, the queue shared between push() and take_events().
    std::mutex mutex_;
    std::vector<PortalEvent> events_;
};

}  // namespace

// Returns without waiting for the portal. Whether shortcuts can be used is learned later, from a
// Ready or an Unavailable event.
std::unique_ptr<PortalShortcuts> open_portal_shortcuts() {
    auto portal = std::make_unique<GioPortalShortcuts>();
    portal->start();
    return portal;
}

}  // namespace lorvek::platform
