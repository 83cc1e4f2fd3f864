// The ScreenCast portal's client, over a private session-bus connection with a main context of its own
// so that every call and every wait for a Response is bounded and can be cut short.
#include "platform/linux/portal_capture.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace lorvek::platform::portal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Bounds the probing calls one at a time, not as a whole: connecting may take this long, and so
// may each property read after it.
constexpr auto kProbeLimit = std::chrono::seconds(3);

// Bits of a mask, not consecutive numbers: a portal reporting 3 offers both screens and windows.
// The cursor modes below are tested in the same way.
constexpr std::uint32_t kMonitor = 1, kWindow = 2;
constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2;

auto logger() { return core::log::target("lorvek_lib::platform::portal"); }

// Lets a Variant hold exactly one full reference and drop it on scope exit. A floating GVariant
// passed as a call's parameters must not be wrapped, since the call takes that reference over.
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of `e`: the message is copied before the error is freed, so the caller must not
// touch `e` afterwards. A null error or a null message gives "unknown error".
std::string error_text(GError* e) {
    std::string s = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return s;
}

// A private connection to the session bus and the context its replies and signals arrive on. Only one
// thread iterates the context at a time: the builder during the handshake, the watcher afterwards.
class Bus {
public:
    // The connection is closed before the context that its callbacks are delivered on is released.
    // Both pointers may still be null here, when connect() failed or was never called.
    ~Bus() {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        if (ctx_) g_main_context_unref(ctx_);
    }

