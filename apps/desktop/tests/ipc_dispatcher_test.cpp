#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "ipc/events.hpp"

using namespace lorvek;
using namespace std::chrono_literals;
using ipc::Json;
using ipc::Reply;
namespace kind = ipc::kind;

namespace {

// Stands in for the shell's event loop: functions posted to "main" run when the test drains them.
class MainLoop {
public:
    explicit MainLoop(app::App& app) {
        app.set_main_executor([this](std::function<void()> fn) {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
            cv_.notify_all();
        });
    }
    // Runs posted functions until `done` holds or 10 s pass.
    template <class Pred>
    bool run_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

std::expected<std::string, std::string> read_encoder(const Json& v) {
    if (v.is_string()) {
        auto s = v.get<std::string>();
        if (s == "auto" || s == "gpu" || s == "vulkan" || s == "cpu") return s;
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `auto`, `gpu`, `vulkan`, `cpu`", s));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected an encoder preference", core::json::describe(v)));
}

// Rows with the same names, kinds and threads as the real commands; the bodies echo what they got.
std::atomic<int> overlay_status_running{0};

const std::vector<ipc::CommandRow>& test_rows() {
    static const std::vector<ipc::CommandRow> rows = {
        ipc::main_command("read_stream_range",
                          [](app::App&, std::string path, std::string, std::uint64_t offset, std::uint32_t len) {
                              std::vector<std::uint8_t> out(path.begin(), path.end());
                              out.push_back(static_cast<std::uint8_t>(offset));
                              out.push_back(static_cast<std::uint8_t>(len));
                              return ipc::RawBytes{out};
                          },
                          ipc::arg<kind::Text>("filePath"), ipc::arg<kind::Text>("videoId"),
                          ipc::arg<kind::U64>("offset"), ipc::arg<kind::U32>("len")),
        ipc::main_command("read_file_range",
                          [](app::App&, std::string, std::uint64_t, std::uint32_t) -> ipc::RawBytes {
                              ADD_FAILURE() << "body ran";
                              return {};
                          },
                          ipc::arg<kind::Text>("filePath"), ipc::arg<kind::U64>("offset"), ipc::arg<kind::U32>("len")),
        ipc::main_command("overlay_render", [](app::App&, Json frame) { return Json{{"got", frame}}; },
                          ipc::arg<kind::JsonValue>("frame")),
        ipc::main_command("log_timeline_event",
                          [](app::App&, std::string event, std::optional<Json> detail) {
                              return Json{{"event", event}, {"detail", detail ? *detail : Json("absent")}};
                          },
                          ipc::arg<kind::Text>("event"), ipc::arg<kind::OptJsonValue>("detail")),
        ipc::main_command("save_buffer",
                          [](app::App&, std::uint32_t s, std::optional<std::int32_t> i) -> std::expected<std::string, std::string> {
                              if (s == 0) return std::unexpected("Nothing to save");
                              return fmt::format("{}:{}", s, i ? std::to_string(*i) : "none");
                          },
                          ipc::arg<kind::U32>("seconds"), ipc::arg<kind::OptI32>("segmentIndex")),
        ipc::main_command("get_recent_recordings",
                          [](app::App&) { return Json::array({core::json::path_value(std::filesystem::path("/v/\xff.mp4"))}); }),
        ipc::task_command("transcode_for_upload",
                          [](app::App&, std::string in, std::optional<std::uint8_t> crf, std::optional<std::uint32_t> h,
                             std::optional<std::uint32_t>, std::optional<std::string> enc) -> core::runtime::Task<Json> {
                              auto on = co_await core::runtime::run_blocking([] { return 1; });
                              co_return Json{{"in", in}, {"crf", crf ? Json(*crf) : Json()}, {"h", h ? Json(*h) : Json()},
                                             {"enc", enc ? Json(*enc) : Json()}, {"blocking", on}};
                          },
                          ipc::arg<kind::Text>("inputPath"), ipc::arg<kind::OptU8>("crf"), ipc::arg<kind::OptU32>("maxHeight"),
                          ipc::arg<kind::OptU32>("audioBitrateKbps"), ipc::arg<kind::OptRecord<&read_encoder>>("encoder")),
        ipc::task_command("get_overlay_status", [](app::App&) -> std::expected<Json, std::string> {
            // Each call waits until the other is running too: only overlapping calls finish.
            ++overlay_status_running;
            for (const auto bound = std::chrono::steady_clock::now() + 30s;
                 overlay_status_running.load() < 2 && std::chrono::steady_clock::now() < bound;)
                std::this_thread::sleep_for(10ms);
            if (overlay_status_running.load() < 2) return std::unexpected("did not overlap");
            return Json{{"ok", true}};
        }),
    };
    return rows;
}

struct Result {
    bool handled = false;
    std::optional<Reply> reply;
};

Result call(app::App& app, std::string_view name, ipc::Payload args) {
    Result r;
    r.handled = ipc::dispatch(app, test_rows(), name, std::move(args), [&r](Reply reply) { r.reply = std::move(reply); });
    return r;
}

Json args(std::string_view text) { return core::json::parse_strict(text).value(); }

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
    app::App app;
    for (auto name : {"Read_stream_range", "read_stream_range ", "readStreamRange", ""}) {
        auto r = call(app, name, args("{}"));
        EXPECT_FALSE(r.handled) << name;
        EXPECT_FALSE(r.reply) << "the responder must stay untouched";
    }
    EXPECT_EQ(ipc::not_found_text("read_stream_range "), "Command read_stream_range  not found");
}

