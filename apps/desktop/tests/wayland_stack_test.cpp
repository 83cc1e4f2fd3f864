// The Wayland test desktop works end to end: the portal offers screen casts of monitors, a ScreenCast
// session hands out a PipeWire node, and a frame of the known picture arrives from it in shared
// memory. The Wayland recording, hotkey and HUD tests stand on this; when it fails, they cannot pass.
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/wayland_stack.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using lorvek::testing::WaylandStack;
using lorvek::testing::WaylandStackOptions;

// A small output keeps frames cheap; its size also shows sway took the configuration.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// These bytes and kColour spell the same colour and must change together, or the wait in
// SetUpTestSuite runs to its limit. The three values differ, so a swapped channel order cannot
// pass as a match.
constexpr std::uint8_t kRed = 0x33, kGreen = 0x99, kBlue = 0xcc;
constexpr const char* kColour = "#3399cc";
// Hang bounds, not speed limits: each wait ends as soon as its condition holds.
constexpr auto kReplyLimit = std::chrono::seconds(60);

// One bit of a mask: start_cast sends it as the wanted types, and the property test looks for it
// among the offered ones.
constexpr std::uint32_t kMonitor = 1;  // ScreenCast source type

// Samples only the centre pixel, (320, 180) at the configured size, and needs an exact match on
// all three channels.
bool shows_colour(const lorvek::testing::Screenshot& shot) {
    const auto p = shot.at(shot.width / 2, shot.height / 2);
    return p.r == kRed && p.g == kGreen && p.b == kBlue;
}