    std::expected<void, std::string> connect(Clock::time_point deadline, const std::atomic<bool>* stop) {
        ctx_ = g_main_context_new();
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!address) return std::unexpected("no session bus: " + error_text(err));
        // The callback fills this in from inside iterate_until(), so the result needs no lock: it
        // is written on the same thread that waits for it.
        struct Done {
            GDBusConnection* conn = nullptr;
            GError* err = nullptr;
            bool done = false;
        } done;
        GCancellable* cancel = g_cancellable_new();
        // GIO delivers an asynchronous result on the context that is the thread's default when the
        // operation starts. Without this push the callback would go to the default main context,
        // which iterate_until() does not run.
        g_main_context_push_thread_default(ctx_);
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel,
            [](GObject*, GAsyncResult* res, gpointer data) {
                auto* d = static_cast<Done*>(data);
                d->conn = g_dbus_connection_new_for_address_finish(res, &d->err);
                d->done = true;
            },
            &done);
        g_main_context_pop_thread_default(ctx_);
        g_free(address);
        bool in_time = iterate_until([&] { return done.done; }, deadline, stop);
        if (!in_time) {
            // Cancelling makes the operation finish with an error, but still through the callback,
            // which writes into `done` on this stack frame. So the context is run again to collect
            // it, without the stop flag, because a flag already set would end this wait at once.
            g_cancellable_cancel(cancel);
            iterate_until([&] { return done.done; }, Clock::now() + std::chrono::seconds(1), nullptr);
        }
        g_object_unref(cancel);
        // The connection decides, not `in_time`: one that came through during the extra second is
        // still used.
        if (!done.conn) {
            std::string why = done.err ? error_text(done.err) : "the session bus did not answer";
            return std::unexpected("no session bus: " + why);
        }
        conn_ = done.conn;
        // With FALSE, GLib does not end the process when the bus goes away; calls on the
        // connection then fail with an error instead.
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        return {};
    }

    // Iterates the context until `done` holds, the deadline passes or `stop` is set; whether it held.
    template <class Pred>
    bool iterate_until(Pred done, Clock::time_point deadline, const std::atomic<bool>* stop) {
        g_main_context_push_thread_default(ctx_);
        // The predicate is tested before the stop flag and the deadline, so a result that is
        // already there counts even when the time is up.
        while (!done()) {
            if (stop && stop->load()) break;
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            // A wait is cut into slices of at most 50 ms, so the stop flag is noticed even if
            // nobody wakes the context. The 1 makes up for the cast rounding down: with 0.4 ms
            // left the slice is 1 ms rather than 0, which would spin; with 20.4 ms left it is 21
            // ms.
            auto ms = std::min<long long>(50, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
            // The blocking iteration below returns only when some source is dispatched or the
            // context is woken; this one-shot timer guarantees that it does.
            GSource* tick = g_timeout_source_new(static_cast<guint>(ms));
            g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, ctx_);
            g_main_context_iteration(ctx_, TRUE);
            // When a reply or signal ended the iteration first, the timer is still attached;
            // without removing it, old timers would pile up in the context.
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        g_main_context_pop_thread_default(ctx_);
        // Asked once more, so that an answer handled in the last iteration before the deadline is
        // reported as success.
        return done();
    }

    // `value` frees itself, but `fds` is a plain reference that the receiver must release. It is
    // non-null only when the call was made with `with_fds` and the reply carried descriptors.
    struct Reply {
        Variant value;
        GUnixFDList* fds = nullptr;
    };

    // A method call on the portal, bounded.
    std::expected<Reply, std::string> call(const char* iface, const char* method, GVariant* params,
                                           std::chrono::milliseconds limit, const std::atomic<bool>* stop,
                                           bool with_fds = false, const char* path = kObjectPath) {
        // Lives on the stack while GIO holds a pointer to it, which is why call() runs the context
        // until `done` is set, even after giving up on the answer.
        struct Done {
            GVariant* value = nullptr;
            GUnixFDList* fds = nullptr;
            GError* err = nullptr;
            bool done = false;
            bool with_fds = false;
        } done;
        done.with_fds = with_fds;
        GCancellable* cancel = g_cancellable_new();
        g_main_context_push_thread_default(ctx_);
        auto cb = [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* d = static_cast<Done*>(data);
            // Each way of starting the call has its own finish function, so the callback has to
            // know which one was used.
            if (d->with_fds)
                d->value = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(src), &d->fds, res, &d->err);
            else
                d->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &d->err);
            d->done = true;
        };
        const int timeout = static_cast<int>(limit.count());
        if (with_fds)
            g_dbus_connection_call_with_unix_fd_list(conn_, kBusName, path, iface, method, params, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, cancel, cb, &done);
        else
            g_dbus_connection_call(conn_, kBusName, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   timeout, cancel, cb, &done);
        g_main_context_pop_thread_default(ctx_);
        // GIO's own timeout is `limit`, and this wait is one second longer, so normally GIO's
        // timeout error arrives first and gives a proper message. For a limit of 2 s: GIO gives up
        // at 2 s, this loop at 3 s, and the cancelled call has until about 4 s to report back.
        if (!iterate_until([&] { return done.done; }, Clock::now() + limit + std::chrono::seconds(1), stop)) {
            g_cancellable_cancel(cancel);
            iterate_until([&] { return done.done; }, Clock::now() + std::chrono::seconds(1), nullptr);
        }
        g_object_unref(cancel);
        // Not even the cancellation was reported. Otherwise a null value means that GIO set `err`,
        // whose ownership passes to error_text().
        if (!done.done) return std::unexpected(fmt::format("{} did not answer", method));
        if (!done.value) return std::unexpected(error_text(done.err));
        return Reply{Variant(done.value), done.fds};
    }

    // Works out the object path the portal will give a request before the request is made, so that
    // its signal can be subscribed to in advance. The unique name loses its leading colon and its
    // dots become underscores: ":1.42" with the token "lorvek4711_3" gives
    // "/org/freedesktop/portal/desktop/request/1_42/lorvek4711_3".
    std::string request_path(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(conn_) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        return fmt::format("{}/request/{}/{}", kObjectPath, sender, token);
    }

    GDBusConnection* conn() const { return conn_; }
    GMainContext* ctx() const { return ctx_; }

private:
    GMainContext* ctx_ = nullptr;
    GDBusConnection* conn_ = nullptr;
};

// The process id and an atomic counter keep tokens distinct between threads and between running
// processes, so two requests never share a path: process 4711 gets "lorvek4711_1", then
// "lorvek4711_2".
std::string next_token() {
    static std::atomic<unsigned> n{0};
    return fmt::format("lorvek{}_{}", ::getpid(), ++n);
}

// The first three come from the portal's response code, and `failed` also covers a method call
// that itself went wrong. The last two are decided on this side, when no response came before the
// limit or the stop flag.
enum class Outcome { ok, cancelled, failed, timed_out, stopped };

struct Response {
    Outcome outcome = Outcome::failed;
    Variant results;
    std::string detail;
};

