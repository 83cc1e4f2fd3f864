/*
 * Answers the ScreenCast portal's D-Bus calls on one thread and paints a test picture into a
 * PipeWire stream on another. The stream comes up first, so its node id is known before the bus
 * name is taken. A client goes through CreateSession, SelectSources, Start and OpenPipeWireRemote;
 * a successful Start answers with the node id and a fresh grant, either because the grant it was
 * given still held or because the chooser is set to pick. The test steers both threads through
 * fields of Impl.
 */
#include "support/stand_in_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/waits.hpp"

namespace lorvek::testing {
using namespace std::chrono_literals;

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace


namespace {

// GDBus checks each call against these signatures before method runs, so method takes arguments
// out by index without looking at their types. Response is not declared under Request; emitting a
// signal does not consult this description.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/><signal name="Closed"><arg type="a{sv}"/></signal></interface>
</node>)";

}  // namespace

// Two threads work on this besides the test's own: the GLib loop runs method, and PipeWire's loop
// runs paint. Once PipeWire's loop is running, code on the test's thread takes that loop's lock
// before it touches the stream.
struct StandInPortal::Impl {
    // Set by the constructor before either thread starts and not changed after, so they are read
    // without a lock. paint takes a remainder by width and divides by rate, so neither may be
    // zero.
    std::uint32_t width, height, rate;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::thread thread;

    // Guards chooser, valid_grants, grants_made, start_parent and the pending pair. session_path,
    // session_sender and restore_given go without it, as they are touched only on the bus thread.
    // It is not recursive, so start_results must be called with it free.
    std::mutex m;
    Chooser chooser = Chooser::pick;
    std::set<std::string> valid_grants;
    int grants_made = 0;
    std::atomic<int> opened{0}, closed{0}, sent{0};
    std::string start_parent;  // under m
    std::string session_path, session_sender;
    std::string pending_request;  // a Start left unanswered
    std::string pending_sender;
    std::string restore_given;
    std::atomic<std::uint8_t> r{200}, g{40}, b{30};
    std::atomic<bool> still{false};

    // The picture's source.
    pw_thread_loop* pw_loop = nullptr;
    pw_context* pw_ctx = nullptr;
    pw_core* pw_conn = nullptr;
    pw_stream* stream = nullptr;
    spa_hook stream_hook{};
    std::atomic<std::uint32_t> node{SPA_ID_INVALID};
    std::uint64_t frame = 0;
    bool painted_still = false;
    std::int64_t last_ns = 0;