// One desktop is started for the whole suite and shared by its tests, while each test gets its own
// bus connection and main context. Anything a test changes on stack_ is therefore seen by the
// tests after it and has to be put back.
class WaylandStackTest : public ::testing::Test {
protected:
    // Startup errors are kept as text instead of escaping from here, so that each test fails in
    // SetUp with the reason. A null stack_ is the sign that startup failed.
    static void SetUpTestSuite() {
        try {
            WaylandStackOptions options;
            options.width = kWidth;
            options.height = kHeight;
            stack_ = std::make_unique<WaylandStack>(options);
            stack_->add_config({std::string("output ") + stack_->output() + " bg " + kColour + " solid_color"});
            // swaybg draws a moment after the reload.
            const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
            while (!shows_colour(stack_->screenshot())) {
                // Lands in the handler below, which also drops the stack that did start.
                if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the background never turned " + std::string(kColour));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch (const std::exception& e) {
            stack_.reset();
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() { stack_.reset(); }

    void SetUp() override {
        // A machine set up by scripts/setup runs the stack: failing to start is a failure, not a skip.
        ASSERT_TRUE(stack_) << start_error_;
        // GDBus delivers signals to the context that was the thread default at subscription.
        // Pushing a private one here means the Response handlers run only when request() iterates
        // it, on the test's own thread.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A private connection to the stack's own bus, not the session bus of the machine. The
        // message bus flag makes GDBus register with the bus, which is what gives the connection
        // the unique name read below.
        bus_ = g_dbus_connection_new_for_address_sync(
            stack_->bus_address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
        // The portal derives request paths from the caller's unique name: ":1.42" becomes "1_42",
        // giving ".../request/1_42/" as the prefix. Knowing the path in advance lets request()
        // subscribe before it calls.
        std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
        for (char& c : sender)
            if (c == '.') c = '_';
        request_prefix_ = "/org/freedesktop/portal/desktop/request/" + sender + "/";
    }

    // GoogleTest runs this even when SetUp stopped at an assertion, so the connection, the context
    // and the stack may each still be null.
    void TearDown() override {
        if (bus_) g_object_unref(bus_);
        if (context_) {
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        }
        if (HasFailure() && stack_) std::cerr << stack_->logs();
    }

    // Calls a ScreenCast method and returns a reply the caller must unref, or null after recording
    // a non-fatal failure. A floating `args` is consumed by the call. When `fds` is given, the
    // caller also owns the list it receives.
    GVariant* call(const char* method, GVariant* args, const GVariantType* reply_type, GUnixFDList** fds = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast",
            method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, fds, nullptr, &error);
        if (!reply) ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
        g_clear_error(&error);
        return reply;
    }

    // Owns `results` and releases it at the end of the scope. The code starts as 2, so a response
    // that never came does not read as granted. It is passed by reference because the signal
    // handler writes to its address.
    struct Response {
        bool arrived = false;
        guint32 code = 2;
        GVariant* results = nullptr;
        ~Response() {
            if (results) g_variant_unref(results);
        }
    };

    // Calls a method that answers through a Request object and waits, bounded, for its Response
    // (code 0 granted, 1 cancelled, 2 failed).
    // `build` adds the method's arguments before the options, which get the handle token.
    template <class Build>
    void request(const char* method, Build&& build, GVariantBuilder* options, Response& response) {
        // Numbered per request, "lorvek1", "lorvek2" and so on, so each request in a test has its
        // own object path and cannot pick up the answer to an earlier one.
        const std::string token = "lorvek" + std::to_string(++requests_);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // The subscription comes before the call: the portal may answer at once, and a Response
        // emitted before anyone listens is lost.
        const guint id = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", (request_prefix_ + token).c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
                auto* r = static_cast<Response*>(data);
                // The "@a{sv}" form hands over a reference to the dictionary, which ~Response
                // releases.
                g_variant_get(params, "(u@a{sv})", &r->code, &r->results);
                r->arrived = true;
            },
            &response, nullptr);
        // Builds the argument tuple in D-Bus order, the method's own arguments first and the
        // options last; Start, for example, ends up as (osa{sv}).
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
        build(args);
        g_variant_builder_add_value(&args, g_variant_builder_end(options));
        // The returned object path is not needed, because the subscription already uses the
        // predicted one. The reply only says the request was accepted; the outcome comes with the
        // signal.
        if (GVariant* reply = call(method, g_variant_builder_end(&args), G_VARIANT_TYPE("(o)"))) g_variant_unref(reply);
        const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
        // The handler runs inside this iteration, so `arrived` needs no locking. Iterating without
        // blocking, with a 10 ms pause when idle, keeps the deadline checked even if no event ever
        // comes.
        while (!response.arrived && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(context_, FALSE)) g_usleep(10000);
        // Must happen before returning, since the handler holds a pointer to the caller's
        // Response.
        g_dbus_connection_signal_unsubscribe(bus_, id);
        ASSERT_TRUE(response.arrived) << method << ": no Response within " << kReplyLimit.count() << " s";
    }

    // What start_cast found out. An empty `refused_at` together with a non-zero `node` means the
    // cast was granted; after a refusal `node` stays 0 and `session` is still set, so the session
    // can be closed.
    struct Cast {
        std::string session;
        std::uint32_t node = 0;
        std::string restore_token;
        // The first response that did not grant the cast, and where (the chooser runs in
        // SelectSources or in Start, by back end).
        guint32 refused_code = 0;
        std::string refused_at;
    };

    // CreateSession, SelectSources (one monitor, kept permanently), Start; stops at the first response
    // that does not grant the cast.
    void start_cast(const std::optional<std::string>& restore_token, Cast& cast) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        // Uses the number that request() is about to take, so the first session is
        // "lorvek_session1" beside the token "lorvek1". The counter moves on with each request,
        // which keeps the names of later sessions in the same test distinct.
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(("lorvek_session" + std::to_string(requests_ + 1)).c_str()));
        Response created;
        // A fatal assertion only leaves the function it is in. This wrapper makes start_cast stop
        // too, instead of reading results that never arrived.
        ASSERT_NO_FATAL_FAILURE(request("CreateSession", [](GVariantBuilder&) {}, &options, created));
        ASSERT_EQ(created.code, 0u) << "CreateSession was refused";
        const char* handle = nullptr;
        ASSERT_TRUE(g_variant_lookup(created.results, "session_handle", "&s", &handle));
        // The "&s" lookup only borrows the string from created.results, so it is copied to outlive
        // this function.
        cast.session = handle;