// One portal request: the Response signal is listened for before the call, so it cannot be missed.
Response request(Bus& bus, const char* method, const std::function<GVariant*(const std::string& token)>& params,
                 Clock::duration limit, const std::atomic<bool>* stop) {
    // The token passed to `params` must end up in the call's "handle_token" option. The portal
    // builds the request's path from it, and the subscription below listens on that path only.
    const std::string token = next_token();
    const std::string path = bus.request_path(token);
    struct Got {
        bool done = false;
        // Starts at a code that reads as failure, so only a real response can turn it into
        // success.
        std::uint32_t code = 2;
        GVariant* results = nullptr;
    } got;
    // Signals are delivered on the context that is the thread's default at the time of
    // subscribing, so the push has to surround the subscription.
    g_main_context_push_thread_default(bus.ctx());
    guint sub = g_dbus_connection_signal_subscribe(
        bus.conn(), kBusName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
            auto* g = static_cast<Got*>(data);
            // Only the first well-formed response counts. A second one would overwrite `results`
            // and lose the reference held there.
            if (g->done || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
            // "@a{sv}" hands out a new reference to the dictionary, which the Response takes over
            // once the wait succeeds.
            g_variant_get(p, "(u@a{sv})", &g->code, &g->results);
            g->done = true;
        },
        &got, nullptr);
    g_main_context_pop_thread_default(bus.ctx());
    Response r;
    // Two waits follow each other: the method call, bounded by kCallLimit, only confirms that the
    // portal accepted the request, while `limit` bounds the user's or desktop's answer, which
    // comes as the signal.
    auto reply = bus.call(kScreenCast, method, params(token), std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit), stop);
    if (!reply) {
        r.detail = reply.error();
    } else {
        const bool answered = bus.iterate_until([&] { return got.done; }, Clock::now() + limit, stop);
        if (answered) {
            r.results.reset(got.results);
            // Code 0 is success, 1 means the user cancelled, and anything higher counts as a
            // refusal and is the only case here that gets a text.
            r.outcome = got.code == 0 ? Outcome::ok : got.code == 1 ? Outcome::cancelled : Outcome::failed;
            if (got.code > 1) r.detail = fmt::format("{} was refused by the desktop", method);
        } else {
            // Read before the Close call, so the outcome tells why the wait ended. Close is sent
            // without the stop flag, since a flag already set would abandon that call too.
            r.outcome = stop && stop->load() ? Outcome::stopped : Outcome::timed_out;
            // Closes the chooser, if one is open.
            (void)bus.call("org.freedesktop.portal.Request", "Close", nullptr, std::chrono::seconds(2), nullptr, false,
                           path.c_str());
            r.detail = fmt::format("{} got no answer", method);
        }
    }
    // The handler points at `got` on this stack frame, so the subscription has to end before the
    // function returns.
    g_dbus_connection_signal_unsubscribe(bus.conn(), sub);
    return r;
}

// A property of the ScreenCast interface.
std::optional<std::uint32_t> uint_property(Bus& bus, const char* name, std::string* failure) {
    auto reply = bus.call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kScreenCast, name),
                          std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit), nullptr);
    if (!reply) {
        if (failure) *failure = reply.error();
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    // The reply wraps the property in a variant: "(<uint32 3>)" is unpacked to the inner uint32 3.
    // The inner value comes with its own reference, which `held` drops on every return.
    g_variant_get(reply->value.get(), "(v)", &inner);
    Variant held(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner);
}

// Entries with a null value are left out, so a caller can list an optional setting inline and pass
// nullptr to leave the portal at its default. The result is floating and is taken over by the
// g_variant_new() it is placed in.
GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (const auto& [k, v] : entries)
        if (v) g_variant_builder_add(&b, "{sv}", k, v);
    return g_variant_builder_end(&b);
}

// Gives for example "A window, 1920 × 1080", or just "A window" when the size is missing, since w
// and h then stay 0. A source type that is neither a window nor a screen, including 0 for none
// reported, becomes "A shared view".
std::string chosen_text(std::uint32_t source_type, int w, int h) {
    const char* what = source_type == kWindow ? "A window" : source_type == kMonitor ? "A screen" : "A shared view";
    if (w > 0 && h > 0) return fmt::format("{}, {} \u00d7 {}", what, w, h);
    return what;
}

class PortalCapturer final : public Capturer {
public:
    // Stopping here joins the watcher before the members go away; destroying a std::thread that is
    // still joinable would end the process. After a failed open() it also closes a session that
    // was already created.
    ~PortalCapturer() override { stop(); }