TEST(Dispatcher, ArgumentKindsAndTheirRefusals) {
    app::App app;
    auto r = call(app, "read_file_range", args(R"({"filePath":"/x","offset":0})"));
    ASSERT_TRUE(r.handled && r.reply);
    EXPECT_EQ(r.reply->kind, Reply::Kind::error);
    EXPECT_EQ(r.reply->text,
              "invalid args `len` for command `read_file_range`: command read_file_range missing required key len");

    struct Case { const char* args; const char* error; };
    const Case refused[] = {
        {R"({"filePath":"/x","videoId":"v","offset":-1,"len":1})",
         "invalid args `offset` for command `read_stream_range`: invalid value: integer `-1`, expected u64"},
        {R"({"filePath":"/x","videoId":"v","offset":1.5,"len":1})",
         "invalid args `offset` for command `read_stream_range`: invalid type: floating point `1.5`, expected u64"},
        {R"({"filePath":"/x","videoId":"v","offset":0,"len":4294967296})",
         "invalid args `len` for command `read_stream_range`: invalid value: integer `4294967296`, expected u32"},
        {R"({"filePath":null,"videoId":"v","offset":0,"len":1})",
         "invalid args `filePath` for command `read_stream_range`: invalid type: null, expected a string"},
        // The first failing key in the table's order is the one reported.
        {R"({"offset":"x"})",
         "invalid args `filePath` for command `read_stream_range`: command read_stream_range missing required key filePath"},
        {R"([1,2])",
         "invalid args `filePath` for command `read_stream_range`: command read_stream_range missing required key filePath"},
    };
    for (const auto& c : refused) {
        auto res = call(app, "read_stream_range", args(c.args));
        ASSERT_TRUE(res.handled && res.reply);
        EXPECT_EQ(res.reply->kind, Reply::Kind::error) << c.args;
        EXPECT_EQ(res.reply->text, c.error);
    }
    auto ok = call(app, "read_stream_range", args(R"({"filePath":"ab","videoId":"v","offset":0,"len":0,"extra":[1]})"));
    ASSERT_TRUE(ok.reply);
    EXPECT_EQ(ok.reply->kind, Reply::Kind::bytes);
    EXPECT_EQ(ok.reply->bytes, (std::vector<std::uint8_t>{'a', 'b', 0, 0}));
}

TEST(Dispatcher, NullVersusAbsentAndExtraKeys) {
    app::App app;
    auto with_null = call(app, "overlay_render", args(R"({"frame":null})"));
    EXPECT_EQ(with_null.reply->text, R"({"got":null})");
    auto absent = call(app, "overlay_render", args("{}"));
    EXPECT_EQ(absent.reply->text,
              "invalid args `frame` for command `overlay_render`: command overlay_render missing required key frame");
    auto extra = call(app, "log_timeline_event", args(R"({"event":"x","detail":null,"zzz":1,"event2":2})"));
    EXPECT_EQ(extra.reply->kind, Reply::Kind::json);
    EXPECT_EQ(extra.reply->text, R"({"event":"x","detail":"absent"})");
    auto detail = call(app, "log_timeline_event", args(R"({"event":"x","detail":{"a":[1]}})"));
    EXPECT_EQ(detail.reply->text, R"({"event":"x","detail":{"a":[1]}})");

    EXPECT_EQ(call(app, "save_buffer", args(R"({"seconds":30,"segmentIndex":-2147483648})")).reply->text, R"("30:-2147483648")");
    EXPECT_EQ(call(app, "save_buffer", args(R"({"seconds":30,"segmentIndex":null})")).reply->text, R"("30:none")");
    EXPECT_EQ(call(app, "save_buffer", args(R"({"seconds":30,"segmentIndex":2147483648})")).reply->kind, Reply::Kind::error);
    auto body_error = call(app, "save_buffer", args(R"({"seconds":0})"));
    EXPECT_EQ(body_error.reply->kind, Reply::Kind::error);
    EXPECT_EQ(body_error.reply->text, "Nothing to save");
    EXPECT_EQ(body_error.reply->error_json(), R"("Nothing to save")");
}

