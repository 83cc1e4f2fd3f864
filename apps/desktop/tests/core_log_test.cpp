/*
 * Runs the file log against temporary directories and judges it by what lands on disk. Each test
 * calls init_file first and only then asks target for a named logger; flush makes the lines
 * readable at once, except in the test that waits for them to arrive unaided. Size limits, levels,
 * line layout and access rights are all checked on the real files.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/sessions.hpp"

namespace fs = std::filesystem;
namespace lg = lorvek::core::log;

// Gives an empty string when the file cannot be opened, so a caller may poll for a file that is
// not there yet.
static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Log, RotatesAtTheLimitAndKeepsEveryFile) {
    lorvek::testing::TempDir dir;
    const fs::path logs = fs::path(dir.path()) / "logs";
    // The logs directory does not exist yet, so init_file has to create it.
    ASSERT_TRUE(lg::init_file(logs, 2000));
    auto log = lg::target("lorvek_lib::test::rotation");
    // The forty x's pad each line so that 200 of them overflow many files of 2000 bytes.
    for (int i = 0; i < 200; ++i) log->info("line {} {}", i, std::string(40, 'x'));
    log->debug("not written at level info");
    lg::flush();

    std::uintmax_t total = 0;
    int files = 0;
    // Directory order is unspecified, so the text of all files is joined and searched line by
    // line, with no check on sequence.
    std::string all;
    for (const auto& e : fs::directory_iterator(logs)) {
        ++files;
        EXPECT_LE(e.file_size(), 2000u) << e.path();
        total += e.file_size();
        all += read_all(e.path());
        EXPECT_EQ(e.path().extension(), ".log");
        // Private, the rotated files as much as the current one.
        EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << e.path();
    }
    EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_GE(files, 5);  // ~80 bytes a line, 200 lines, 2000 bytes a file: nothing was dropped
    for (int i : {0, 100, 199}) EXPECT_NE(all.find(fmt::format("line {} ", i)), std::string::npos) << i;
    EXPECT_NE(all.find("[lorvek_lib::test::rotation] [info]"), std::string::npos);
    EXPECT_EQ(all.find("not written"), std::string::npos);
    EXPECT_GT(total, 200u * 60u);
}

TEST(Log, TargetsShareOutputs) {
    lorvek::testing::TempDir dir;
    ASSERT_TRUE(lg::init_file(dir.path()));
    lg::target("a::one")->warn("from one");
    lg::target("b::two")->error("from two");
    // Asking again for a name must give an equal handle, not a second logger.
    EXPECT_EQ(lg::target("a::one"), lg::target("a::one"));
    lg::flush();
    const auto text = read_all(fs::path(dir.path()) / lg::kFileName);
    EXPECT_NE(text.find("[a::one] [warning] from one"), std::string::npos) << text;
    EXPECT_NE(text.find("[b::two] [error] from two"), std::string::npos) << text;
}

TEST(Log, LinesBelowAWarningReachTheFileWithoutOne) {
    lorvek::testing::TempDir dir;
    ASSERT_TRUE(lg::init_file(dir.path()));
    lg::target("c::three")->info("an info line nobody flushes");
    const auto path = fs::path(dir.path()) / lg::kFileName;
    std::string text;
    // Polls up to 200 times at 50 ms, about 10 seconds, and stops as soon as the line shows up.
    // Calling flush here would defeat the test.
    for (int i = 0; i < 200 && text.find("an info line nobody flushes") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = read_all(path);
    }
    EXPECT_NE(text.find("[c::three] [info] an info line nobody flushes"), std::string::npos) << text;
}

TEST(Log, AnOlderFileReadableByAllIsMadePrivate) {
    lorvek::testing::TempDir dir;
    const fs::path file = fs::path(dir.path()) / lg::kFileName;
    // The temporary stream closes at the end of this statement, so the old line is on disk before
    // init_file opens the file.
    std::ofstream(file) << "an older line\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(lg::init_file(dir.path()));
    lg::target("a::one")->warn("after");
    lg::flush();
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The old content must survive: the log appends and does not truncate.
    EXPECT_NE(read_all(file).find("an older line"), std::string::npos);
}
