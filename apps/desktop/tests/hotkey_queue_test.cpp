// The pending-action queue in a real configuration folder.
#include "commands/hotkeys/hotkey_queue.hpp"
#include "startup/table.hpp"
#include "ipc/dispatcher.hpp"
#include "support/env.hpp"
#include "core/files.hpp"
#include "support/sessions.hpp"
#include "support/unprivileged.hpp"
#include "support/test_records.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <cstdlib>
#include <memory>

using namespace lorvek::commands::hotkeys;
namespace fs = std::filesystem;
namespace json = lorvek::core::json;

namespace {

// A missing file does not fail here, so tests that care whether it exists ask fs::exists.
std::string read_file(const fs::path& p) { return lorvek::core::files::read_all(p).value_or(""); }

// A failed ASSERT returns from this helper only: the test is marked as failed but carries on with
// its next line.
void write_file(const fs::path& p, std::string_view text) { ASSERT_TRUE(lorvek::core::files::write_replace(p, text)); }

// Leaves user_id unset, so a test about the user has to fill it in itself.
PendingAction entry(std::string ref, std::uint64_t at, std::string action = "lorvek.marker.death") {
    return {std::move(ref), std::move(action), at, "session-1"};
}

std::vector<std::string> refs(const std::vector<PendingAction>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.client_ref);
    return out;
}

// Fixture with a queue folder inside a temporary one. The folder is not created in advance, so a
// test that places a file by hand has to create it first.
class Queue : public ::testing::Test {
protected:
    lorvek::testing::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "config" / "com.tovik.lorvek";
    fs::path file = dir / "pending-actions.json";
    // The queue functions take this lookup as an argument, which lets a test hand them one that
    // fails.
    ConfigDirFn config = [this]() -> std::expected<fs::path, std::string> { return dir; };
    // One state serves every call of a test, so a lock poisoned by one call is still poisoned for
    // the next.
    QueueState state;

    // Lists the copies that were set aside, recognised by their name prefix. Iterating throws if
    // the folder does not exist, so call this only once it does.
    std::vector<fs::path> kept_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("pending-actions.json.unreadable-")) out.push_back(e.path());
        return out;
    }
};

TEST_F(Queue, FirstEntryCreatesFolderAndFileDrainWithoutFileCreatesNothing) {
    auto drained = drain_hotkey_actions(state, config);
    ASSERT_TRUE(drained.has_value());
    EXPECT_TRUE(drained->empty());
    EXPECT_FALSE(fs::exists(file));

    // The value returned is the number of entries in the queue after the call.
    ASSERT_EQ(queue_hotkey_action(state, config, entry("a", 7)).value(), 1u);
    // The user_id key is left out altogether when no user is set, not written as null.
    EXPECT_EQ(read_file(file), "[\n  {\n    \"client_ref\": \"a\",\n    \"action\": \"lorvek.marker.death\",\n"
                               "    \"pressed_at_ms\": 7,\n    \"session_id\": \"session-1\"\n  }\n]");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_EQ(drain_hotkey_actions(state, config).value(), std::vector{entry("a", 7)});
    EXPECT_EQ(drain_hotkey_actions(state, config).value(), std::vector{entry("a", 7)});  // drain does not clear
}

TEST_F(Queue, EntryKeepsWhoPressedItAcrossTheFile) {
    PendingAction mine = entry("u", 9);
    mine.user_id = "user-7";
    ASSERT_EQ(queue_hotkey_action(state, config, mine).value(), 1u);
    EXPECT_NE(read_file(file).find("\"user_id\": \"user-7\""), std::string::npos) << read_file(file);
    EXPECT_EQ(drain_hotkey_actions(state, config).value(), std::vector{mine});
    // Entries written before the field existed still read, without a user.
    auto old = pending_action_from_json(json::parse_strict(R"({"client_ref":"a","action":"x","pressed_at_ms":1,"session_id":"s"})").value());
    ASSERT_TRUE(old.has_value());
    EXPECT_FALSE(old->user_id.has_value());
    // A user_id of the wrong type makes the whole entry invalid; it is not read as an entry
    // without a user.
    EXPECT_FALSE(pending_action_from_json(json::parse_strict(R"({"client_ref":"a","action":"x","pressed_at_ms":1,"session_id":"s","user_id":5})").value()).has_value());
}

