// Grants of picked files: by canonical path, links resolved, nothing for paths that do not exist.
#include "app/path_grants.hpp"
#include "support/sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using lorvek::app::grant_path;
using lorvek::app::is_path_granted;

TEST(PathGrants, ByCanonicalPath) {
    lorvek::testing::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directory(d / "sub");
    std::ofstream(d / "sub" / "pov.mp4") << "x";
    std::ofstream(d / "other.mp4") << "x";
    fs::create_symlink(d / "sub" / "pov.mp4", d / "link.mp4");

    EXPECT_FALSE(is_path_granted(d / "sub" / "pov.mp4"));
    grant_path(d / "sub" / ".." / "sub" / "pov.mp4");
    EXPECT_TRUE(is_path_granted(d / "sub" / "pov.mp4"));
    EXPECT_TRUE(is_path_granted(d / "link.mp4"));  // the same file
    EXPECT_FALSE(is_path_granted(d / "other.mp4"));
    EXPECT_FALSE(is_path_granted(d / "sub"));

    grant_path(d / "later.mp4");  // not there yet: nothing is granted
    std::ofstream(d / "later.mp4") << "x";
    EXPECT_FALSE(is_path_granted(d / "later.mp4"));
}
