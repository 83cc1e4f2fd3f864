// A file another program (ffmpeg) writes and that then takes its place at a name in a folder others
// may write to. Made so that nothing planted in that folder can redirect the output: the folder is
// opened without following a link, the file is created there exclusively under a hidden name nobody
// can guess, the writer reaches it through this process's descriptor (never by its name), and it
// moves onto its name by a rename, which replaces a link there instead of writing through it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_io.hpp"

namespace lorvek::core::io {

class PendingOutput {
public:
    // Beside `target` (whose folder must exist, with no link anywhere on its path): ".<name>.<tag>-<random>.part".
    // `permissions` are those of a file the writer would have made itself (the umask applies).
    static Result<PendingOutput> create(const std::filesystem::path& target, std::string_view tag,
                                        unsigned permissions = 0666);
    PendingOutput(PendingOutput&&) noexcept = default;
    PendingOutput& operator=(PendingOutput&&) noexcept = default;
    // Removes the file unless it was placed.
    ~PendingOutput();

    // A path that opens this very file whatever becomes of its name (/proc/<pid>/fd/<n>), for the
    // writer; it is valid while this lives.
    std::string writer_path() const;
    int fd() const { return file_.get(); }
    // The hidden name, for tests and messages.
    const std::string& temp_name() const { return temp_; }

    // Moves the file onto the target's name (both names are in the one folder opened at the start).
    // With `replace` whatever is there goes (a link included, never followed); without it EEXIST when
    // anything is there. ESTALE when the hidden name no longer holds this file (someone moved it).
    Result<void> place(bool replace);
    // Removes whatever holds the target's name (a link itself, never what it points to), for a
    // failed run that must leave no earlier output behind. ENOENT when nothing does.
    Result<void> remove_target();

private:
    PendingOutput() = default;
    UniqueFd dir_, file_;
    std::string temp_, name_;
    bool placed_ = false;
};

}  // namespace lorvek::core::io
