/*
 * Tests argument parsing, frame reading, the present step and the frame loop without a display.
 * Fakes stand in at the edges: a read function serving a string in chunks, a target that logs
 * window calls, and a loop platform that polls only the wake-up descriptor. The present tests
 * compare the whole ordered call log, so an extra call fails as surely as a missing one. The
 * target's clock moves only when a test sets it, which makes the expected delays exact, while the
 * loop's timers run in real time.
 */
#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/cli.hpp"
#include "src/frame_loop.hpp"
#include "src/line_reader.hpp"
#include "src/present.hpp"
#include "tests/fakes.hpp"

using namespace lorvek::overlay;

// ---- command line -------------------------------------------------------------------------------

TEST(CommandLine, Table) {
    // A parse result is flattened to one string, so that all outcomes compare in one table; "-"
    // stands for no font directory.
    struct Case {
        std::vector<std::string> args;
        std::string expect;  // "run <fonts>", "probe <fonts>", "version", or "error <text>"
    };
    // Among the rules held here: the last --fonts wins, the word after --fonts is its value even
    // if it looks like an option, and whichever of a version flag or an unknown argument comes
    // first decides the result.
    const Case cases[] = {
        {{}, "run -"},
        {{"--fonts", "/f"}, "run /f"},
        {{"--fonts=/g"}, "run /g"},
        {{"--fonts", "/a", "--fonts=/b"}, "run /b"},
        {{"--fonts", "--probe"}, "run --probe"},
        {{"--probe", "--fonts", "/f"}, "probe /f"},
        {{"--fonts"}, "error --fonts needs a directory"},
        {{"--fonts="}, "error unknown argument --fonts="},
        {{"-V"}, "version"},
        {{"--version", "--bogus"}, "version"},
        {{"--bogus", "--version"}, "error unknown argument --bogus"},
        {{"-v"}, "error unknown argument -v"},
        {{"--probe", "x"}, "error unknown argument x"},
    };
    for (const Case& c : cases) {
        Args a = parse_args(c.args);
        std::string got;
        if (auto* r = std::get_if<RunArgs>(&a)) got = std::string(r->probe ? "probe " : "run ") + r->fonts.value_or("-");
        else if (std::holds_alternative<VersionArgs>(a)) got = "version";
        else got = "error " + std::get<ArgError>(a).text;
        EXPECT_EQ(got, c.expect);
    }
}

// ---- input lines --------------------------------------------------------------------------------