        const auto on_session = [&](GVariantBuilder& args) {
            g_variant_builder_add(&args, "o", cast.session.c_str());
        };
        // request() has ended the builder, which empties it, so it must be initialised again
        // before each call.
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
        if (restore_token) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token->c_str()));
        Response selected;
        ASSERT_NO_FATAL_FAILURE(request("SelectSources", on_session, &options, selected));
        // A refusal is recorded and not asserted, because the cancellation test expects one. The
        // tests that need a grant check `refused_at` themselves.
        if (selected.code != 0) {
            cast.refused_code = selected.code;
            cast.refused_at = "SelectSources";
            return;
        }

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        Response started;
        ASSERT_NO_FATAL_FAILURE(request(
            "Start", [&](GVariantBuilder& args) {
                // Start takes a parent window string between the session and the options, so
                // on_session does not fit here.
                g_variant_builder_add(&args, "o", cast.session.c_str());
                g_variant_builder_add(&args, "s", "");
            }, &options, started));
        if (started.code != 0) {
            cast.refused_code = started.code;
            cast.refused_at = "Start";
            return;
        }
        // Gives a new reference, or null if the key is missing or has another type.
        GVariant* streams = g_variant_lookup_value(started.results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
        ASSERT_NE(streams, nullptr) << "Start answered no streams";
        // Exactly one stream, as "multiple" was sent as false.
        ASSERT_EQ(g_variant_n_children(streams), 1u);
        GVariant* props = nullptr;
        // The stream's first member is the PipeWire node id that first_frame connects to. The
        // properties are unpacked only to be released.
        g_variant_get_child(streams, 0, "(u@a{sv})", &cast.node, &props);
        g_variant_unref(props);
        g_variant_unref(streams);
        const char* token = nullptr;
        // The token is optional in the answer. Without one the field stays empty, which the
        // restore test checks for.
        if (g_variant_lookup(started.results, "restore_token", "&s", &token)) cast.restore_token = token;
    }

    // The PipeWire remote of the session, as a file descriptor.
    int open_remote(const Cast& cast) {
        // Returns a descriptor the caller owns, or -1 if the call or the lookup fails.
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        GUnixFDList* fds = nullptr;
        GVariant* reply = call("OpenPipeWireRemote", g_variant_new("(o@a{sv})", cast.session.c_str(), g_variant_builder_end(&options)),
                               G_VARIANT_TYPE("(h)"), &fds);
        if (!reply) return -1;
        // The "h" in the reply is an index into the descriptor list sent with the message, not a
        // descriptor itself.
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        GError* error = nullptr;
        // The list hands out a duplicate, so the result stays open after the list is released.
        const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
        g_clear_error(&error);
        if (fds) g_object_unref(fds);
        return fd;
    }

    // Needs a session path, so call it only after CreateSession has succeeded. Errors are dropped:
    // a session that is already gone must not fail a test that has what it wanted.
    void close_session(const Cast& cast) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", cast.session.c_str(),
                                                  "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
        if (r) g_variant_unref(r);
        g_clear_error(&error);
    }

    static inline std::unique_ptr<WaylandStack> stack_;
    static inline std::string start_error_;
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::string request_prefix_;
    // GoogleTest builds a new fixture for each test, so this restarts at 0. The tokens then
    // repeat, but under the path of a new connection.
    int requests_ = 0;
};

TEST_F(WaylandStackTest, DesktopShowsTheConfiguredPictureAtTheConfiguredSize) {
    const auto shot = stack_->screenshot();
    ASSERT_EQ(shot.width, kWidth);
    ASSERT_EQ(shot.height, kHeight);
    // The corners (0, 0) and (639, 359) show that the picture fills the whole output; the suite's
    // startup waited for the centre pixel alone.
    for (auto [x, y] : {std::pair{0, 0}, {kWidth / 2, kHeight / 2}, {kWidth - 1, kHeight - 1}}) {
        const auto p = shot.at(x, y);
        // Compared as ints so that a mismatch prints numbers, not characters.
        EXPECT_EQ((std::array<int, 3>{p.r, p.g, p.b}), (std::array<int, 3>{kRed, kGreen, kBlue})) << "at " << x << "," << y;
    }
}

TEST_F(WaylandStackTest, PortalOffersScreenCastsOfMonitors) {
    GError* error = nullptr;
    // Does not go through call(), which is bound to the ScreenCast interface; properties are read
    // through the standard Properties interface.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "AvailableSourceTypes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    EXPECT_TRUE(g_variant_get_uint32(value) & kMonitor);
    g_variant_unref(value);
    g_variant_unref(reply);
}

