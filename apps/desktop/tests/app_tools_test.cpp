/*
 * Checks how a tool's name becomes a program to run, how commands are built around it, and how
 * per-user folders follow HOME and the XDG variables. A copy beside the test executable wins over
 * PATH, and PATH is searched through absolute folders only. The tests change state of the whole
 * process (environment variables, the current folder, files beside the executable), so those
 * changes are scoped or undone before later checks depend on them.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/tools.hpp"
#include "platform/known_folders.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"

namespace fs = std::filesystem;
namespace tools = lorvek::app::tools;
namespace pf = lorvek::platform;

namespace {

using EnvVar = lorvek::testing::ScopedEnv;

// The temporary stream closes at the end of its statement, so the script is complete before it
// gets its mode. The execute bit matters: the PATH search passes over files without it.
void make_exe(const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(Tools, BesideTheExecutableWinsOverPath) {
    const auto dir = tools::exe_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::exists(*dir / "app_tools_test"));
    // The process id keeps two runs that share the executable's folder from removing each other's
    // file.
    const std::string name = fmt::format("lorvek-tool-{}", getpid());
    lorvek::testing::TempDir path_dir;
    make_exe(fs::path(path_dir.path()) / name);
    EnvVar path("PATH", path_dir.path() + ":/usr/bin:/bin");

    EXPECT_EQ(tools::resolve_tool_path(name), fs::path(name));  // bare: found at spawn time
    EXPECT_TRUE(tools::ffmpeg_available(name));
    EXPECT_EQ(tools::find_exe_on_path(name), fs::path(path_dir.path()) / name);

    make_exe(*dir / name);
    EXPECT_EQ(tools::resolve_tool_path(name), *dir / name);
    EXPECT_TRUE(tools::ffmpeg_available(name));
    // The file has to go first: create_directory throws when the name is taken by something other
    // than a directory.
    fs::remove(*dir / name);

    // A folder of that name beside the executable is not the tool.
    fs::create_directory(*dir / name);
    EXPECT_FALSE(tools::find_exe_in_dir(name, dir));
    EXPECT_EQ(tools::resolve_tool_path(name), fs::path(name));
    fs::remove(*dir / name);
    EXPECT_FALSE(tools::find_exe_in_dir(name, std::nullopt));
}

TEST(Tools, PathSearchTakesAbsoluteFoldersOnly) {
    lorvek::testing::TempDir a, b;
    const std::string name = "lorvek-path-tool";
    make_exe(fs::path(b.path()) / name);
    {
        // The tool is only in the second absolute folder, so the search must get past a relative
        // entry, an empty one and a folder without the tool.
        EnvVar path("PATH", "relative/dir::" + a.path() + ":" + b.path() + ":");
        EXPECT_EQ(tools::find_exe_on_path(name), fs::path(b.path()) / name);
    }
    {
        const auto cwd = fs::current_path();
        // The current folder now holds the tool, so an empty entry or "." would find it if either
        // were honoured.
        fs::current_path(b.path());
        EnvVar path("PATH", std::string(":.:") + a.path());
        EXPECT_FALSE(tools::find_exe_on_path(name));  // never the current folder
        // Restored before the temporary folder goes away; the check above is an EXPECT, so this
        // line is reached even when it fails.
        fs::current_path(cwd);
    }
    {
        EnvVar path("PATH", std::nullopt);
        EXPECT_FALSE(tools::find_exe_on_path(name));
        EXPECT_FALSE(tools::ffmpeg_available(name));
    }
    // A non-executable file does not count.
    std::ofstream(fs::path(a.path()) / "plain") << "x";
    EnvVar path("PATH", a.path());
    EXPECT_FALSE(tools::find_exe_on_path("plain"));
}

TEST(Tools, HiddenCommandsCarryTheirPriority) {
    EXPECT_TRUE(tools::hidden_command("x", true).is_below_normal());
    EXPECT_FALSE(tools::hidden_command("x", false).is_below_normal());
    auto ff = tools::ffmpeg_command();
    EXPECT_TRUE(ff.is_below_normal());
    EXPECT_EQ(ff.program(), tools::resolve_tool_path("ffmpeg"));
    auto version = tools::ffmpeg_command().arg("-version").output(std::chrono::seconds(20));
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(version->status.success());
    EXPECT_TRUE(version->stdout_text.starts_with("ffmpeg version"));
}

TEST(KnownFolders, XdgFormsAndFallbacks) {
    lorvek::testing::TempDir home;
    EnvVar h("HOME", home.path());
    {
        EnvVar c("XDG_CONFIG_HOME", std::nullopt), s("XDG_STATE_HOME", std::nullopt), d("XDG_DATA_HOME", std::nullopt);
        const fs::path hp = home.path();
        EXPECT_EQ(pf::roaming_app_data(), hp / ".config");
        EXPECT_EQ(pf::app_config_dir(), hp / ".config/com.tovik.lorvek");
        EXPECT_EQ(pf::log_dir(), hp / ".local/state/com.tovik.lorvek/logs");
        EXPECT_EQ(pf::web_data_dir(), hp / ".local/share/com.tovik.lorvek");
        EXPECT_EQ(pf::videos_dir(), hp / "Videos");
    }
    {
        // Relative XDG values are invalid and ignored.
        EnvVar c("XDG_CONFIG_HOME", "rel/config"), s("XDG_STATE_HOME", "/st");
        EXPECT_EQ(pf::roaming_app_data(), fs::path(home.path()) / ".config");
        EXPECT_EQ(pf::log_dir(), fs::path("/st/com.tovik.lorvek/logs"));
    }
    lorvek::testing::TempDir config;
    EnvVar c("XDG_CONFIG_HOME", config.path());
    std::ofstream(fs::path(config.path()) / "user-dirs.dirs")
        << "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    EXPECT_EQ(pf::videos_dir(), fs::path(home.path()) / "Filme");
    // Opening truncates, so this list replaces the first one, and the next call must read the file
    // afresh.
    std::ofstream(fs::path(config.path()) / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"/srv/videos\"\n";
    EXPECT_EQ(pf::videos_dir(), fs::path("/srv/videos"));
}