namespace {

// Hands out `data` in chunks of at most `chunk` bytes, then the end (or an error).
LineReader::ReadFn chunked(std::string data, std::size_t chunk, int error_at_end = 0) {
    // The position sits behind a shared pointer so that copies of the returned function continue
    // from the same place instead of starting over.
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
    return [state, chunk, error_at_end](char* buf, std::size_t n) -> ssize_t {
        auto& [d, pos] = *state;
        if (pos >= d.size()) {
            if (error_at_end) {
                // Follows the convention of read(2): -1 with errno set. With error_at_end 0 the
                // exhausted data reads as a normal end of input.
                errno = error_at_end;
                return -1;
            }
            return 0;
        }
        // Bounded by the caller's room, the chunk size and the bytes left, so small chunks force
        // lines to be pieced together over several reads.
        std::size_t k = std::min({n, chunk, d.size() - pos});
        std::memcpy(buf, d.data() + pos, k);
        pos += k;
        return static_cast<ssize_t>(k);
    };
}

struct Collected {
    std::vector<std::string> reports;
    std::vector<Wake> wakes;
    std::vector<std::string> states;  // the HUD state of each frame taken at its wake
};

// Runs read_frames to the end of the input on this thread. Each frame is taken within its own
// wake, before the next can replace it, so `states` lists them all; "?" marks an empty mailbox or
// a frame without a HUD.
Collected run_reader(const std::string& input, std::size_t chunk = 4096, int error_at_end = 0) {
    Collected c;
    FrameMailbox box;
    LineReader reader(chunked(input, chunk, error_at_end));
    read_frames(
        reader, box,
        [&](Wake w) {
            c.wakes.push_back(w);
            if (w == Wake::Frame) {
                auto f = box.take();
                c.states.push_back(f && f->hud ? f->hud->state : "?");
            }
        },
        [&](const std::string& r) { c.reports.push_back(r); });
    return c;
}

std::string frame_line(const std::string& state, std::size_t total_bytes) {
    // {"hud":{"state":"…"},"pad":"xxxx"} padded to exactly total_bytes including the line feed.
    std::string head = "{\"hud\":{\"state\":\"" + state + "\"},\"pad\":\"";
    std::string tail = "\"}\n";
    // total_bytes must be at least the length of head and tail, or the unsigned subtraction wraps.
    // For "NEXT" and 100 they take 31 and 3 bytes, leaving 66 of padding.
    return head + std::string(total_bytes - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(ReadFrames, LinesBlanksAndErrors) {
    // Chunks of 7 bytes split the lines in mid-text. Blank lines, including one of spaces with a
    // carriage return, pass without a report, and the last frame counts although no line feed ends
    // it.
    Collected c = run_reader("{\"hud\":{\"state\":\"A\"}}\n\n   \r\n{\"v\":3}\n{\"hud\":{\"state\":\"B\"}}", 7);
    EXPECT_EQ(c.states, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(c.reports, (std::vector<std::string>{"render model v3 (this helper draws v1)"}));
    ASSERT_FALSE(c.wakes.empty());
    EXPECT_EQ(c.wakes.back(), Wake::End);
}

TEST(ReadFrames, TheOneMebibyteCap) {
    // The cap includes the line feed: exactly kMaxLineBytes is still a frame, one byte more is
    // not. The short line after it shows that reading picks up again at the next line.
    std::string input = frame_line("FITS", kMaxLineBytes) + frame_line("TOO", kMaxLineBytes + 1) +
                        frame_line("NEXT", 100);
    // One size divides 1 MiB and the other doesn't, so the line ends fall differently against the
    // chunk boundaries.
    for (std::size_t chunk : {std::size_t{65536}, std::size_t{1000003}}) {
        Collected c = run_reader(input, chunk);
        EXPECT_EQ(c.states, (std::vector<std::string>{"FITS", "NEXT"})) << chunk;
        EXPECT_EQ(c.reports, (std::vector<std::string>{"a line over 1 MiB is not a frame; discarded"})) << chunk;
    }
    // An over-long line that runs to the end of input.
    Collected tail = run_reader(std::string(kMaxLineBytes * 2, 'x'), 65536);
    // Twice the cap without a line feed must still give a single report, and no Frame wake before
    // the end.
    EXPECT_EQ(tail.reports.size(), 1u);
    EXPECT_EQ(tail.wakes, (std::vector<Wake>{Wake::End}));
}

TEST(ReadFrames, ReadErrorIsReportedOnceAndEndsInput) {
    // The error comes after a complete line, so that frame must still be delivered before the
    // report and the End wake.
    Collected c = run_reader("{\"hud\":{\"state\":\"A\"}}\n", 4096, EIO);
    EXPECT_EQ(c.states, (std::vector<std::string>{"A"}));
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(c.reports[0], std::string("cannot read stdin: ") + std::strerror(EIO));
    EXPECT_EQ(c.wakes.back(), Wake::End);
}

TEST(ReadFrames, BackToBackFramesCoalesce) {
    FrameMailbox box;
    int wakes = 0;
    LineReader reader(chunked("{\"hud\":{\"state\":\"1\"}}\n{\"hud\":{\"state\":\"2\"}}\n", 4096));
    // The callback counts without taking, so the second frame replaces the first in the mailbox
    // while both wakes are still sent.
    read_frames(reader, box, [&](Wake w) { wakes += w == Wake::Frame; }, [](const std::string&) {});
    EXPECT_EQ(wakes, 2);
    auto f = box.take();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->hud->state, "2");  // only the newest is drawn
    EXPECT_FALSE(box.take());       // the second wake finds the slot empty
}

TEST(ReadFrames, RealPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        std::string a = "{\"hud\":{\"state\":\"P\"}}\n";
        for (int i = 0; i < 50; ++i) (void)!write(fds[1], a.data(), a.size());
        // The reader sees the end of input only once the write end is closed; without this the
        // test would hang in read_frames.
        close(fds[1]);
    });
    Collected c;
    FrameMailbox box;
    LineReader reader([&](char* b, std::size_t n) { return ::read(fds[0], b, n); });
    read_frames(reader, box, [&](Wake w) { c.wakes.push_back(w); }, [&](const std::string& r) { c.reports.push_back(r); });
    writer.join();
    close(fds[0]);
    // 50 Frame wakes and one End: a wake is sent for each line even though nobody empties the
    // mailbox.
    EXPECT_EQ(c.wakes.size(), 51u);
    EXPECT_TRUE(c.reports.empty());
}

// ---- the present step ---------------------------------------------------------------------------

namespace {

// Logs the window calls in order and returns what the test has set up. Clock readings, measuring
// and display listing are not logged, so the expected lists hold only visible actions.
class FakeTarget : public PresentTarget {
public:
    std::vector<MonitorInfo> monitors;
    std::vector<std::string> calls;
    std::vector<std::string> reports;
    std::vector<std::string> painted;      // the first alert's title of each frame painted
    // One entry is used up per paint; once the queue is empty, painting succeeds.
    std::deque<std::string> paint_errors;  // "" = success
    double now = 1e6;
    lorvek::overlay::testing::FakeMeasure measurer;

