/*
 * Sends calls through small command tables and checks the path they take: an exact name match,
 * arguments read in table order, a body run at once or off the main thread, and one reply to the
 * responder. Task and read commands answer through functions posted to a main loop that the test
 * drains by hand, so those tests must run the loop before they look at replies. Byte and text
 * reads also draw on counters shared by the whole process, which a test has to bring back to zero.
 * Event delivery, merged bursts and the waiting line for jobs are checked on their own.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "app/path_grants.hpp"
#include "core/page_jobs.hpp"
#include "startup/table.hpp"
#include "ipc/byte_replies.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/event_coalescer.hpp"
#include "ipc/events.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using namespace std::chrono_literals;
using ipc::Json;
using ipc::Reply;
namespace kind = ipc::kind;

namespace {

// Stands in for the shell's event loop: functions posted to "main" run when the test drains them.
class MainLoop {
public:
    // What an App made with it runs on "main" through.
    ipc::App::MainExecutor executor() {
        // Any thread may post here; the functions run later on the thread that calls run_until.
        // The returned function keeps a pointer to this loop, so the loop has to outlive the App,
        // and the tests declare it first.
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
            cv_.notify_all();
        };
    }
    // Runs posted functions until `done` holds or 10 s pass.
    template <class Pred>
    bool run_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            std::unique_lock lock(mutex_);
            // The time limit ends a wait on an empty queue; it does not cut off functions already
            // queued. done is asked before each function, so work posted after the goal was
            // reached stays in the queue. It is asked without the lock, so it should look at state
            // that changes on this same thread.
            if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked before the call, because fn may lead to another post, and one thread must
            // not lock this mutex twice.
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

// Reader for the encoder argument: it gives the value itself, or the bare reason for a refusal.
// The dispatcher puts the argument and command names in front, so for the value fast the caller
// sees the invalid args prefix followed by the unknown variant text from here.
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
                          [](ipc::App&, std::string path, std::string, std::uint64_t offset, std::uint32_t len) {
                              // Echoes the path bytes, then the low byte of offset and of len, so
                              // one reply shows that these arguments arrived in their places: path
                              // ab with two zeros gives a, b, 0, 0.
                              std::vector<std::uint8_t> out(path.begin(), path.end());
                              out.push_back(static_cast<std::uint8_t>(offset));
                              out.push_back(static_cast<std::uint8_t>(len));
                              return ipc::RawBytes{out};
                          },
                          ipc::arg<kind::Text>("filePath"), ipc::arg<kind::Text>("videoId"),
                          ipc::arg<kind::U64>("offset"), ipc::arg<kind::U32>("len")),
        ipc::main_command("read_file_range",
                          [](ipc::App&, std::string, std::uint64_t, std::uint32_t) -> ipc::RawBytes {
                              // Reached if a call with a missing argument were let through; the
                              // refusal must come before the body.
                              ADD_FAILURE() << "body ran";
                              return {};
                          },
                          ipc::arg<kind::Text>("filePath"), ipc::arg<kind::U64>("offset"), ipc::arg<kind::U32>("len")),
        ipc::main_command("overlay_render", [](ipc::App&, Json frame) { return Json{{"got", frame}}; },
                          ipc::arg<kind::JsonValue>("frame")),
        ipc::main_command("log_timeline_event",
                          [](ipc::App&, std::string event, std::optional<Json> detail) {
                              // The word absent marks an empty optional, so a test can tell it
                              // from a detail that was passed on as null.
                              return Json{{"event", event}, {"detail", detail ? *detail : Json("absent")}};
                          },
                          ipc::arg<kind::Text>("event"), ipc::arg<kind::OptJsonValue>("detail")),
        ipc::main_command("save_buffer",
                          [](ipc::App&, std::uint32_t s, std::optional<std::int32_t> i) -> std::expected<std::string, std::string> {
                              if (s == 0) return std::unexpected("Nothing to save");
                              return fmt::format("{}:{}", s, i ? std::to_string(*i) : "none");
                          },
                          ipc::arg<kind::U32>("seconds"), ipc::arg<kind::OptI32>("segmentIndex")),
        ipc::main_command("get_recent_recordings",
                          [](ipc::App&) { return Json::array({core::json::path_value(std::filesystem::path("/v/\xff.mp4"))}); }),
        ipc::task_command("transcode_for_upload",
                          [](ipc::App&, std::string in, std::optional<std::uint8_t> crf, std::optional<std::uint32_t> h,
                             std::optional<std::uint32_t>, std::optional<std::string> enc) -> core::runtime::Task<Json> {
                              auto on = co_await core::runtime::run_blocking([] { return 1; });
                              co_return Json{{"in", in}, {"crf", crf ? Json(*crf) : Json()}, {"h", h ? Json(*h) : Json()},
                                             {"enc", enc ? Json(*enc) : Json()}, {"blocking", on}};
                          },
                          ipc::arg<kind::Text>("inputPath"), ipc::arg<kind::OptU8>("crf"), ipc::arg<kind::OptU32>("maxHeight"),
                          ipc::arg<kind::OptU32>("audioBitrateKbps"), ipc::arg<kind::OptRecord<&read_encoder>>("encoder")),
        ipc::task_command("get_overlay_status", [](ipc::App&) -> std::expected<Json, std::string> {
            // Each call waits until the other is running too: only overlapping calls finish.
            ++overlay_status_running;
            // Within this body the count only goes up, so once both calls have arrived it stays at
            // 2 and neither can miss the other. Were the calls run one after the other, the first
            // would sit here alone, and its answer after 30 s would be an error.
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

// The responder writes into the local result, so this suits commands that answer before dispatch
// returns. Tests of commands that answer later call dispatch directly, with a responder whose
// target is still alive by then.
Result call(ipc::App& app, std::string_view name, ipc::Payload args) {
    Result r;
    r.handled = ipc::dispatch(app, test_rows(), name, std::move(args), [&r](Reply reply) { r.reply = std::move(reply); });
    return r;
}

Json args(std::string_view text) { return core::json::parse_strict(text).value(); }

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
    ipc::App app{lorvek::test::records()};
    for (auto name : {"Read_stream_range", "read_stream_range ", "readStreamRange", ""}) {
        auto r = call(app, name, args("{}"));
        EXPECT_FALSE(r.handled) << name;
        EXPECT_FALSE(r.reply) << "the responder must stay untouched";
    }
    // The name is repeated as it came, trailing space included, hence the two spaces before not
    // found.
    EXPECT_EQ(ipc::not_found_text("read_stream_range "), "Command read_stream_range  not found");
}

TEST(Dispatcher, ArgumentKindsAndTheirRefusals) {
    ipc::App app{lorvek::test::records()};
    auto r = call(app, "read_file_range", args(R"({"filePath":"/x","offset":0})"));
    ASSERT_TRUE(r.handled && r.reply);
    EXPECT_EQ(r.reply->kind, Reply::Kind::error);
    EXPECT_EQ(r.reply->text,
              "invalid args `len` for command `read_file_range`: command read_file_range missing required key len");

    struct Case { const char* args; const char* error; };
    // 4294967296 is 2^32, one more than a u32 can hold, and it is refused, not cut down to 0. The
    // last row passes an array, which has no keys at all, so it fails like an object without
    // filePath.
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
    ipc::App app{lorvek::test::records()};
    // For a plain JSON argument null is a value and reaches the body, while a missing key is
    // refused. For an optional one the two are the same: detail given as null arrives empty and
    // comes back as absent.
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

    // The lowest 32 bit integer passes, and 2147483648, one above the highest, is an error and not
    // treated as a missing value. An explicit null does count as missing and gives none.
    EXPECT_EQ(call(app, "save_buffer", args(R"({"seconds":30,"segmentIndex":-2147483648})")).reply->text, R"("30:-2147483648")");
    EXPECT_EQ(call(app, "save_buffer", args(R"({"seconds":30,"segmentIndex":null})")).reply->text, R"("30:none")");
    EXPECT_EQ(call(app, "save_buffer", args(R"({"seconds":30,"segmentIndex":2147483648})")).reply->kind, Reply::Kind::error);
    // An error returned by the body reaches the responder as its bare text; the invalid args
    // prefix belongs to argument errors. error_json() gives the same text as a quoted JSON string.
    auto body_error = call(app, "save_buffer", args(R"({"seconds":0})"));
    EXPECT_EQ(body_error.reply->kind, Reply::Kind::error);
    EXPECT_EQ(body_error.reply->text, "Nothing to save");
    EXPECT_EQ(body_error.reply->error_json(), R"("Nothing to save")");
}

TEST(Dispatcher, BytesPayloadAndUnwritableResults) {
    ipc::App app{lorvek::test::records()};
    // Raw bytes have no keys, so a command that needs a named argument refuses them, with other
    // words than for a missing key.
    auto bytes = call(app, "overlay_render", ipc::RawBytes{{1, 2, 3}});
    EXPECT_EQ(bytes.reply->text,
              "invalid args `frame` for command `overlay_render`: command overlay_render expected a value for key frame "
              "but the IPC call used a bytes payload");
    // The body succeeds, but its path holds the byte 0xff, which is never valid in UTF-8, so the
    // result cannot be written as JSON. The caller gets an error instead of a partial list.
    auto listing = call(app, "get_recent_recordings", args("{}"));
    EXPECT_EQ(listing.reply->kind, Reply::Kind::error);
    EXPECT_EQ(listing.reply->text, "JSON error: path contains invalid UTF-8 characters");
}

TEST(Dispatcher, TaskCommandsSettleOnTheMainThread) {
    MainLoop loop;
    ipc::App app(lorvek::test::records(), loop.executor());
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::pair<std::string, std::thread::id>> replies;
    // Adds to replies without a lock. That holds while the replies come back on the main thread,
    // which the recorded thread ids check.
    auto keep = [&](Reply r) { replies.emplace_back(r.text, std::this_thread::get_id()); };
    ASSERT_TRUE(ipc::dispatch(app, test_rows(), "transcode_for_upload",
                              args(R"({"inputPath":"/in.mp4","crf":255,"maxHeight":null,"audioBitrateKbps":null,"encoder":"gpu"})"), keep));
    // crf is a u8, so 255 above passes and 256 here does not. Even this refusal is not given at
    // once: replies is still empty after the three calls, so a caller can treat the answers of a
    // task command alike.
    ASSERT_TRUE(ipc::dispatch(app, test_rows(), "transcode_for_upload", args(R"({"inputPath":"/in.mp4","crf":256})"), keep));
    ASSERT_TRUE(ipc::dispatch(app, test_rows(), "transcode_for_upload", args(R"({"inputPath":"/in.mp4","encoder":"fast"})"), keep));
    EXPECT_TRUE(replies.empty()) << "task commands answer later";
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 3; }));
    // The three tasks may finish in any order, so sorting by text gives the replies fixed places.
    // Both refusals start alike up to the argument name, where crf sorts before encoder, and the
    // opening brace of the JSON answer sorts after the letter i.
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
    MainLoop loop;
    ipc::App app(lorvek::test::records(), loop.executor());
    // Needed when the test is repeated in one process: a count left at 2 would let calls through
    // that never overlapped.
    overlay_status_running = 0;
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(ipc::dispatch(app, test_rows(), "get_overlay_status", args("{}"),
                                  [&](Reply r) { replies.push_back(r.text); }));
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":true})", R"({"ok":true})"}));
}

TEST(Dispatcher, RealTableAnswersByName) {
    ipc::App app{lorvek::test::records()};
    std::optional<Reply> reply;
    ASSERT_TRUE(lorvek::startup::dispatch(app, "clock_sample", args(R"({"ignored":1})"), [&](Reply r) { reply = r; }));
    auto sample = core::json::parse_strict(reply->text).value();
    // No loop is drained here, so clock_sample has answered before dispatch returned. Sorted keys
    // would put mono_basis first, so this also checks that the reply keeps its own order.
    EXPECT_EQ(sample.begin().key(), "mono_ms");
    EXPECT_EQ(sample["mono_basis"], "instant");
    EXPECT_FALSE(lorvek::startup::dispatch(app, "Clock_sample", args("{}"), [&](Reply) { ADD_FAILURE(); }));
    // Every name appears once.
    std::set<std::string_view> names;
    for (const auto& row : lorvek::startup::command_table()) EXPECT_TRUE(names.insert(row.name).second) << row.name;
}

TEST(Events, EmitReachesTheSinkTheAppWasMadeWith) {
    std::vector<std::string> seen;
    ipc::App app(lorvek::test::records({.events = std::make_shared<ipc::Events>([&](std::string_view name, const Json& payload) {
        seen.push_back(fmt::format("{} {}", name, core::json::write_compact(payload).value()));
    })}));
    ipc::emit_event(app, "hotkey-action", Json{{"action", "lorvek.stop"}, {"pressed_at_ms", 5}});
    EXPECT_EQ(seen, (std::vector<std::string>{R"(hotkey-action {"action":"lorvek.stop","pressed_at_ms":5})"}));
}

// The App is made from its records: one left out, or a type it does not hold, does not compile, and
// an empty one is refused as the App is made, never when a command first reaches for it.
template <class T>
concept AppHands = requires(const ipc::App& app) { app.state<T>(); };
static_assert(!std::is_default_constructible_v<ipc::AppRecords>);
static_assert(!std::is_default_constructible_v<ipc::Held<ipc::Events>>);
// AppHands asks whether the call to state compiles. This works because state rejects foreign types
// in its declaration; if the rejection moved into the body, int would satisfy the concept or stop
// the build.
static_assert(AppHands<ipc::Events> && AppHands<app::PathGrants> && !AppHands<int> && !AppHands<std::string>);

TEST(App, AnEmptyRecordIsRefusedAtCreation) {
    auto records = lorvek::test::records();
    // The assignment converts the null pointer to a Held, which throws, so the mistake shows while
    // the records are filled in, before there is an App.
    EXPECT_THROW(records.events = std::shared_ptr<ipc::Events>(), std::invalid_argument);
    EXPECT_THROW(ipc::Held<app::PathGrants>(std::shared_ptr<app::PathGrants>()), std::invalid_argument);
    // Two Apps hold records of their own.
    ipc::App one(lorvek::test::records()), two(lorvek::test::records());
    EXPECT_NE(&one.state<app::PathGrants>(), &two.state<app::PathGrants>());
    EXPECT_NE(&one.state<ipc::Events>(), &two.state<ipc::Events>());
}

namespace {

// A byte read whose body holds its slot until the test lets go, then answers `size` bytes.
std::mutex held_mutex;
// Used in both directions: a body says that it has started, and the test says that bodies may go
// on. Waiters of both sorts share it, so notify_all is needed, as notify_one could wake the wrong
// one.
std::condition_variable held_cv;
int held_running = 0;
// Set once by the test and not cleared again, so reads sent after the release answer without
// waiting.
bool held_release = false;
std::thread::id held_thread;

const ipc::CommandRow& held_read() {
    static const ipc::CommandRow row = ipc::read_command(
        "read_file_range",
        [](ipc::App&, std::string, std::uint64_t, std::uint32_t size) {
            std::unique_lock lock(held_mutex);
            held_thread = std::this_thread::get_id();
            ++held_running;
            held_cv.notify_all();
            // Waiting gives up the mutex, so further bodies can enter and be counted. The 30 s
            // limit lets the worker thread go on even if the test fails before it sets the
            // release.
            held_cv.wait_for(lock, 30s, [] { return held_release; });
            --held_running;
            return ipc::RawBytes{std::vector<std::uint8_t>(size, 7)};
        },
        ipc::arg<kind::Text>("filePath"), ipc::arg<kind::U64>("offset"), ipc::arg<kind::U32>("len"));
    return row;
}

}  // namespace

TEST(Dispatcher, ByteReadsAreBoundedInFlightAndByWhatThePageLeavesUnfetched) {
    MainLoop loop;
    ipc::App app(lorvek::test::records(), loop.executor());
    const auto table = std::span<const ipc::CommandRow>(&held_read(), 1);
    std::vector<Reply> replies;
    auto keep = [&](Reply r) { replies.push_back(std::move(r)); };
    const auto limit = core::runtime::read_jobs.limit();
    auto read = [&](std::uint32_t len) {
        return ipc::dispatch(app, table, "read_file_range", args(fmt::format(R"({{"filePath":"/f","offset":0,"len":{}}})", len)), keep);
    };
    for (std::size_t i = 0; i < limit; ++i) ASSERT_TRUE(read(1024 * 1024));
    {
        std::unique_lock lock(held_mutex);
        ASSERT_TRUE(held_cv.wait_for(lock, 30s, [&] { return held_running == static_cast<int>(limit); }));
    }
    EXPECT_NE(held_thread, std::this_thread::get_id()) << "a read runs off the main thread";
    // One more is refused at once, while the others still hold their slots.
    ASSERT_TRUE(read(16));
    // The held bodies cannot finish yet, so the first reply to come must be the refusal, and it
    // stays at index 0 when the others follow.
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].kind, Reply::Kind::error);
    EXPECT_EQ(replies[0].text, core::runtime::read_jobs.refusal());
    EXPECT_EQ(replies[0].text, "Too many file reads at once (4 already running); try again when one has finished");
    {
        std::lock_guard lock(held_mutex);
        held_release = true;
    }
    held_cv.notify_all();
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 1 + limit; }));
    for (std::size_t i = 1; i <= limit; ++i) EXPECT_EQ(replies[i].bytes.size(), 1024u * 1024u);
    // Their bytes are counted as waiting for the page until the shell hands them over.
    EXPECT_EQ(ipc::byte_replies::unfetched(), limit * 1024 * 1024);
    // No shell takes the bytes here, so the test gives them back itself: 4 reads of 1 MiB make 4
    // MiB. Left in the ledger, they would make the full hold below fail.
    ipc::byte_replies::release(limit * 1024 * 1024);

    // Past the unfetched bound a read is refused before its body runs, and is taken again once the
    // waiting bytes are gone.
    ASSERT_TRUE(ipc::byte_replies::try_hold(ipc::byte_replies::kUnfetchedLimit));
    // The bound itself may be reached, as the hold above succeeds from an empty ledger, but not
    // passed by a single byte.
    EXPECT_FALSE(ipc::byte_replies::try_hold(1));
    replies.clear();
    ASSERT_TRUE(read(16));
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].kind, Reply::Kind::error);
    EXPECT_TRUE(replies[0].text.starts_with("Refused: 128 MiB of earlier file reads have not been fetched")) << replies[0].text;
    ipc::byte_replies::release(ipc::byte_replies::kUnfetchedLimit);
    ASSERT_TRUE(read(16));
    ASSERT_TRUE(loop.run_until([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1].bytes.size(), 16u);
    // The ledger outlives this test, and the next one starts by checking that it is empty.
    ipc::byte_replies::release(16);
}

// Text answers become strings in the page at once: they count in the unfetched ledger for its
// lifetime, so a flood of large text reads is refused as byte reads are, and taken again later.
TEST(Dispatcher, TextReadsCountInTheUnfetchedLedgerForItsLifetime) {
    MainLoop loop;
    ipc::App app(lorvek::test::records(), loop.executor());
    constexpr std::size_t kText = 2u * 1024 * 1024;
    static const ipc::CommandRow row = ipc::read_command(
        "read_text_file", [](ipc::App&, std::string) -> std::expected<std::string, std::string> { return std::string(kText, 'a'); },
        ipc::arg<kind::Text>("filePath"));
    const auto table = std::span<const ipc::CommandRow>(&row, 1);
    std::vector<Reply> replies;
    // Sends one call and drains the loop until its reply is in, so calls made with this do not
    // overlap. If no reply comes it returns an error reply, and replies.back() is not read from an
    // empty vector.
    auto read = [&] {
        const std::size_t before = replies.size();
        EXPECT_TRUE(ipc::dispatch(app, table, "read_text_file", args(R"({"filePath":"/f"})"), [&](Reply r) { replies.push_back(std::move(r)); }));
        EXPECT_TRUE(loop.run_until([&] { return replies.size() == before + 1; }));
        return replies.size() == before + 1 ? replies.back() : Reply::error("no answer");
    };
    // Earlier replies wait, just short of the bound: one text answer still fits, the next does not.
    const std::uint64_t waiting = ipc::byte_replies::kUnfetchedLimit - 3 * kText / 2;
    ASSERT_EQ(ipc::byte_replies::unfetched(), 0u);
    // With the limit at 128 MiB and kText at 2 MiB, 3 MiB are left free, so 125 MiB are held. The
    // first answer brings the count to 127 MiB, the next would need 129 MiB, and the refusal names
    // the 127 MiB already waiting.
    ASSERT_TRUE(ipc::byte_replies::try_hold(waiting));
    EXPECT_EQ(read().text.size(), kText + 2);  // the JSON string
    const Reply refused = read();
    EXPECT_EQ(refused.kind, Reply::Kind::error);
    EXPECT_TRUE(refused.text.starts_with("Refused: 127 MiB of earlier file reads")) << refused.text;
    // Gives back what was held by hand. The share of the text answer remains, and no call here
    // releases it.
    ipc::byte_replies::release(waiting);
    // The text answer is counted out after the lifetime (waited for, with room for a slow machine).
    EXPECT_GT(ipc::byte_replies::unfetched(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 3 * ipc::byte_replies::kUnfetchedLifetime + 10s;
    while (ipc::byte_replies::unfetched() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ipc::byte_replies::unfetched(), 0u);
}

namespace {

// What a coalescer's sink heard, in order, as "name n".
struct Heard {
    // The sink is called from another thread than the one reading events, so both sides take this
    // lock, and snapshot hands out a copy.
    std::mutex m;
    std::vector<std::string> events;
    ipc::EventSink sink() {
        return [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(m);
            events.push_back(std::string(name) + " " + std::to_string(payload["n"].get<int>()));
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return events;
    }
    // Waits (bounded) until `last` has been heard.
    bool wait_for(const std::string& last) {
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < bound) {
            auto seen = snapshot();
            // Looks at the newest event only, so it fits an event after which nothing more is
            // pushed. A match that another event has already followed would be missed.
            if (!seen.empty() && seen.back() == last) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

}  // namespace

TEST(Events, ABurstKeepsEveryStartAndEndInOrderAndMergesOnlyStates) {
    Heard heard;
    auto coalescer = ipc::EventCoalescer::create(heard.sink(), 100ms, {"level"});
    // All within one gap: the first goes on at once, the rest wait for the next pass.
    const std::vector<std::pair<std::string, int>> burst = {
        {"started", 1}, {"level", 1}, {"ended", 1}, {"level", 2}, {"started", 2}, {"ended", 2}, {"level", 3}};
    // started 1 goes out and opens the gap. Among the waiting events a new level replaces the
    // older one and moves to the end, so level 1 and level 2 are never heard and level 3 comes
    // after ended 2.
    for (const auto& [name, n] : burst) coalescer->push(name, Json{{"n", n}});
    ASSERT_TRUE(heard.wait_for("level 3")) << ::testing::PrintToString(heard.snapshot());
    EXPECT_EQ(heard.snapshot(), (std::vector<std::string>{"started 1", "ended 1", "started 2", "ended 2", "level 3"}));
    EXPECT_EQ(coalescer->dropped(), 0u);
}

TEST(Events, AFloodReachesThePageAtABoundedRateAndTheDropsAreCounted) {
    Heard heard;
    constexpr std::size_t kBound = 16;
    auto coalescer = ipc::EventCoalescer::create(heard.sink(), 50ms, {"level"}, kBound);
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kPushes = 20000;
    for (int n = 0; n < kPushes; ++n) {
        coalescer->push(n % 2 ? "ended" : "started", Json{{"n", n}});
        coalescer->push("level", Json{{"n", n}});
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(heard.wait_for("level " + std::to_string(kPushes - 1))) << heard.snapshot().size();
    const auto seen = heard.snapshot();
    // A pass per gap, each with at most the bound of events and one level.
    const auto passes = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 50 + 3;
    // If the pushes took 120 ms, 120 / 50 + 3 gives 5 passes, and with 17 events in each the most
    // allowed is 2 + 17 * 5 = 87, far below the 40000 events pushed.
    EXPECT_LE(static_cast<long>(seen.size()), 2 + (static_cast<long>(kBound) + 1) * passes) << seen.size();
    std::size_t events = 0;
    int prev = -1;
    for (const auto& e : seen) {
        if (e.starts_with("level")) continue;
        ++events;
        // In order, none twice; what a full wait dropped was the oldest, so the last ones all came.
        const int n = std::stoi(e.substr(e.find(' ') + 1));
        EXPECT_GT(n, prev) << e;
        prev = n;
    }
    EXPECT_EQ(prev, kPushes - 1);
    // Nothing vanishes uncounted: a start or end was either heard or is in dropped(). Levels are
    // left out on both sides, because replacing one is not a drop.
    EXPECT_EQ(events + coalescer->dropped(), static_cast<std::size_t>(kPushes));
    EXPECT_GT(coalescer->dropped(), 0u);
}

// A call past the slots of a queued kind waits its turn, first come first served, holding no slot;
// only a line past its bound is refused.
TEST(QueuedJobSlots, CallsPastTheSlotsWaitInOrderAndOnlyAFullLineIsRefused) {
    core::runtime::QueuedJobSlots slots("buffer saves", 1, 2);
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> release_first;
    const auto released = release_first.get_future().share();
    // The job holds only references and plain values, as the program's own jobs do.
    auto job = [&](std::string name, bool hold) -> core::runtime::Task<std::string> {
        // Suspends until a slot is free, or comes back with an error if the line is full. The
        // ticket holds the slot until the coroutine ends, so nothing gives it back by hand.
        auto ticket = co_await slots.take();
        if (!ticket) co_return ticket.error();
        {
            std::lock_guard lock(m);
            order.push_back(name);
        }
        // Awaiting the wait, instead of calling released.wait() here, leaves the pool thread free
        // for the other jobs.
        if (hold) co_await core::runtime::run_blocking([&released] { released.wait(); return 0; });
        co_return name;
    };
    auto spawn = [&](std::string name, bool hold = false) {
        // A coroutine lambda reads its captures through the lambda object, so job and what it
        // refers to must live until the last spawned call is done; the get() calls below see to
        // that.
        return boost::asio::co_spawn(core::runtime::task_pool(), job(std::move(name), hold), boost::asio::use_future);
    };
    auto waits_for = [](auto pred) {
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (!pred() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
        return pred();
    };
    auto first = spawn("first", true);
    ASSERT_TRUE(waits_for([&] { return slots.in_use() == 1; }));
    // A call is seen in its place before the next is sent. Without these waits the pool could
    // start them in another order, and the final check of order would depend on luck.
    auto second = spawn("second");
    ASSERT_TRUE(waits_for([&] { return slots.waiting() == 1; }));
    auto third = spawn("third");
    ASSERT_TRUE(waits_for([&] { return slots.waiting() == 2; }));
    // This get() returns while first still holds the slot. Had the call been put in line, the test
    // would hang here, since the release comes after it.
    EXPECT_EQ(spawn("fourth").get(), "Too many buffer saves waiting (2 already in line); try again when one has finished");
    release_first.set_value();
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.get(), "second");
    EXPECT_EQ(third.get(), "third");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(slots.waiting(), 0u);
}