TEST_F(Queue, AckWithoutFileWritesEmptyArray) {
    // Nothing was removed, yet the file is written. Drain differs here: without a file it creates
    // none.
    EXPECT_EQ(ack_hotkey_action(state, config, "nothing").value(), 0u);
    EXPECT_EQ(read_file(file), "[]");
}

TEST_F(Queue, OrderDedupeAndAck) {
    // Queued out of order on purpose. Entries are sorted by the time of the press, and the two at
    // 200 keep the order in which they were queued.
    queue_hotkey_action(state, config, entry("late", 300)).value();
    queue_hotkey_action(state, config, entry("early", 100)).value();
    queue_hotkey_action(state, config, entry("tie-1", 200)).value();
    queue_hotkey_action(state, config, entry("tie-2", 200)).value();
    EXPECT_EQ(refs(drain_hotkey_actions(state, config).value()),
              (std::vector<std::string>{"early", "tie-1", "tie-2", "late"}));

    // The same client_ref replaces the old entry and moves to its new place; the count stays.
    EXPECT_EQ(queue_hotkey_action(state, config, entry("early", 250, "lorvek.stop")).value(), 4u);
    auto list = drain_hotkey_actions(state, config).value();
    EXPECT_EQ(refs(list), (std::vector<std::string>{"tie-1", "tie-2", "early", "late"}));
    EXPECT_EQ(list[2].action, "lorvek.stop");

    EXPECT_EQ(ack_hotkey_action(state, config, "tie-2").value(), 3u);
    auto before = read_file(file);
    // An unknown reference is no error: the call returns the unchanged count, and the file keeps
    // the same bytes.
    EXPECT_EQ(ack_hotkey_action(state, config, "not-queued").value(), 3u);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(ack_hotkey_action(state, config, "TIE-1").value(), 3u);  // compared byte for byte
    EXPECT_EQ(refs(drain_hotkey_actions(state, config).value()), (std::vector<std::string>{"tie-1", "early", "late"}));
}

TEST_F(Queue, KeepsTheNewest500) {
    std::vector<PendingAction> full;
    // Gives r0 the time 1000 and r499 the time 1499, so the list is already in order and exactly
    // at the limit.
    for (int i = 0; i < 500; ++i) full.push_back(entry("r" + std::to_string(i), 1000 + i));
    fs::create_directories(dir);
    // Written straight to the file, which fills the queue without 500 separate saves.
    write_file(file, json::write_pretty(pending_actions_to_json(full)).value());

    // The press at 5 sorts before r0 at 1000, so it is itself the one dropped from the 501. The
    // call still succeeds and returns 500, and the caller is not told that its entry is gone.
    EXPECT_EQ(queue_hotkey_action(state, config, entry("older-than-all", 5)).value(), 500u);
    auto list = drain_hotkey_actions(state, config).value();
    EXPECT_EQ(list.front().client_ref, "r0");

    // The press at 5000 sorts last, so this time r0 is dropped and r1 becomes the oldest.
    EXPECT_EQ(queue_hotkey_action(state, config, entry("newest", 5000)).value(), 500u);
    list = drain_hotkey_actions(state, config).value();
    EXPECT_EQ(list.front().client_ref, "r1");
    EXPECT_EQ(list.back().client_ref, "newest");
}

