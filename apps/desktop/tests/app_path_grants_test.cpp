// Grants of picked files: by canonical path, links resolved, nothing for paths that do not exist.
#include "app/path_grants.hpp"
#include "support/sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.hpp"

namespace fs = std::filesystem;
using lorvek::app::PathGrants;

TEST(PathGrants, ByCanonicalPath) {
    lorvek::testing::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directory(d / "sub");
    std::ofstream(d / "sub" / "pov.mp4") << "x";
    std::ofstream(d / "other.mp4") << "x";
    fs::create_symlink(d / "sub" / "pov.mp4", d / "link.mp4");

    PathGrants grants;
    EXPECT_FALSE(grants.is_path_granted(d / "sub" / "pov.mp4"));
    grants.grant_path(d / "sub" / ".." / "sub" / "pov.mp4");
    EXPECT_TRUE(grants.is_path_granted(d / "sub" / "pov.mp4"));
    EXPECT_TRUE(grants.is_path_granted(d / "link.mp4"));  // the same file
    EXPECT_FALSE(grants.is_path_granted(d / "other.mp4"));
    EXPECT_FALSE(grants.is_path_granted(d / "sub"));

    grants.grant_path(d / "later.mp4");  // not there yet: nothing is granted
    std::ofstream(d / "later.mp4") << "x";
    EXPECT_FALSE(grants.is_path_granted(d / "later.mp4"));
}

TEST(PathGrants, PickedFoldersAreRememberedAcrossRunsInAPrivateFile) {
    lorvek::testing::TempDir dir;
    const fs::path d = dir.path();
    const fs::path store = d / "state" / "picked-folders.json";
    fs::create_directories(d / "picked");
    fs::create_directories(d / "other");
    std::ofstream(d / "file.mp4") << "x";

    {
        PathGrants first_run(store);
        EXPECT_FALSE(first_run.is_picked_folder(d / "picked"));
        first_run.grant_path(d / "picked" / ".");
        first_run.grant_path(d / "file.mp4");  // a file is no folder pick
        EXPECT_TRUE(first_run.is_picked_folder(d / "picked"));
        EXPECT_FALSE(first_run.is_picked_folder(d / "other"));
        EXPECT_FALSE(first_run.is_picked_folder(d / "file.mp4"));
        EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    // A later run reads them back; an entry slipped into the file that is not canonical is ignored.
    EXPECT_FALSE(PathGrants().is_picked_folder(d / "picked"));  // without the file, nothing is remembered
    {
        std::ofstream out(store);
        out << R"({"picked_folders":[)" << lorvek::core::json::Value(fs::canonical(d / "picked").string()).dump()
            << "," << lorvek::core::json::Value((d / "other" / ".." / "other").string()).dump() << R"(,"relative"]})";
    }
    PathGrants later_run(store);
    EXPECT_TRUE(later_run.is_picked_folder(d / "picked"));
    EXPECT_FALSE(later_run.is_picked_folder(d / "other"));
    // A picked folder removed since is still the user's choice; a link put in its place is not.
    fs::remove(d / "picked");
    EXPECT_TRUE(later_run.is_picked_folder(d / "picked"));
    fs::create_directory_symlink(d / "other", d / "picked");
    EXPECT_FALSE(later_run.is_picked_folder(d / "picked"));
}

TEST(PathGrants, SaveTargetsAndCreatedOutputsNeedNotExist) {
    lorvek::testing::TempDir dir;
    const fs::path d = dir.path();
    PathGrants grants;
    grants.grant_save_target(d / "." / "chosen.mp4");
    EXPECT_TRUE(grants.is_save_target(d / "chosen.mp4"));
    EXPECT_FALSE(grants.is_save_target(d / "other.mp4"));
    EXPECT_FALSE(grants.is_created_output(d / "chosen.mp4"));
    grants.note_created_output(d / "made.mp4");
    EXPECT_TRUE(grants.is_created_output(d / "made.mp4"));
    grants.grant_save_target(d / "missing-folder" / "x.mp4");  // its folder does not resolve: nothing
    EXPECT_FALSE(grants.is_save_target(d / "missing-folder" / "x.mp4"));
}