    std::vector<MonitorInfo> enumerate_monitors() override { return monitors; }
    void move_resize(const Placement& p) override {
        calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.width) + "x" +
                        std::to_string(p.height));
    }
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    std::expected<void, std::string> paint(const Placement&, const Frame& f, const Layout&) override {
        calls.push_back("paint");
        // Recorded before the error is looked up, so a failed paint appears in both logs.
        painted.push_back(f.alerts.empty() ? "" : f.alerts.front().title);
        std::string e;
        if (!paint_errors.empty()) {
            e = paint_errors.front();
            paint_errors.pop_front();
        }
        if (!e.empty()) return std::unexpected(e);
        return {};
    }
    void raise() override { calls.push_back("raise"); }
    double now_ms() override { return now; }
    TextMeasure& measure() override { return measurer; }
    void report(const std::string& text) override { reports.push_back(text); }
};

// The fields not set here keep their defaults; tests tell displays apart by name, x and the
// primary flag.
MonitorInfo display(std::optional<std::string> name, std::int32_t x, bool primary) {
    MonitorInfo m;
    m.name = std::move(name);
    m.x = x;
    m.width = 1920;
    m.height = 1080;
    m.primary = primary;
    return m;
}

// With no toast in it this frame asks for no timer, so present returns none although it draws.
Frame alert_frame() {
    Frame f;
    Alert a;
    a.title = "A";
    f.alerts = {a};
    return f;
}

}  // namespace

TEST(Present, PlacesShowsOnceAndHides) {
    FakeTarget t;
    t.monitors = {display("DP-1", 0, false), display("HDMI-1", 1920, true)};
    Presenter p;
    Frame f = alert_frame();
    // The second call with the same frame must neither move nor show the window again, only paint
    // and raise it.
    EXPECT_EQ(p.present(t, &f), std::nullopt);
    EXPECT_EQ(p.present(t, &f), std::nullopt);
    // On the primary display, bottom-right: 1920 + 1920 - (16 + 468), 1080 - (24 + 52).
    EXPECT_EQ(t.calls, (std::vector<std::string>{"move 3356,1004 468x52", "show", "paint", "raise", "paint", "raise"}));

    t.calls.clear();
    // A display asked for by name wins over the primary one. The window stays visible, so it is
    // moved without a second show: 3356 - 1920 = 1436.
    f.monitor = "DP-1";
    p.present(t, &f);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"move 1436,1004 468x52", "paint", "raise"}));

    t.calls.clear();
    Frame empty;
    // The empty frame hides the window and the null frame finds it already hidden, so the log
    // holds one hide for both calls.
    EXPECT_EQ(p.present(t, &empty), std::nullopt);
    EXPECT_EQ(p.present(t, nullptr), std::nullopt);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"hide"}));
    EXPECT_FALSE(p.placement());

    t.calls.clear();
    p.present(t, &f);  // the same rectangle again after a hide: moved and shown again
    EXPECT_EQ(t.calls, (std::vector<std::string>{"move 1436,1004 468x52", "show", "paint", "raise"}));

    t.calls.clear();
    // Losing all displays counts as nothing to show, even with a frame that has content.
    t.monitors.clear();
    p.present(t, &f);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"hide"}));
}

TEST(Present, ArmsTheTimerFromTheToasts) {
    FakeTarget t;
    t.monitors = {display(std::nullopt, 0, true)};
    Presenter p;
    Frame f;
    Toast toast;
    toast.born = t.now - 50;
    toast.dies = t.now + 5000;
    f.toasts = {toast};
    // At 50 ms old the toast is still moving, so the next redraw is due after one short step.
    EXPECT_EQ(p.present(t, &f), 16u);
    f.toasts[0].born = t.now - 1000;
    // Once it has settled, the next deadline lies 180 ms before its death: 5000 - 180 = 4820.
    EXPECT_EQ(p.present(t, &f), 4820u);
    f.toasts[0].dies = t.now + 90000;
    // The toast's own deadline is now well over a minute away, so the delay is held at 60000 and a
    // later present asks again.
    EXPECT_EQ(p.present(t, &f), 60000u);
}