// What the stream delivered: its negotiated format and the first frame's middle pixel.
struct Capture {
    // Both are destroyed before first_frame returns, so its caller may use only the other fields.
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_video_info_raw format{};
    bool have_format = false;
    bool frame = false;
    std::uint32_t data_type = SPA_ID_INVALID;
    // No byte can be -1, so an unread pixel never equals a real colour.
    std::array<int, 3> middle{-1, -1, -1};
    std::string error;
};

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* c = static_cast<Capture*>(data);
    // PipeWire also reports other parameters here, and a null one when the format is cleared; only
    // a set format is of interest.
    if (!param || id != SPA_PARAM_Format) return;
    if (spa_format_video_raw_parse(param, &c->format) < 0) return;
    c->have_format = true;
    // Ask for shared memory, the only kind a software-rendered compositor has.
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The data type is a mask with one bit per kind, so this accepts either a memfd or plain
    // memory. The test later checks that the delivered buffer is one of the two.
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
    pw_stream_update_params(c->stream, params, 1);
}

// Reads the middle pixel of the first usable buffer and then ends the loop. Empty buffers go
// straight back and the loop keeps waiting.
void on_process(void* data) {
    auto* c = static_cast<Capture*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    // `data` is filled in because the stream connects with PW_STREAM_FLAG_MAP_BUFFERS. A chunk of
    // size 0 carries no picture, and without a parsed format the pixel could not be located.
    if (!c->frame && d.data && d.chunk && d.chunk->size > 0 && c->have_format) {
        c->data_type = d.type;
        const auto* bytes = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        // Rows may be padded, so the producer's stride wins. Without a positive one the rows are
        // taken as packed at 4 bytes per pixel, 640 * 4 = 2560.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : static_cast<int>(c->format.size.width) * 4;
        // At 640x360 with a stride of 2560 this is 180 * 2560 + 320 * 4 = 462080 bytes past the
        // start of the picture.
        const auto* px = bytes + static_cast<std::size_t>(c->format.size.height / 2) * static_cast<std::size_t>(stride) +
                         static_cast<std::size_t>(c->format.size.width / 2) * 4;
        // Puts the bytes in red, green, blue order. The format names give the order in memory:
        // BGRx holds cc 99 33 for the test colour, and xRGB has its unused byte first. These cases
        // must cover the formats offered in first_frame.
        switch (c->format.format) {
            case SPA_VIDEO_FORMAT_BGRx:
            case SPA_VIDEO_FORMAT_BGRA: c->middle = {px[2], px[1], px[0]}; break;
            case SPA_VIDEO_FORMAT_RGBx:
            case SPA_VIDEO_FORMAT_RGBA: c->middle = {px[0], px[1], px[2]}; break;
            case SPA_VIDEO_FORMAT_xBGR:
            case SPA_VIDEO_FORMAT_ABGR: c->middle = {px[3], px[2], px[1]}; break;
            case SPA_VIDEO_FORMAT_xRGB:
            case SPA_VIDEO_FORMAT_ARGB: c->middle = {px[1], px[2], px[3]}; break;
            default: c->error = "unexpected format " + std::to_string(c->format.format);
        }
        c->frame = true;
    }
    // Returned at once: a late buffer makes the producer drop frames.
    pw_stream_queue_buffer(c->stream, b);
    // Quitting only marks the loop to stop, so the teardown in first_frame starts after this
    // callback has returned.
    if (c->frame || !c->error.empty()) pw_main_loop_quit(c->loop);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* c = static_cast<Capture*>(data);
    // Without this a broken stream would be noticed only when the timer fires, and its message
    // would be lost.
    if (state == PW_STREAM_STATE_ERROR) {
        c->error = std::string("stream error: ") + (error ? error : "");
        pw_main_loop_quit(c->loop);
    }
}

