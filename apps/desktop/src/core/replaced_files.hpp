// Files replaced while somebody reads them. Finishing a capture renames a rewritten copy over it; a
// player (or any reader that goes back to the file for every piece) that began on the old file and
// asks for more after the rename would get the new file's bytes at the old file's offsets. So the
// old file stays open here for a while, and a read that goes on past the start is given it: every
// reader sees one whole file, the old one to its end or the new one from its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/file_io.hpp"

namespace lorvek::core::replaced_files {

// How long an old file stays readable after its last read, and how many are kept at most.
inline constexpr std::chrono::minutes kKeptFor{10};
inline constexpr std::size_t kKeptAtMost = 32;

// Opens `path` (canonical: no link on its way is followed, ELOOP) for a read at `offset`, with
// `options` (their access is read). A read from the start
// is a new reader: it gets the file now at that name, and an old one kept for the name is let go.
// A read past the start gets the kept old file when its readers began on it, else the file now at
// that name.
io::Result<UniqueFd> open_for_read(const std::filesystem::path& path, std::uint64_t offset, io::OpenOptions options = {});

// Called right after a rename put a new file at `path`; `old` holds what was there. The old file is
// kept only when a reader opened it through open_for_read within kKeptFor.
void replaced(const std::filesystem::path& path, UniqueFd old);

}  // namespace lorvek::core::replaced_files