TEST_F(Queue, UnreadableFileCountsAsEmptyAndIsKeptAsideBeforeItIsOverwritten) {
    fs::create_directories(dir);
    // Each text makes the whole file unreadable: no JSON, a missing session_id, a negative time, a
    // fractional time, a null reference, a repeated key, and an object where the array should be.
    const std::vector<std::string> corrupt = {
        "not json",
        R"([{"client_ref":"a","action":"x","pressed_at_ms":1}])",
        R"([{"client_ref":"a","action":"x","pressed_at_ms":-1,"session_id":"s"}])",
        R"([{"client_ref":"a","action":"x","pressed_at_ms":1.5,"session_id":"s"}])",
        R"([{"client_ref":null,"action":"x","pressed_at_ms":1,"session_id":"s"}])",
        R"([{"client_ref":"a","client_ref":"b","action":"x","pressed_at_ms":1,"session_id":"s"}])",
        R"({"client_ref":"a"})",
    };
    for (const auto& text : corrupt) {
        SCOPED_TRACE(text);
        // Clears the copy from the previous round, so that the count of one below belongs to this
        // text alone.
        for (const auto& p : kept_aside()) fs::remove(p);
        write_file(file, text);
        EXPECT_TRUE(drain_hotkey_actions(state, config).value().empty());
        EXPECT_EQ(read_file(file), text);  // drain leaves the file alone
        // A count of 1 shows that nothing from the unreadable file was carried over into the new
        // queue.
        EXPECT_EQ(queue_hotkey_action(state, config, entry("n", 1)).value(), 1u);
        auto aside = kept_aside();
        ASSERT_EQ(aside.size(), 1u);
        // The copy holds the original bytes, so what could not be read is still there for someone
        // to recover.
        EXPECT_EQ(read_file(aside[0]), text);
    }
    // An ack rewrites an unreadable file as "[]", after keeping it aside too.
    for (const auto& p : kept_aside()) fs::remove(p);
    write_file(file, "{{{");
    EXPECT_EQ(ack_hotkey_action(state, config, "n").value(), 0u);
    EXPECT_EQ(read_file(file), "[]");
    ASSERT_EQ(kept_aside().size(), 1u);
    // A readable file is never set aside.
    queue_hotkey_action(state, config, entry("m", 2)).value();
    // Still the one copy made by the ack above: the file held a valid empty array by then.
    EXPECT_EQ(kept_aside().size(), 1u);
}

TEST_F(Queue, UnknownKeysAreIgnoredAndTheFullRangeOfTimesReads) {
    fs::create_directories(dir);
    // The time is 2^64 - 1, the largest unsigned 64-bit value. Reading it as a signed integer or a
    // double could not keep it exactly.
    write_file(file, R"([{"client_ref":"a","action":"x","pressed_at_ms":18446744073709551615,"session_id":"s","more":[1]}])");
    auto list = drain_hotkey_actions(state, config).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pressed_at_ms, 18446744073709551615ull);
}