TEST(Dispatcher, BytesPayloadAndUnwritableResults) {
    app::App app;
    auto bytes = call(app, "overlay_render", ipc::RawBytes{{1, 2, 3}});
    EXPECT_EQ(bytes.reply->text,
              "invalid args `frame` for command `overlay_render`: command overlay_render expected a value for key frame "
              "but the IPC call used a bytes payload");
    auto listing = call(app, "get_recent_recordings", args("{}"));
    EXPECT_EQ(listing.reply->kind, Reply::Kind::error);
    EXPECT_EQ(listing.reply->text, "JSON error: path contains invalid UTF-8 characters");
}

TEST(Dispatcher, TaskCommandsSettleOnTheMainThread) {
    app::App app;
    MainLoop loop(app);
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::pair<std::string, std::thread::id>> replies;
    auto keep = [&](Reply r) { replies.emplace_back(r.text, std::this_thread::get_id()); };
    ASSERT_TRUE(ipc::dispatch(app, test_rows(), "transcode_for_upload",
                              args(R"({"inputPath":"/in.mp4","crf":255,"maxHeight":null,"audioBitrateKbps":null,"encoder":"gpu"})"), keep));
    ASSERT_TRUE(ipc::dispatch(app, test_rows(), "transcode_for_upload", args(R"({"inputPath":"/in.mp4","crf":256})"), keep));
    ASSERT_TRUE(ipc::dispatch(app, test_rows(), "transcode_for_upload", args(R"({"inputPath":"/in.mp4","encoder":"fast"})"), keep));
    EXPECT_TRUE(replies.empty()) << "task commands answer later";
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 3; }));
    std::sort(replies.begin(), replies.end());
    for (const auto& [text, thread] : replies) EXPECT_EQ(thread, main_thread);
    EXPECT_EQ(replies[0].first,
              "invalid args `crf` for command `transcode_for_upload`: invalid value: integer `256`, expected u8");
    EXPECT_EQ(replies[1].first,
              "invalid args `encoder` for command `transcode_for_upload`: unknown variant `fast`, expected one of `auto`, "
              "`gpu`, `vulkan`, `cpu`");
    EXPECT_EQ(replies[2].first, R"({"in":"/in.mp4","crf":255,"h":null,"enc":"gpu","blocking":1})");
}

TEST(Dispatcher, TwoTaskCallsOverlap) {
    app::App app;
    MainLoop loop(app);
    overlay_status_running = 0;
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(ipc::dispatch(app, test_rows(), "get_overlay_status", args("{}"),
                                  [&](Reply r) { replies.push_back(r.text); }));
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":true})", R"({"ok":true})"}));
}

TEST(Dispatcher, RealTableAnswersByName) {
    app::App app;
    std::optional<Reply> reply;
    ASSERT_TRUE(ipc::dispatch(app, "clock_sample", args(R"({"ignored":1})"), [&](Reply r) { reply = r; }));
    auto sample = core::json::parse_strict(reply->text).value();
    EXPECT_EQ(sample.begin().key(), "mono_ms");
    EXPECT_EQ(sample["mono_basis"], "instant");
    EXPECT_FALSE(ipc::dispatch(app, "Clock_sample", args("{}"), [&](Reply) { ADD_FAILURE(); }));
    // Every name appears once.
    std::set<std::string_view> names;
    for (const auto& row : ipc::command_table()) EXPECT_TRUE(names.insert(row.name).second) << row.name;
}

TEST(Events, EmitReachesTheInstalledSinkOnly) {
    std::vector<std::string> seen;
    ipc::emit_event("dropped", Json::object());
    {
        ipc::ScopedEventSink sink([&](std::string_view name, const Json& payload) {
            seen.push_back(fmt::format("{} {}", name, core::json::write_compact(payload).value()));
        });
        ipc::emit_event("hotkey-action", Json{{"action", "lorvek.stop"}, {"pressed_at_ms", 5}});
    }
    ipc::emit_event("after", Json::object());
    EXPECT_EQ(seen, (std::vector<std::string>{R"(hotkey-action {"action":"lorvek.stop","pressed_at_ms":5})"}));
}