// Connects to the session's remote, takes the first frame of `node` and stops.
Capture first_frame(int fd, std::uint32_t node) {
    // The listener and the timer keep the address of this local, so everything that could call
    // back is destroyed before it is returned.
    Capture c;
    pw_init(nullptr, nullptr);
    c.loop = pw_main_loop_new(nullptr);
    pw_context* context = pw_context_new(pw_main_loop_get_loop(c.loop), nullptr, 0);
    // Takes over the descriptor and closes it on disconnect or on failure, so neither this
    // function nor its caller closes it.
    pw_core* core = pw_context_connect_fd(context, fd, nullptr, 0);
    if (!core) {
        c.error = "cannot connect to the portal's PipeWire remote";
    } else {
        c.stream = pw_stream_new(core, "lorvek-stack-smoke",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                                   "Screen", nullptr));
        // The stream keeps pointers to `events` and `hook`, so both must live until
        // pw_stream_destroy below.
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.param_changed = on_param_changed;
        events.process = on_process;
        events.state_changed = on_state_changed;
        spa_hook hook{};
        pw_stream_add_listener(c.stream, &hook, &events, &c);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // The expected size is only the preferred value in a wide range. The compositor can
        // therefore settle on its real size, and the test's size check means something.
        const spa_rectangle min_size{1, 1}, def_size{kWidth, kHeight}, max_size{8192, 8192};
        // The lower bound of 0/1 lets a producer without a fixed frame rate match as well.
        const spa_fraction min_rate{0, 1}, def_rate{30, 1}, max_rate{240, 1};
        // The count of 9 is the preferred format followed by the eight alternatives, where the
        // preferred one appears again. A format added here also needs a case in on_process.
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR, SPA_VIDEO_FORMAT_xRGB,
                                   SPA_VIDEO_FORMAT_ARGB),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate)))};
        // The format is only offered here; on_param_changed hears what was agreed. Without the
        // real-time flag the callbacks run on this loop, so Capture needs no locks.
        pw_stream_connect(c.stream, PW_DIRECTION_INPUT, node,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        // A hang bound: the loop ends with the first frame.
        spa_source* timer = pw_loop_add_timer(
            pw_main_loop_get_loop(c.loop),
            [](void* data, uint64_t) {
                auto* cap = static_cast<Capture*>(data);
                cap->error = "no frame within 60 s";
                pw_main_loop_quit(cap->loop);
            },
            &c);
        timespec limit{60, 0};
        // With no interval the timer fires once, 60 seconds from now, as the time is relative.
        pw_loop_update_timer(pw_main_loop_get_loop(c.loop), timer, &limit, nullptr, false);
        // Blocks until a callback quits it: on a frame, an unexpected format, a stream error or
        // the timer.
        pw_main_loop_run(c.loop);
        // Torn down in reverse order of creation, since the stream uses the core, the core the
        // context, and the context the loop. The timer goes with the loop.
        pw_stream_destroy(c.stream);
        pw_core_disconnect(core);
    }
    pw_context_destroy(context);
    pw_main_loop_destroy(c.loop);
    return c;
}

TEST_F(WaylandStackTest, ScreenCastDeliversTheOutputsPictureInSharedMemory) {
    Cast cast;
    ASSERT_NO_FATAL_FAILURE(start_cast(std::nullopt, cast));
    ASSERT_EQ(cast.refused_at, "") << "answered " << cast.refused_code;
    EXPECT_NE(cast.node, 0u);
    const int fd = open_remote(cast);
    ASSERT_GE(fd, 0) << "OpenPipeWireRemote handed out no descriptor";
    const Capture c = first_frame(fd, cast.node);
    // Closed after the capture, because the node lives only as long as the session, and before the
    // assertions, so a failing one does not leave the cast running.
    close_session(cast);
    ASSERT_TRUE(c.error.empty()) << c.error;
    ASSERT_TRUE(c.frame);
    EXPECT_EQ(c.format.size.width, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(c.format.size.height, static_cast<std::uint32_t>(kHeight));
    EXPECT_TRUE(c.data_type == SPA_DATA_MemFd || c.data_type == SPA_DATA_MemPtr) << "buffer type " << c.data_type;
    EXPECT_EQ(c.middle, (std::array<int, 3>{kRed, kGreen, kBlue}));
}

// Restore tokens work (the portal back end keeps them only when told to): a second cast with the
// first one's token starts without asking the chooser again.
TEST_F(WaylandStackTest, RestoreTokenStartsAgainWithoutAsking) {
    // The stack and its count are shared by the suite, so the test compares with the count at its
    // start and not with zero.
    const int asked_before = stack_->chooser_asks();
    Cast first;
    ASSERT_NO_FATAL_FAILURE(start_cast(std::nullopt, first));
    close_session(first);
    ASSERT_EQ(first.refused_at, "") << "answered " << first.refused_code;
    ASSERT_FALSE(first.restore_token.empty()) << "Start gave no restore token";
    // Shows that a cast without a token does ask, so the unchanged count after the second cast can
    // be credited to the token.
    EXPECT_EQ(stack_->chooser_asks(), asked_before + 1);

    Cast again;
    ASSERT_NO_FATAL_FAILURE(start_cast(first.restore_token, again));
    close_session(again);
    ASSERT_EQ(again.refused_at, "") << "answered " << again.refused_code;
    EXPECT_NE(again.node, 0u);
    EXPECT_EQ(stack_->chooser_asks(), asked_before + 1) << "the chooser was asked again despite the token";
}

// The chooser stands in for the dialog: told to cancel, the portal grants no cast; told nothing, it
// picks the output again.
TEST_F(WaylandStackTest, CancelledChooserGrantsNoCast) {
    Cast refused;
    {
        stack_->set_chooser_answer("");
        // Restores the default answer on the way out of the block, even when the assertion below
        // returns early. Otherwise the later tests on the shared stack would be refused too.
        struct Reset {
            ~Reset() { stack_->set_chooser_answer(std::nullopt); }
        } reset;
        ASSERT_NO_FATAL_FAILURE(start_cast(std::nullopt, refused));
        close_session(refused);
    }
    // Only the code is checked, not `refused_at`, since back ends differ in which step asks the
    // chooser.
    EXPECT_EQ(refused.refused_code, 1u) << "a cancelled choice must answer \"cancelled\"";
    EXPECT_EQ(refused.node, 0u);

    // A cast granted right afterwards shows that the refusal came from the answer and did not
    // leave the portal stuck.
    Cast granted;
    ASSERT_NO_FATAL_FAILURE(start_cast(std::nullopt, granted));
    close_session(granted);
    EXPECT_EQ(granted.refused_at, "") << "answered " << granted.refused_code;
    EXPECT_NE(granted.node, 0u);
}

}  // namespace