TEST_F(Queue, FailuresNameTheirCause) {
    ConfigDirFn unresolvable = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
    // The failure comes back as an error value with the reason from the lookup appended, not as an
    // exception.
    EXPECT_EQ(queue_hotkey_action(state, unresolvable, entry("a", 1)).error(), "Could not resolve app config dir: no home");
    EXPECT_EQ(drain_hotkey_actions(state, unresolvable).error(), "Could not resolve app config dir: no home");

    fs::create_directories(dir.parent_path());
    // A regular file now holds the folder's name, so creating the folder must fail. The parent has
    // to exist for this file to be written.
    write_file(dir, "a file where the folder should be");
    EXPECT_TRUE(ack_hotkey_action(state, config, "a").error().starts_with("Could not create config dir: "));
    // Frees the name again, so that the next call can create the real folder.
    fs::remove(dir);

    // A save that cannot write its temporary file (a folder it may read but not write, checked
    // without root's rights so it holds under CI's root too) leaves the old file as it was.
    queue_hotkey_action(state, config, entry("a", 1)).value();
    auto before = read_file(file);
    // Mode 0755: others may list and enter a folder, but only its owner may write in it.
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // Every folder on the way down from the temporary one is opened, since a user who cannot enter
    // one of them would not reach the file at all.
    for (const fs::path& folder : {fs::path(tmp.path()), dir.parent_path(), dir}) fs::permissions(folder, readable);
    // Others get read access so that the existing queue can be loaded and the failure falls on the
    // save, the step under test.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // The function reports a wrong outcome as text, which is compared outside, where a mismatch
    // prints what went wrong.
    std::string failed = lorvek::testing::run_unprivileged([&]() -> std::string {
        auto saved = queue_hotkey_action(state, config, entry("b", 2));
        if (saved) return "the save succeeded in a folder it may not write";
        if (saved.error() != "Failed to write pending-actions.json: Permission denied") return saved.error();
        return "";
    });
    EXPECT_EQ(failed, "");
    EXPECT_EQ(read_file(file), before);
    // The queue file is the only thing in the folder, so the failed save left neither a temporary
    // file nor a copy set aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Queue, APoisonedLockRefusesEveryCommand) {
    // An exception that escapes from inside state.with poisons the lock. It is caught here so that
    // the test can go on to see what later calls do.
    try {
        (void)state.with([](QueueMarker&) { throw std::runtime_error("inside"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(queue_hotkey_action(state, config, entry("a", 1)).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(drain_hotkey_actions(state, config).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(ack_hotkey_action(state, config, "a").error(), "poisoned lock: another task failed inside");
    // The refusal comes before any write, so not even the ack, which otherwise creates a missing
    // file, has made one.
    EXPECT_FALSE(fs::exists(file));
}

// Through the dispatcher, in the configuration folder under XDG_CONFIG_HOME.
TEST(QueueCommands, ArgumentsAreCheckedBeforeTheFileIsTouched) {
    lorvek::testing::TempDir home;
    // Has to be set before the first command runs, because the folder is looked up from this
    // variable and not passed in.
    lorvek::testing::ScopedEnv config("XDG_CONFIG_HOME", home.path());
    fs::path file = fs::path(home.path()) / "com.tovik.lorvek" / "pending-actions.json";
    lorvek::ipc::App app{lorvek::test::records()};
    // Reads the reply as soon as dispatch returns, so it suits only commands that have answered by
    // then.
    auto call = [&](std::string_view name, std::string_view args) {
        lorvek::ipc::Reply reply;
        EXPECT_TRUE(lorvek::startup::dispatch(app, name, json::parse_strict(args).value(),
                                          [&](lorvek::ipc::Reply r) { reply = std::move(r); }));
        return reply;
    };
    const std::string good = R"({"entry":{"client_ref":"c1","action":"lorvek.marker.death","pressed_at_ms":5,"session_id":"s"}})";
    EXPECT_EQ(call("queue_hotkey_action", good).text, "1");
    auto before = read_file(file);
    // A negative time, a missing session_id and a missing entry are each refused while the
    // arguments are being read, hence the same beginning of the message.
    for (const char* bad : {R"({"entry":{"client_ref":"c2","action":"a","pressed_at_ms":-5,"session_id":"s"}})",
                            R"({"entry":{"client_ref":"c2","action":"a","pressed_at_ms":5}})", R"({})"}) {
        SCOPED_TRACE(bad);
        auto reply = call("queue_hotkey_action", bad);
        EXPECT_EQ(reply.kind, lorvek::ipc::Reply::Kind::error);
        EXPECT_TRUE(reply.text.starts_with("invalid args `entry` for command `queue_hotkey_action`: ")) << reply.text;
    }
    // No bad entry reached the queue: the file is unchanged byte for byte, and the drain below
    // shows c1 alone.
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(call("drain_hotkey_actions", "{}").text,
              R"([{"client_ref":"c1","action":"lorvek.marker.death","pressed_at_ms":5,"session_id":"s"}])");
    // The command's own argument is spelled clientRef, while the field inside an entry is
    // client_ref. The reply is the number of entries left.
    EXPECT_EQ(call("ack_hotkey_action", R"({"clientRef":"c1"})").text, "0");
    EXPECT_EQ(read_file(file), "[]");
}

}  // namespace
