// scripts/check-includes.sh over a copy of the real back end: the copy as it stands passes, and one
// planted line that the rooms table forbids, in either spelling, fails it with that file and line.
#include "core/child_process.hpp"
#include "support/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace lorvek;

namespace {

// Four steps up from the fixtures folder must land on the repository root, since the paths below
// start with apps/, docs/ and scripts/.
const fs::path kRepo = fs::path(LORVEK_FIXTURES_DIR) / "../../../..";

// A private copy of the sources and the map, which tests may damage freely. The temporary folder
// is declared first because the two paths after it are built from its path during construction.
struct Tree {
    lorvek::testing::TempDir dir;
    fs::path src = fs::path(dir.path()) / "src";
    fs::path map = fs::path(dir.path()) / "architecture.md";

    // The rooms table, rooms.txt, lies inside src and so is copied along with it; a test can edit
    // the table without touching the real one.
    Tree() {
        fs::copy(kRepo / "apps/desktop/src", src, fs::copy_options::recursive);
        fs::copy_file(kRepo / "docs/architecture.md", map);
    }

    // Adds a line at the end of a file (made if missing) until the next plant; returns its line number.
    int plant(const std::string& rel, const std::string& line) {
        // At most one planted line exists at a time, which is what lets a test expect exactly one
        // fault.
        undo();
        planted = src / rel;
        fs::create_directories(planted.parent_path());
        {
            std::ifstream in(planted);
            // A missing file cannot be opened, so the text read is empty; undo() takes empty text
            // to mean that the file was made here.
            was.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::ofstream(planted, std::ios::trunc) << was << "\n" << line << "\n";
        return static_cast<int>(std::count(was.begin(), was.end(), '\n')) + 2;
    }

    // Puts back the saved text, or removes a file that plant() made. Folders made for it stay. A
    // second call does nothing, because the path is cleared at the end.
    void undo() {
        if (planted.empty()) return;
        if (was.empty()) fs::remove(planted);
        else std::ofstream(planted, std::ios::trunc) << was;
        planted.clear();
    }

    // Empty while nothing is planted.
    fs::path planted;
    std::string was;

    // Runs the real script against the copy. A script that cannot be started throws, so it is not
    // mistaken for a script that found faults; its exit status and text are left to the caller.
    core::Output check() const {
        auto out = core::Command("/bin/bash")
                       .arg((kRepo / "scripts/check-includes.sh").string())
                       .args({"--src", src.string(), "--map", map.string()})
                       .std_in(core::Stdio::null)
                       .std_out(core::Stdio::pipe)
                       .std_err(core::Stdio::pipe)
                       .output(std::chrono::minutes(2));
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
};

// The baseline for the tests below: they expect a failure from one change alone, which holds only
// if the unchanged copy passes.
TEST(CheckIncludes, TheTreeAsItStandsPasses) {
    Tree tree;
    auto out = tree.check();
    EXPECT_TRUE(out.status.success()) << out.stdout_text << out.stderr_text;
}

TEST(CheckIncludes, RefusesWhatTheMapForbidsInEitherSpelling) {
    struct Case {
        const char* file;
        const char* line;
        const char* says;
    };
    // Each row plants one line and names a part of the expected message. Quotes, angle brackets, a
    // path relative to the including file and spaces around the # must all be recognised.
    const Case cases[] = {
        {"shell/gtk_host.cpp", "#include \"commands/record/state.hpp\"", "shell/ may not include commands/record/"},
        {"shell/gtk_host.cpp", "#include <commands/record/state.hpp>", "shell/ may not include commands/record/"},
        {"ipc/app.hpp", "#include <platform/known_folders.hpp>", "ipc/ may not include platform/"},
        {"serve/local_files.cpp", "#include \"ipc/app.hpp\"", "serve/ may not include ipc/"},
        {"update/feed.cpp", "  #  include <serve/local_files.hpp>", "update/ may not include serve/"},
        {"commands/media/export.cpp", "#include \"commands/audio/audio_source_id.hpp\"",
         "commands/media/ may not include commands/audio/"},
        // Beside the including file first, as the compiler looks.
        {"commands/media/export.cpp", "#include \"../audio/audio_source_id.hpp\"",
         "commands/media/ may not include commands/audio/"},
        {"commands/capture/capture_args.cpp", "#include \"platform/linux/x11_errors.hpp\"",
         "commands/capture/ may not include platform/linux/"},
        {"shell/schemes.cpp", "#include <app/settings.hpp>", "shell/ may include only clock, context, shell_host of app/"},
        {"extra/stray.cpp", "#include \"core/json.hpp\"", "extra/stray.cpp: lies in no room"},
    };
    // One copy serves all rows, since plant() first takes back the row before.
    Tree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.line);
        int number = tree.plant(c.file, c.line);
        auto out = tree.check();
        EXPECT_EQ(out.status.code, 1) << out.stdout_text << out.stderr_text;
        EXPECT_NE(out.stdout_text.find(c.says), std::string::npos) << out.stdout_text;
        // A file outside every room is a fault of the file itself, so no line number is looked for
        // in its message.
        if (std::string(c.file) != "extra/stray.cpp") {
            std::string where = (tree.src / c.file).string() + ":" + std::to_string(number) + ":";
            EXPECT_NE(out.stdout_text.find(where), std::string::npos) << out.stdout_text;
        }
        // Exactly one fault also shows that the previous row's line is gone.
        EXPECT_NE(out.stdout_text.find("check-includes: 1 fault(s)"), std::string::npos) << out.stdout_text;
    }
}

TEST(CheckIncludes, FailsWhenTheMapAndTheTableDiffer) {
    struct Case {
        const char* name;
        // The Tree is const, yet its files on disk can still be changed through its paths.
        void (*change)(const Tree&);
        const char* says;
    };
    const Case cases[] = {
        {"the map's block edited",
         [](const Tree& t) {
             std::ifstream in(t.map);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             auto at = text.find("serve/            -> core/\n");
             // A failed ASSERT leaves only this lambda; the loop below still goes on to run the
             // check.
             ASSERT_NE(at, std::string::npos);
             // A length of 0 inserts rather than replaces, so the map then has a second line for
             // serve/ above the original one.
             text.replace(at, 0, "serve/            -> core/, ipc/\n");
             std::ofstream(t.map, std::ios::trunc) << text;
         },
         "differs from"},
        {"the table names a header the tree lacks",
         [](const Tree& t) { fs::remove(t.src / "update/page_ops.hpp"); },
         "shell/ may include update/page_ops, which"},
        {"the table's arrows loop",
         [](const Tree& t) { std::ofstream(t.src / "rooms.txt", std::ios::app) << "core/ -> ipc/\n"; },
         "the arrows loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, because these changes are made behind plant()'s back and
        // undo() would not restore them.
        Tree tree;
        c.change(tree);
        auto out = tree.check();
        EXPECT_EQ(out.status.code, 1) << out.stdout_text << out.stderr_text;
        EXPECT_NE(out.stdout_text.find(c.says), std::string::npos) << out.stdout_text;
    }
}

}  // namespace