    // Goes to the one caller, not to everyone on the bus. The @ in the format takes over a
    // floating results, which is what the builders and empty_dict return, so callers do not unref
    // it.
    void emit_response(const std::string& sender, const std::string& path, std::uint32_t code, GVariant* results) {
        g_dbus_connection_emit_signal(conn, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    static GVariant* empty_dict() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    // The path follows from the caller's bus name and token alone, so a client can subscribe to
    // Response before it makes the call. Sender :1.42 with handle_token t7 gives
    // /org/freedesktop/portal/desktop/request/1_42/t7, since an object path allows neither colon
    // nor dot. Without a handle_token the lookup leaves token at its default. A token found is
    // borrowed from options, which must stay alive until this returns.
    std::string request_path(const char* sender, GVariant* options) {
        const char* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string s = sender + 1;
        for (char& c : s)
            if (c == '.') c = '_';
        return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    }

    GVariant* start_results() {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", (int)width, (int)height));
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        g_variant_builder_add(&streams, "(u@a{sv})", node.load(), g_variant_builder_end(&props));
        GVariantBuilder res;
        g_variant_builder_init(&res, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&res, "{sv}", "streams", g_variant_builder_end(&streams));
        std::string grant;
        {
            std::lock_guard lock(m);
            // The counter does not go back, even after refuse_grants, so a refused name is not
            // handed out again. A Start that uses up grant-1 is answered with grant-2 if no other
            // was made between.
            grant = "grant-" + std::to_string(++grants_made);
            valid_grants.insert(grant);
        }
        g_variant_builder_add(&res, "{sv}", "restore_token", g_variant_new_string(grant.c_str()));
        return g_variant_builder_end(&res);
    }

    // Every path through here answers inv exactly once. The interface is looked at first because
    // Request and Session both have a Close. In the portal's own calls the reply with the request
    // path goes out before any Response, so the caller knows the path by the time the outcome
    // arrives.
    void method(const char* sender, const char* path, const char* iface, const char* name, GVariant* params,
                GDBusMethodInvocation* inv) {
        std::string n = name;
        if (std::string(iface) == "org.freedesktop.portal.Request") {
            // The caller closes a chooser left open.
            std::lock_guard lock(m);
            // Only a Close on the request still waiting counts, and clearing the path keeps a
            // second Close from counting again. Other Close calls are answered and change nothing.
            if (pending_request == path) {
                pending_request.clear();
                ++closed;
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        if (std::string(iface) == "org.freedesktop.portal.Session") {
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        if (n == "CreateSession") {
            GVariant* options = g_variant_get_child_value(params, 0);
            std::string req = request_path(sender, options);
            const char* stoken = "s";
            g_variant_lookup(options, "session_handle_token", "&s", &stoken);
            std::string s = sender + 1;
            for (char& c : s)
                if (c == '.') c = '_';
            session_path = "/org/freedesktop/portal/desktop/session/" + s + "/" + stoken;
            session_sender = sender;
            register_at(session_path, "org.freedesktop.portal.Session");
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
            GVariantBuilder res;
            g_variant_builder_init(&res, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&res, "{sv}", "session_handle", g_variant_new_string(session_path.c_str()));
            emit_response(sender, req, 0, g_variant_builder_end(&res));
        } else if (n == "SelectSources") {
            GVariant* options = g_variant_get_child_value(params, 1);
            std::string req = request_path(sender, options);
            const char* token = nullptr;
            // Cleared first, so a SelectSources without a token does not leave Start one from an
            // earlier call. The token points into options and is copied before the unref.
            restore_given.clear();
            if (g_variant_lookup(options, "restore_token", "&s", &token) && token) restore_given = token;
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
            emit_response(sender, req, 0, empty_dict());
        } else if (n == "Start") {
            {
                const char* parent = nullptr;
                g_variant_get_child(params, 1, "&s", &parent);
                std::lock_guard lock(m);
                start_parent = parent ? parent : "";
            }
            GVariant* options = g_variant_get_child_value(params, 2);
            std::string req = request_path(sender, options);
            g_variant_unref(options);
            // Without an object at this path, a Close sent while the chooser waits would not reach
            // method.
            register_at(req, "org.freedesktop.portal.Request");
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
            // Decided under the lock but answered after its release, because start_results locks m
            // itself and would deadlock. erase returns 1 only for a grant still in the set, so
            // checking a grant and using it up are one step.
            bool restored = false;
            Chooser c;
            {
                std::lock_guard lock(m);
                // A grant is good for one start, as the portal's are: the answer carries the next one.
                restored = !restore_given.empty() && valid_grants.erase(restore_given) > 0;
                c = chooser;
            }
            if (restored) {
                emit_response(sender, req, 0, start_results());
                return;
            }
            // Reached only without a good grant. Counted before the answer goes out, so a test
            // that has seen the Response also sees the count.
            ++opened;
            if (c == Chooser::pick) emit_response(sender, req, 0, start_results());
            else if (c == Chooser::cancel) emit_response(sender, req, 1, empty_dict());
            else {
                std::lock_guard lock(m);
                // No Response follows. A Close cannot be handled before this path is stored, since
                // it runs on this same thread.
                pending_request = req;
                pending_sender = sender;
            }
        } else if (n == "OpenPipeWireRemote") {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string path_s = env_or_empty("XDG_RUNTIME_DIR") + "/pipewire-0";
            std::strncpy(addr.sun_path, path_s.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                ::close(fd);
                g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "no pipewire");
                return;
            }
            // The list takes over fd, so it is not closed here. The 0 in the reply is the index in
            // that list, not the descriptor's number.
            GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
            g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
            g_object_unref(list);
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", name);
        }
    }

    // Called on the bus thread, where ctx is the default context, so calls to the new object are
    // handled there too.
    void register_at(const std::string& path, const char* iface) {
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface, const gchar* name,
               GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
                static_cast<Impl*>(data)->method(sender, path, iface, name, params, inv);
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn, path.c_str(), g_dbus_node_info_lookup_interface(info, iface), &vtable,
                                          this, nullptr, nullptr);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer) {
        std::string n = name;
        if (n == "AvailableSourceTypes") return g_variant_new_uint32(1);
        if (n == "AvailableCursorModes") return g_variant_new_uint32(1 | 2);
        return g_variant_new_uint32(4);
    }

    void start_bus() {
        ctx = g_main_context_new();
        loop = g_main_loop_new(ctx, FALSE);
        info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!address) throw std::runtime_error("no session bus for the stand-in portal");
        // GDBus delivers an object's calls to the context that was the default where it was
        // registered. Pushing ctx sends them to the loop's thread started below, although this
        // runs on the test's thread; calls that come before the loop runs wait in ctx.
        g_main_context_push_thread_default(ctx);
        // A connection apart from the shared one g_bus_get_sync would return, so closing it in the
        // destructor does not cut off other users of the bus in this process.
        conn = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        g_free(address);
        if (!conn) {
            g_main_context_pop_thread_default(ctx);
            throw std::runtime_error("the stand-in portal could not reach the bus");
        }
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface, const gchar* name,
               GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
                static_cast<Impl*>(data)->method(sender, path, iface, name, params, inv);
            },
            &Impl::property, nullptr, {}};
        g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop",
                                          g_dbus_node_info_lookup_interface(info, "org.freedesktop.portal.ScreenCast"),
                                          &vtable, this, nullptr, nullptr);
        // Asked for only once the portal object is registered, so a client that finds the name
        // also finds the object.
        GVariant* owned = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, &err);
        g_main_context_pop_thread_default(ctx);
        if (!owned) throw std::runtime_error("the stand-in portal could not own its name");
        g_variant_unref(owned);
        thread = std::thread([this] {
            g_main_context_push_thread_default(ctx);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(ctx);
        });
    }

    // PipeWire's thread: one frame, unless the picture stands still and was sent already.
    void paint() {
        if (still && painted_still) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        // At a rate of 30 the gap is 33,333,333 ns: a cycle 21 ms after the last frame is skipped,
        // one at 42 ms goes on. last_ns takes the actual time, so the pace can fall below rate but
        // is not made up by a burst. A last_ns of 0 lets the first frame through.
        if (last_ns && now_ns - last_ns < 1'000'000'000 / static_cast<std::int64_t>(rate)) return;
        last_ns = now_ns;
        // As a compositor does: nothing is sent before the consumer's link runs.
        if (pw_stream_get_state(stream, nullptr) != PW_STREAM_STATE_STREAMING) return;
        pw_buffer* buf = pw_stream_dequeue_buffer(stream);
        if (!buf) return;
        spa_data& d = buf->buffer->datas[0];
        if (!d.data || d.maxsize < width * height * 4) {
            // A dequeued buffer goes back even when it cannot be painted, or the stream would run
            // out of them.
            pw_stream_queue_buffer(stream, buf);
            return;
        }
        const std::uint32_t stride = width * 4;
        auto* px = static_cast<std::uint8_t*>(d.data);
        // The bar moves 8 pixels a frame and wraps: at width 640, frame 10 puts it on columns 80
        // to 143 and frame 80 back at 0. At the right edge it is cut off by the end of the row. A
        // still picture keeps the bar, parked at the left edge.
        const std::uint32_t bar = still ? 0 : static_cast<std::uint32_t>((frame * 8) % width);
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = px + y * stride;
            for (std::uint32_t x = 0; x < width; ++x) {
                const bool in_bar = x >= bar && x < bar + width / 10;
                row[x * 4 + 0] = in_bar ? 255 : b.load();  // BGRx
                row[x * 4 + 1] = in_bar ? 255 : g.load();
                row[x * 4 + 2] = in_bar ? 255 : r.load();
                row[x * 4 + 3] = 255;
            }
        }
        if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            h->pts = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
            h->flags = 0;
            h->seq = frame;
        }
        d.chunk->offset = 0;
        d.chunk->size = stride * height;
        d.chunk->stride = static_cast<int32_t>(stride);
        pw_stream_queue_buffer(stream, buf);
        ++frame;
        ++sent;
        // Set only after a frame was queued, so a still picture that met no free buffer, or a
        // stream not yet running, is tried again on a later cycle.
        painted_still = still;
    }

    void start_stream() {
        pw_init(nullptr, nullptr);
        pw_loop = pw_thread_loop_new("stand-in-portal", nullptr);
        pw_ctx = pw_context_new(pw_thread_loop_get_loop(pw_loop), nullptr, 0);
        pw_thread_loop_start(pw_loop);
        pw_thread_loop_lock(pw_loop);
        pw_conn = pw_context_connect(pw_ctx, nullptr, 0);
        if (!pw_conn) {
            pw_thread_loop_unlock(pw_loop);
            throw std::runtime_error("the stand-in portal could not reach pipewire");
        }
        stream = pw_stream_new(pw_conn, "stand-in-screen",
                               pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                 PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                auto* self = static_cast<Impl*>(data);
                if (id != SPA_PARAM_Format || !param) return;
                std::uint8_t buffer[512];
                spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
                const spa_pod* params[2];
                // One block of tightly packed rows in shared memory: 640 by 480 asks for 1,228,800
                // bytes with a stride of 2,560. paint relies on the same layout and rejects a
                // smaller buffer.
                params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                    &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                    SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                    SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(self->width * self->height * 4)),
                    SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(self->width * 4)),
                    SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
                params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                    &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                    SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
                pw_stream_update_params(self->stream, params, 2);
            };
            // Each of the graph's cycles; frames go out at the stream's rate.
            e.process = [](void* data) { static_cast<Impl*>(data)->paint(); };
            return e;
        }();
        // The stream keeps pointers to events and stream_hook, not copies, so both must outlast
        // this function: hence the static and the member.
        pw_stream_add_listener(stream, &stream_hook, &events, this);
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size{width, height};
        // A framerate of 0/1 announces a variable rate, with maxFramerate as its ceiling; paint
        // keeps the actual pace.
        spa_fraction zero{0, 1}, max_def{rate, 1}, max_min{1, 1}, max_max{rate, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&max_def, &max_min, &max_max)));
        // Without PW_STREAM_FLAG_AUTOCONNECT the stream waits for a consumer to link to its node.
        // Without PW_STREAM_FLAG_RT_PROCESS paint runs on the loop's thread, where the loop's lock
        // can hold it off.
        pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS),
                          params, 1);
        pw_thread_loop_unlock(pw_loop);
        // The id arrives through the loop's thread, so the lock is let go between looks; held
        // throughout, it would keep the id from coming in and the wait would time out.
        if (!wait_for(
                [&] {
                    pw_thread_loop_lock(pw_loop);
                    node = pw_stream_get_node_id(stream);
                    pw_thread_loop_unlock(pw_loop);
                    return node != SPA_ID_INVALID;
                },
                20s, 20ms))
            throw std::runtime_error("the stand-in portal's stream got no node");
    }

    // The stream and the core go under the lock, so paint cannot be using them. The lock is
    // released before pw_thread_loop_stop, which waits for a thread that may need it, and the
    // context goes only once that thread has ended. Clearing pw_loop makes a second call do
    // nothing, as when the destructor follows drop_stream.
    void stop_stream() {
        if (!pw_loop) return;
        pw_thread_loop_lock(pw_loop);
        if (stream) {
            spa_hook_remove(&stream_hook);
            pw_stream_destroy(stream);
        }
        stream = nullptr;
        if (pw_conn) pw_core_disconnect(pw_conn);
        pw_conn = nullptr;
        pw_thread_loop_unlock(pw_loop);
        pw_thread_loop_stop(pw_loop);
        pw_context_destroy(pw_ctx);
        pw_thread_loop_destroy(pw_loop);
        pw_loop = nullptr;
    }
};