    // Goes through the portal's handshake in its required order: CreateSession, SelectSources,
    // Start, then OpenPipeWireRemote. Returns nothing on success. An error return needs no
    // clean-up of the session or the bus, since the destructor does both.
    std::optional<CaptureError> open(const CaptureOptions& o) {
        // A start that may not ask and holds no kept grant could only end in a chooser, so it is
        // turned away before the bus is touched.
        auto fail = [](CaptureErrorKind k, std::string text) { return CaptureError{k, std::move(text)}; };
        if (!o.portal.may_ask && !o.portal.restore_token)
            return fail(CaptureErrorKind::choice_needed, std::string(kChooseOnce));
        auto connected = bus_.connect(Clock::now() + kCallLimit, &stopping_);
        if (!connected) return fail(CaptureErrorKind::unsupported, std::string(kNoPortal) + " (" + connected.error() + ")");
        std::string why;
        auto types = uint_property(bus_, "AvailableSourceTypes", &why);
        if (!types) return fail(CaptureErrorKind::unsupported, std::string(kNoPortal));
        // Only the source types are required. A portal that does not report its cursor modes or
        // version is treated as offering no modes and as version 1, which leaves the matching
        // options out below.
        auto cursors = uint_property(bus_, "AvailableCursorModes", nullptr).value_or(0);
        auto version = uint_property(bus_, "version", nullptr).value_or(1);

        auto created = request(
            bus_, "CreateSession",
            [&](const std::string& token) {
                // The request and the session each need a token of their own: the first names the
                // request's path, the second the session's.
                return g_variant_new("(@a{sv})", options({{"handle_token", g_variant_new_string(token.c_str())},
                                                          {"session_handle_token", g_variant_new_string(next_token().c_str())}}));
            },
            kCallLimit, &stopping_);
        if (created.outcome != Outcome::ok) return fail(CaptureErrorKind::unsupported, "The desktop's portal did not open a screen-share session: " + created.detail);
        const char* session = nullptr;
        if (!created.results || !g_variant_lookup(created.results.get(), "session_handle", "&s", &session))
            return fail(CaptureErrorKind::unsupported, "The desktop's portal did not open a screen-share session.");
        // "&s" only lends a pointer into the results, so the text is copied; stop() needs it long
        // after they are freed.
        session_ = session;
        // Comes after session_ is set, because the subscription filters on that path, and before
        // Start, so that a close during the handshake is heard as well.
        watch_session_closed();

        // Keeps only the kinds handled here: available types 7 give 3, while 4 gives 0 and the
        // "types" option is left out.
        const std::uint32_t wanted = *types & (kMonitor | kWindow);
        std::uint32_t cursor_mode = 0;
        // The mode is requested only if the portal offers it. With draw_cursor set and only the
        // hidden mode available it stays 0, and the option is not sent.
        if (o.draw_cursor && (cursors & kCursorEmbedded)) cursor_mode = kCursorEmbedded;
        else if (!o.draw_cursor && (cursors & kCursorHidden)) cursor_mode = kCursorHidden;
        // Versions below 4 of the interface do not know persist_mode and restore_token, so neither
        // is sent to them.
        const bool persists = version >= 4;
        auto selected = request(
            bus_, "SelectSources",
            [&](const std::string& token) {
                return g_variant_new(
                    "(o@a{sv})", session_.c_str(),
                    options({{"handle_token", g_variant_new_string(token.c_str())},
                             {"types", wanted ? g_variant_new_uint32(wanted) : nullptr},
                             {"multiple", g_variant_new_boolean(FALSE)},
                             {"cursor_mode", cursor_mode ? g_variant_new_uint32(cursor_mode) : nullptr},
                             {"persist_mode", persists ? g_variant_new_uint32(2) : nullptr},
                             {"restore_token", persists && o.portal.restore_token
                                                   ? g_variant_new_string(o.portal.restore_token->c_str())
                                                   : nullptr}}));
            },
            kCallLimit, &stopping_);
        if (selected.outcome != Outcome::ok)
            return fail(CaptureErrorKind::unsupported, "The desktop's portal refused the screen-share request: " + selected.detail);

        // With a kept grant the portal answers at once; when it refuses the grant it opens its chooser
        // instead, which a start that may not ask closes again.
        auto started = request(
            bus_, "Start",
            [&](const std::string& token) {
                return g_variant_new("(os@a{sv})", session_.c_str(), o.portal.parent_window.c_str(),
                                     options({{"handle_token", g_variant_new_string(token.c_str())}}));
            },
            o.portal.may_ask ? Clock::duration(kChooserLimit) : Clock::duration(kRestoreLimit), &stopping_);
        switch (started.outcome) {
            case Outcome::ok: break;
            case Outcome::cancelled: return fail(CaptureErrorKind::cancelled, std::string(kCancelled));
            case Outcome::timed_out:
                // The same timeout means two things: without permission to ask, the grant was not
                // enough and a choice is needed; with it, the user left the chooser unanswered.
                if (!o.portal.may_ask) return fail(CaptureErrorKind::choice_needed, std::string(kChooseOnce));
                return fail(CaptureErrorKind::cancelled, std::string(kChooserTimedOut));
            case Outcome::stopped: return fail(CaptureErrorKind::cancelled, std::string(kStoppedWhileChoosing));
            case Outcome::failed:
                return fail(CaptureErrorKind::permission_denied, "The desktop refused to share the screen.");
        }
        GVariant* streams = started.results ? g_variant_lookup_value(started.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
        Variant held(streams);
        // Checked before child 0 is read, since asking GLib for a child that does not exist is a
        // programming error. Only the first stream is used, in line with "multiple" being false.
        if (!streams || g_variant_n_children(streams) == 0)
            return fail(CaptureErrorKind::target_gone, "The desktop shared nothing to record.");
        std::uint32_t node = 0;
        GVariant* props = nullptr;
        g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
        Variant held_props(props);
        std::uint32_t source_type = 0;
        int w = 0, h = 0;
        // A lookup that finds no such key, or another type, leaves the variable alone, so the
        // zeros above mean "not reported".
        g_variant_lookup(props, "source_type", "u", &source_type);
        g_variant_lookup(props, "size", "(ii)", &w, &h);
        // Some back ends report a type they do not offer (xdg-desktop-portal-wlr 0.7 says "window" for
        // its outputs): a portal without windows shared a screen.
        if (!(*types & kWindow)) source_type = kMonitor;
        grant_.chosen = chosen_text(source_type, w, h);
        const char* token = nullptr;
        // An empty token counts as none, so the grant never carries a token that could not restore
        // anything.
        if (g_variant_lookup(started.results.get(), "restore_token", "&s", &token) && token && *token)
            grant_.restore_token = token;
        logger()->info("The portal shares node {} ({}); a restore token {}", node, grant_.chosen,
                       grant_.restore_token ? "came with it" : "did not");

        auto remote = bus_.call(kScreenCast, "OpenPipeWireRemote",
                                g_variant_new("(o@a{sv})", session_.c_str(), options({})),
                                std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit), &stopping_, true);
        if (!remote) return fail(CaptureErrorKind::unsupported, "The desktop's portal gave no PipeWire connection: " + remote.error());
        gint32 handle = -1;
        // The "h" value is not a descriptor but an index into the list sent with the message.
        g_variant_get(remote->value.get(), "(h)", &handle);
        int fd = -1;
        if (remote->fds) {
            // Returns a duplicate that belongs to the caller, so the list can be released right
            // away. It is -1 on failure, which the check below treats like a reply without a list.
            fd = g_unix_fd_list_get(remote->fds, handle, nullptr);
            g_object_unref(remote->fds);
        }
        if (fd < 0) return fail(CaptureErrorKind::unsupported, "The desktop's portal gave no PipeWire connection.");
        auto stream = open_pipewire_stream(fd, node, o.framerate);
        if (!stream) return fail(CaptureErrorKind::unsupported, stream.error());
        stream_ = std::move(*stream);
        // The portal may have closed the session while the handshake was still running the
        // context. At that point there was no stream to end and the handler could only set the
        // flag, so it is caught up on here.
        if (session_closed_) stream_->end(std::string(kShareEnded));
        // From here the watcher owns the context: it hears the portal close the session.
        watcher_ = std::thread([this] {
            // The predicate never holds, so only `stopping_` ends this wait. The far deadline is
            // harmless, because each slice is still cut to 50 ms.
            bus_.iterate_until([] { return false; }, Clock::time_point::max(), &stopping_);
        });
        return std::nullopt;
    }

