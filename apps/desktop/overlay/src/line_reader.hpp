// Reads frame lines from standard input with the 1 MiB cap, parses them and hands frames on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

#include "mailbox.hpp"

namespace lorvek::overlay {

inline constexpr std::size_t kMaxLineBytes = 1048576;

// Splits a byte stream into lines of at most kMaxLineBytes (the line feed included).
class LineReader {
public:
    // `read` fills up to n bytes and returns how many, 0 at the end, or -1 with errno set.
    using ReadFn = std::function<ssize_t(char*, std::size_t)>;
    explicit LineReader(ReadFn read) : read_(std::move(read)) {}

    enum class Status { Line, TooLong, End, Error };
    struct Result {
        Status status;
        std::string line;   // Line: the bytes, line feed included when there was one
        std::string error;  // Error: the system's text
    };
    Result next();

private:
    bool fill();  // false at the end or on error (error_ set)
    ReadFn read_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
    std::string error_;
};

// What the reader thread tells the window's thread.
enum class Wake : char { Frame = 0, End = 1 };

// The reader thread's body: every frame goes to `mailbox`, then `wake(Frame)`; at the end of input
// (or a read error, reported once) `wake(End)`. `report` receives each diagnostic line's text.
void read_frames(LineReader& reader, FrameMailbox& mailbox, const std::function<void(Wake)>& wake,
                 const std::function<void(const std::string&)>& report);

}  // namespace lorvek::overlay