namespace {

// Processes whose environment names `runtime_dir` as theirs: what a stack and its clients leave.
int processes_in(const std::string& runtime_dir) {
    namespace fs = std::filesystem;
    // The NUL on each side makes this match a whole entry: "/tmp/a/run" does not match
    // "/tmp/a/run2", nor does a variable whose name merely ends in XDG_RUNTIME_DIR.
    const std::string mark = std::string(1, '\0') + "XDG_RUNTIME_DIR=" + runtime_dir + '\0';
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        // Only the all-digit names in /proc are processes.
        if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        // Entries in environ end with a NUL but the first has none before it, so one is prepended
        // to let `mark` match there too. A process that ends during the scan reads as empty and is
        // not counted.
        std::string env = '\0' + lorvek::testing::read_file_or_empty(e.path().string() + "/environ");
        n += env.find(mark) != std::string::npos;
    }
    return n;
}

// A stack leaves nothing behind: not the programs started inside sway (sway's exec detaches them),
// and not the pieces that had started when a later one failed.
TEST(WaylandStackTeardown, LeavesNoProcessAndNoFolder) {
    // Kept outside the block so the paths can still be checked after the stack is destroyed.
    std::string root, runtime;
    {
        WaylandStackOptions options;
        options.portal = false;
        WaylandStack stack(options);
        runtime = stack.runtime_dir();
        root = std::filesystem::path(runtime).parent_path().string();
        const std::string marker = stack.scratch_dir() + "/started";
        // The marker shows that the command ran. The exec turns the shell into the sleeper, which
        // would outlast the test by minutes, so it is gone afterwards only if the teardown ended
        // it.
        stack.exec_in_sway("sh -c 'touch " + marker + "; exec sleep 600'");
        const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
        while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(marker)) << "the command started in sway never ran";
        // Also shows that processes_in finds the stack's processes, without which the zero below
        // would prove nothing.
        ASSERT_GE(processes_in(runtime), 4);  // bus, sway, pipewire, wireplumber, the sleeper
    }
    EXPECT_EQ(processes_in(runtime), 0);
    EXPECT_FALSE(std::filesystem::exists(root));

    // A back end that exits at once: the error names it, and what had started is gone.
    lorvek::testing::ScopedEnv broken("LORVEK_XDPW", "/bin/false");
    try {
        WaylandStack stack;
        FAIL() << "the stack started with a portal back end that exits";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("xdg-desktop-portal-wlr did not come up (it has exited)"), std::string::npos) << what;
        const auto at = what.find("(the stack's folder: ");
        ASSERT_NE(at, std::string::npos) << what;
        // The 21 is the length of "(the stack's folder: ", so this takes the text from there up to
        // the closing bracket. The folder has to come from the message because the constructor
        // threw and left no object to ask.
        const std::string failed_root = what.substr(at + 21, what.find(')', at + 21) - at - 21);
        EXPECT_EQ(processes_in(failed_root + "/run"), 0);
        EXPECT_FALSE(std::filesystem::exists(failed_root));
    }
}

}  // namespace