TEST(Present, ARepeatedDrawingErrorIsReportedOnce) {
    FakeTarget t;
    t.monitors = {display(std::nullopt, 0, true)};
    // The first BadAlloc is reported and the next two are silent. The success clears the memory,
    // so the fifth paint reports again, and the sixth does because its text differs: three reports
    // in all.
    t.paint_errors = {"BadAlloc", "BadAlloc", "BadAlloc", "", "BadAlloc", "BadMatch"};
    Presenter p;
    Frame f = alert_frame();
    Toast live;
    live.born = t.now - 50;
    live.dies = t.now + 5000;
    f.toasts = {live};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p.present(t, &f), 16u);  // the timer still runs after a failure
    EXPECT_EQ(t.reports, (std::vector<std::string>{"cannot draw this frame: BadAlloc", "cannot draw this frame: BadAlloc",
                                                   "cannot draw this frame: BadMatch"}));
    // The window is raised after failed paints as well.
    EXPECT_EQ(std::count(t.calls.begin(), t.calls.end(), "raise"), 6);
}

// ---- the frame loop -----------------------------------------------------------------------------

namespace {

// A window system without a display: it waits on the wake-up alone, and loses its display once
// `gone_after_timeouts` timers have run out.
class FakeLoop : public LoopPlatform {
public:
    FakeTarget target;
    int timeouts = 0;
    // -1 can't equal the count of timeouts, so by default the display is never lost.
    int gone_after_timeouts = -1;

    PresentTarget& surface() override { return target; }
    Waited wait(int wake_fd, Deadline deadline) override {
        // Checked on entry, so the loss shows at the first wait after the last allowed timeout.
        if (timeouts == gone_after_timeouts) return Waited::DisplayGone;
        for (;;) {
            int ms = -1;
            if (deadline) {
                // Rounded up, since rounding down would end the poll just short of the deadline
                // and report a timeout too early.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                // A deadline already past must become 0, because poll takes a negative timeout as
                // waiting without end.
                ms = static_cast<int>(std::max<long long>(left.count(), 0));
            }
            pollfd p{wake_fd, POLLIN, 0};
            int n = ::poll(&p, 1, ms);
            // A signal is no wake-up; the loop goes round and works out the remaining time anew.
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) return Waited::Woken;
            ++timeouts;
            return Waited::TimedOut;
        }
    }
};

// Closes only the write end by itself. The read end goes to the frame loop, whose reader thread
// may still be using it, so closing that is left to the test.
struct InputPipe {
    int fds[2] = {-1, -1};
    InputPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~InputPipe() { close_write(); }
    void send(const std::string& line) {
        std::string s = line + "\n";
        EXPECT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void close_write() {
        if (fds[1] >= 0) close(fds[1]);
        // Makes a second call harmless: the destructor would otherwise close a descriptor number
        // that may be in use again.
        fds[1] = -1;
    }
};

}  // namespace

TEST(FrameLoop, DrawsTheNewestFrameAndEndsWithTheInput) {
    FakeLoop loop;
    loop.target.monitors = {display(std::nullopt, 0, true)};
    InputPipe input;
    input.send(R"({"alerts":[{"title":"A"}]})");
    input.send("not a frame");
    input.send(R"({"alerts":[{"title":"B"}]})");
    // All input is written and closed before the loop starts, so how many of the frames get drawn
    // depends on how the reader and the loop interleave; the checks below allow for that.
    input.close_write();
    std::vector<std::string> reports;
    EXPECT_EQ(run_frame_loop(loop, input.fds[0], [&](const std::string& r) { reports.push_back(r); }), 0);
    ASSERT_FALSE(loop.target.painted.empty());
    EXPECT_EQ(loop.target.painted.back(), "B");  // "A" may have been passed over, never drawn after "B"
    EXPECT_EQ(loop.target.calls.front(), "move 1436,1004 468x52");
    // The one report is for the line that is not a frame; the good lines around it give none.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(loop.timeouts, 0);  // no toast, so no timer
    close(input.fds[0]);
}

TEST(FrameLoop, ToastsRedrawOnTheirTimerUntilTheDisplayIsLost) {
    FakeLoop loop;
    loop.target.monitors = {display(std::nullopt, 0, true)};
    // The fourth wait finds three timeouts and ends the loop. The toast sent below is born 50 ms
    // before the fake's clock of 1000000 and dies 5000 ms after it.
    loop.gone_after_timeouts = 3;
    InputPipe input;
    // The fake's clock stands still inside the toast's slide-in, so every present asks for a redraw.
    input.send(R"({"alerts":[{"title":"T"}],"toasts":[{"id":"t","born":999950,"dies":1005000,"title":"x"}]})");
    EXPECT_EQ(run_frame_loop(loop, input.fds[0], [](const std::string&) {}), 0);
    EXPECT_EQ(loop.timeouts, 3);
    // One frame from the input, then a redraw at each timer; the input is still open.
    EXPECT_EQ(loop.target.painted, (std::vector<std::string>{"T", "T", "T", "T"}));
    input.close_write();  // lets the reader thread finish
}