StandInPortal::StandInPortal(std::uint32_t width, std::uint32_t height, std::uint32_t framerate)
    : impl_(std::make_unique<Impl>()) {
    impl_->width = width;
    impl_->height = height;
    impl_->rate = framerate;
    impl_->start_stream();
    impl_->start_bus();
}

StandInPortal::~StandInPortal() {
    // The bus thread is joined first, so no method call is running while the connection, the
    // stream and the GLib objects go.
    if (impl_->loop) {
        g_main_loop_quit(impl_->loop);
        if (impl_->thread.joinable()) impl_->thread.join();
    }
    if (impl_->conn) {
        g_dbus_connection_close_sync(impl_->conn, nullptr, nullptr);
        g_object_unref(impl_->conn);
    }
    impl_->stop_stream();
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->ctx) g_main_context_unref(impl_->ctx);
    if (impl_->info) g_dbus_node_info_unref(impl_->info);
}

void StandInPortal::set_chooser(Chooser c) {
    std::lock_guard lock(impl_->m);
    // Read at the next Start without a good grant; a request already waiting stays unanswered.
    impl_->chooser = c;
}

void StandInPortal::refuse_grants() {
    std::lock_guard lock(impl_->m);
    impl_->valid_grants.clear();
}

void StandInPortal::set_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    impl_->r = r;
    impl_->g = g;
    impl_->b = b;
    // Lets a held picture go out once more in the new colour; paint would otherwise keep returning
    // early.
    impl_->painted_still = false;
}