    std::expected<std::optional<BgraFrame>, std::string> next_frame(std::chrono::milliseconds timeout) override {
        if (stopped_) return std::unexpected(std::string("capturer already stopped"));
        if (!stream_) return std::unexpected(std::string(kShareEnded));
        return stream_->next_frame(timeout);
    }

    // Only the first call does the work; later ones, including the destructor's, return at once.
    // The order matters: the stream is interrupted first, and the watcher is joined before the
    // stream is destroyed, because its Closed handler uses `stream_`.
    void stop() override {
        if (stopped_.exchange(true)) return;
        stopping_ = true;
        if (stream_) stream_->interrupt();
        // Spares the watcher the rest of its current slice, so the join returns sooner.
        if (bus_.ctx()) g_main_context_wakeup(bus_.ctx());
        if (watcher_.joinable()) watcher_.join();
        stream_.reset();
        if (!session_.empty() && bus_.conn()) {
            // The share's indicator goes away with the session; the reply is not waited for long.
            g_dbus_connection_call(bus_.conn(), kBusName, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
            // The Close call above is only queued; this sends it out before the connection is
            // closed by the Bus destructor.
            g_dbus_connection_flush_sync(bus_.conn(), nullptr, nullptr);
        }
    }

    // Only signals: unlike stop() it neither joins the watcher nor frees the stream, nor closes
    // the session, so stop() or the destructor must still follow.
    void interrupt() override {
        stopping_ = true;
        if (stream_) stream_->interrupt();
        if (bus_.ctx()) g_main_context_wakeup(bus_.ctx());
    }

    std::optional<PortalGrant> portal_grant() const override { return grant_; }

private:
    // The handler runs on whichever thread iterates the context: the one in open() at first, the
    // watcher later. It holds a plain `this`, so the context must no longer be run once the
    // capturer is being taken apart, which stop() ensures by joining the watcher.
    void watch_session_closed() {
        g_main_context_push_thread_default(bus_.ctx());
        g_dbus_connection_signal_subscribe(
            bus_.conn(), kBusName, "org.freedesktop.portal.Session", "Closed", session_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                auto* self = static_cast<PortalCapturer*>(data);
                self->session_closed_ = true;
                if (self->stream_) self->stream_->end(std::string(kShareEnded));
            },
            this, nullptr);
        g_main_context_pop_thread_default(bus_.ctx());
    }

