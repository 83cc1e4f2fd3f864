/*
 * Runs the token commands against a store whose file, key and environment belong to a single test.
 * Storing changes the tokens in memory and then writes them to tokens.json in a protected form,
 * and load_token_store reads them back. Calling start() again builds a new App from what is on
 * disk, which stands for the next run of the program and separates what was saved from what was
 * only held in memory. Except in the last test, no session bus can be reached.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "app/token_store.hpp"
#include "startup/table.hpp"
#include "core/child_process.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "ipc/dispatcher.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
namespace fs = std::filesystem;
using ipc::Reply;

namespace {

constexpr const char* kSecret = "tok-3f9a1c-SECRET";
constexpr const char* kRefresh = "ref-77b2-SECRET";

// The struct starts zeroed, so a failed stat gives 0, which matches none of the expected modes.
// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
// 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Private folders, no keyring (no session bus), and the store made as start-up makes it.
class TokenStoreTest : public ::testing::Test {
protected:
    // The folder and the variables come before the App because the constructor body calls start(),
    // which already looks for the file and the bus.
    lorvek::testing::TempDir dir;
    lorvek::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.path() + "/config"};
    lorvek::testing::ScopedEnv data{"XDG_DATA_HOME", dir.path() + "/data"};
    lorvek::testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    // Unset as well because D-Bus clients may look for a bus socket in this folder when no address
    // is given.
    lorvek::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
    std::unique_ptr<ipc::App> app;

    TokenStoreTest() { start(); }
    // The new store is loaded while the old App still exists, so it sees only what the commands
    // have already written.
    void start() {
        auto records = lorvek::test::records();
        records.tokens = app::load_token_store();
        app = std::make_unique<ipc::App>(std::move(records));
    }
    fs::path file() const { return fs::path(dir.path()) / "config" / "lorvek" / "tokens.json"; }
    Reply call(std::string_view name, const std::string& args = "{}") {
        std::optional<Reply> reply;
        EXPECT_TRUE(lorvek::startup::dispatch(*app, name, core::json::parse_strict(args).value(), [&](Reply r) { reply = r; }));
        return reply.value_or(Reply::error("no reply"));
    }
};

}  // namespace

TEST_F(TokenStoreTest, RoundTripIsProtectedAndPrivate) {
    EXPECT_EQ(call("get_stored_tokens").text, R"({"token":null,"refresh_token":null})");
    EXPECT_EQ(call("get_stored_token").text, "null");
    // The argument is called refreshToken, but the replies and the plain file use refresh_token.
    // Doubled braces are fmt's way of writing a single one.
    ASSERT_EQ(call("store_tokens", fmt::format(R"({{"token":"{}","refreshToken":"{}"}})", kSecret, kRefresh)).text, "null");

    const auto bytes = core::files::read_all(file()).value();
    EXPECT_FALSE(core::json::parse_strict(bytes)) << "the file must not be readable as JSON";
    EXPECT_EQ(bytes.find(kSecret), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    // Whatever the store puts in the data folder, such as its key file, must be readable by the
    // owner alone.
    for (const auto& e : fs::recursive_directory_iterator(fs::path(dir.path()) / "data"))
        if (e.is_regular_file()) {
            EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        }

    start();  // a new run reads what the last one stored
    EXPECT_EQ(call("get_stored_tokens").text, fmt::format(R"({{"token":"{}","refresh_token":"{}"}})", kSecret, kRefresh));
    // A null or absent refresh token keeps the earlier one, in memory and in the file.
    ASSERT_EQ(call("store_tokens", R"({"token":"second","refreshToken":null})").text, "null");
    // An empty token is a value of its own and not the same as null, so it replaces "second" and
    // is read back as "".
    ASSERT_EQ(call("store_token", R"({"token":""})").text, "null");
    EXPECT_EQ(call("get_stored_token").text, R"("")");
    start();
    // The refresh token still comes from the first store_tokens call, having survived a null, a
    // call without one and a restart.
    EXPECT_EQ(call("get_stored_tokens").text, fmt::format(R"({{"token":"","refresh_token":"{}"}})", kRefresh));

    ASSERT_EQ(call("clear_token").text, "null");
    // Clearing removes the file but leaves its folder in place.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(file().parent_path()));
    EXPECT_EQ(call("clear_token").text, "null") << "no file is not an error";
    EXPECT_EQ(call("get_stored_tokens").text, R"({"token":null,"refresh_token":null})");
}

TEST_F(TokenStoreTest, PlainJsonIsReadAndRewrittenProtected) {
    fs::create_directories(file().parent_path());
    // Leading white space and an unknown key do not stop a plain file from being read.
    std::ofstream(file()) << " \n{\n  \"token\": \"plain\",\n  \"refresh_token\": null,\n  \"other\": [1]\n}";
    start();
    EXPECT_EQ(call("get_stored_tokens").text, R"({"token":"plain","refresh_token":null})");
    ASSERT_EQ(call("store_tokens", R"({"token":"plain2"})").text, "null");
    EXPECT_FALSE(core::json::parse_strict(core::files::read_all(file()).value()));
    start();
    EXPECT_EQ(call("get_stored_tokens").text, R"({"token":"plain2","refresh_token":null})");
    // A readable file was replaced, not kept aside.
    for (const auto& e : fs::directory_iterator(file().parent_path())) EXPECT_EQ(e.path(), file());
}

TEST_F(TokenStoreTest, TamperedOrInvalidFilesGiveAnEmptyStoreAndAreKeptAside) {
    ASSERT_EQ(call("store_token", fmt::format(R"({{"token":"{}"}})", kSecret)).text, "null");
    auto bytes = core::files::read_all(file()).value();
    // Flips one bit near the end. The whole file must then be rejected, not read as slightly
    // different tokens.
    bytes[bytes.size() - 3] ^= 0x01;
    const std::string invalid[] = {bytes, R"({"token":"a","refresh_token":5})", R"({"token":"a","token":"b"})", "LVK1short"};
    for (const auto& content : invalid) {
        // Removes the file set aside in the round before, so that the count below can be exactly
        // one.
        for (const auto& e : fs::directory_iterator(file().parent_path())) fs::remove(e.path());
        std::ofstream(file(), std::ios::binary) << content;
        start();
        EXPECT_EQ(call("get_stored_tokens").text, R"({"token":null,"refresh_token":null})");
        // Loading alone gives an empty store; it is this save that must find the unreadable file
        // still there and keep it under another name.
        ASSERT_EQ(call("store_token", R"({"token":"new"})").text, "null");
        int kept = 0;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("tokens.json.unreadable-")) {
                ++kept;
                EXPECT_EQ(core::files::read_all(e.path()).value(), content);
            }
        EXPECT_EQ(kept, 1);
    }
}

TEST_F(TokenStoreTest, NoTokenEverReachesTheLog) {
    lorvek::testing::TempDir logs;
    ASSERT_TRUE(core::log::init_file(logs.path()));
    // This line proves that the log is really written and read back. Without it, the search for
    // secrets would also pass on an empty log.
    core::log::target("lorvek_lib::test")->info("log file opened");
    ASSERT_EQ(call("store_tokens", fmt::format(R"({{"token":"{}","refreshToken":"{}"}})", kSecret, kRefresh)).text, "null");
    // Make the next start find a broken file, and failing calls whose texts could carry values.
    std::ofstream(file(), std::ios::binary) << fmt::format(R"({{"token":"{}","refresh_token":{{"x":"{}"}}}})", kSecret, kRefresh);
    // The file is valid JSON with an object where the refresh token belongs, so a message that
    // quoted the offending value would show the secret.
    start();
    // Saving over the broken file produces the "kept as" message that is looked for below.
    ASSERT_EQ(call("store_tokens", fmt::format(R"({{"token":"{}","refreshToken":"{}"}})", kSecret, kRefresh)).text, "null");
    EXPECT_EQ(call("get_stored_tokens").text, fmt::format(R"({{"token":"{}","refresh_token":"{}"}})", kSecret, kRefresh));
    EXPECT_EQ(call("store_tokens", fmt::format(R"({{"token":5,"refreshToken":"{}"}})", kRefresh)).kind, Reply::Kind::error);
    ASSERT_EQ(call("clear_token").text, "null");
    // Buffered messages must reach the file before it is read.
    core::log::flush();
    std::string all;
    for (const auto& e : fs::directory_iterator(logs.path())) all += core::files::read_all(e.path()).value();
    EXPECT_NE(all.find("log file opened"), std::string::npos);
    EXPECT_NE(all.find("kept as"), std::string::npos) << all;
    // Both test tokens contain this word, so one search covers them.
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

TEST_F(TokenStoreTest, FailuresKeepTheNewValuesInMemory) {
    fs::create_directories(file());  // a folder where the file belongs
    auto r = call("store_token", R"({"token":"kept"})");
    EXPECT_TRUE(r.text.starts_with("write failed: ")) << r.text;
    // Memory is changed before the write, so the token can be used in this run although saving it
    // failed.
    EXPECT_EQ(call("get_stored_token").text, R"("kept")");
    // A deletion that fails is passed over: the memory is cleared, what holds the name stays.
    EXPECT_EQ(call("clear_token").text, "null");
    EXPECT_EQ(call("get_stored_tokens").text, R"({"token":null,"refresh_token":null})");
    EXPECT_TRUE(fs::is_directory(file()));

    // Now the folder itself cannot be made, which fails one step earlier and with its own text.
    fs::remove_all(file().parent_path());
    std::ofstream(file().parent_path()) << "a file where the folder belongs";
    auto no_dir = call("store_token", R"({"token":"x"})");
    EXPECT_TRUE(no_dir.text.starts_with("mkdir failed: ")) << no_dir.text;

    // Throwing inside with() poisons the store. Unlike get_settings, which falls back to defaults,
    // the commands that read tokens then report the error too.
    EXPECT_THROW((void)app->state<app::TokenStore>().with([](app::StoredTokens&) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    for (auto name : {"get_stored_token", "get_stored_tokens", "clear_token"})
        EXPECT_EQ(call(name).text, "poisoned lock: another task failed inside") << name;
    EXPECT_EQ(call("store_token", R"({"token":"x"})").text, "poisoned lock: another task failed inside");
}

TEST_F(TokenStoreTest, ASessionBusWithoutKeyringFallsBackWithoutWaiting) {
    // A private session bus on which no Secret Service is running or can be started.
    auto bus_daemon = core::Command("dbus-daemon")
                          .args({"--session", "--nofork", "--print-address=1"})
                          .std_out(core::Stdio::pipe)
                          .std_err(core::Stdio::null)
                          .spawn();
    ASSERT_TRUE(bus_daemon) << bus_daemon.error();
    std::string address;
    char c;
    // Reads byte by byte up to the newline, because the daemon keeps its output open and waiting
    // for the end of the stream would block. End of output, an error or 4096 bytes also stop the
    // loop.
    for (int i = 0; i < 4096 && ::read(bus_daemon->stdout_pipe().get(), &c, 1) == 1 && c != '\n'; ++i) address += c;
    ASSERT_TRUE(address.starts_with("unix:")) << address;
    // Replaces the fixture's unset address until the test ends, so both the store and the restart
    // below meet this bus.
    lorvek::testing::ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", address};

    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(call("store_token", R"({"token":"via-bus"})").text, "null");
    start();
    EXPECT_EQ(call("get_stored_token").text, R"("via-bus")");
    // The limit spans a save and a load, so neither may sit waiting for a service that never
    // answers.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    // The key file shows that protection fell back to a key on disk.
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "data" / "com.tovik.lorvek" / "data-protection.key"));
    bus_daemon->kill(SIGTERM);
    // Collects the ended daemon so that no zombie process stays behind.
    bus_daemon->wait();
}