void StandInPortal::hold_still(bool still) {
    // Cleared before still is set: the other way round, paint could send the still frame in
    // between and then send it a second time.
    impl_->painted_still = false;
    impl_->still = still;
}

void StandInPortal::revoke() {
    // On the bus thread, as the portal would send it.
    struct Call {
        Impl* impl;
    };
    auto* call = new Call{impl_.get()};
    // The loop's thread owns ctx while it runs, so the lambda is queued there, on the thread that
    // writes session_path and session_sender, and needs no lock. Closed goes to the caller of the
    // latest CreateSession, which must have come first. The last argument frees call once the
    // lambda is done.
    g_main_context_invoke_full(
        impl_->ctx, G_PRIORITY_DEFAULT,
        [](gpointer data) {
            auto* c = static_cast<Call*>(data);
            g_dbus_connection_emit_signal(c->impl->conn, c->impl->session_sender.c_str(), c->impl->session_path.c_str(),
                                          "org.freedesktop.portal.Session", "Closed",
                                          g_variant_new("(@a{sv})", Impl::empty_dict()), nullptr);
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
}

void StandInPortal::drop_stream() { impl_->stop_stream(); }

int StandInPortal::chooser_opened() const { return impl_->opened; }
int StandInPortal::chooser_closed() const { return impl_->closed; }
int StandInPortal::frames_sent() const { return impl_->sent; }
std::string StandInPortal::start_parent() const {
    std::lock_guard lock(impl_->m);
    return impl_->start_parent;
}

}  // namespace lorvek::testing