    // Declared first and so destroyed last, after the stream and the thread object.
    Bus bus_;
    std::string session_;
    PortalGrant grant_;
    std::unique_ptr<PipeWireStream> stream_;
    std::thread watcher_;
    // `stopping_` asks the waits to end, and both interrupt() and stop() set it; `stopped_`
    // records that stop() has begun and makes it run once.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> session_closed_{false};
};

}  // namespace

// On failure the half-opened capturer is destroyed on return, which closes whatever part of the
// session exists.
std::expected<std::unique_ptr<Capturer>, CaptureError> build_portal_capturer(const CaptureOptions& options) {
    auto capturer = std::make_unique<PortalCapturer>();
    if (auto err = capturer->open(options)) {
        logger()->warn("Portal capture did not start: {}", err->detail);
        return std::unexpected(*err);
    }
    return capturer;
}

}  // namespace lorvek::platform::portal

namespace lorvek::platform {

// Reads properties only and creates no session, so no chooser appears. Every early return leaves
// `available` as PortalSupport initialises it and puts the reason in `detail`.
PortalSupport portal_capture_support() {
    using namespace portal;
    PortalSupport s;
    Bus bus;
    if (auto ok = bus.connect(Clock::now() + kProbeLimit, nullptr); !ok) {
        s.detail = ok.error();
        return s;
    }
    std::string why;
    auto types = uint_property(bus, "AvailableSourceTypes", &why);
    if (!types) {
        // An empty `why` means the call succeeded but the property had an unexpected type, so a
        // text is supplied here.
        s.detail = why.empty() ? "the portal has no ScreenCast" : why;
        return s;
    }
    s.available = true;
    s.monitors = *types & kMonitor;
    s.windows = *types & kWindow;
    s.cursor_embedded = uint_property(bus, "AvailableCursorModes", nullptr).value_or(0) & kCursorEmbedded;
    return s;
}

}  // namespace lorvek::platform
