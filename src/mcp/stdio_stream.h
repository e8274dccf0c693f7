#pragma once

// Blocking line input and whole-buffer output on file descriptors, for the stdio transport. Both
// block the calling thread: the stdio server reads on a thread of its own (input may not come for
// hours) and writes from the worker that produced the answer (a write blocks only while the host is
// not reading). They leave the descriptors' flags alone: standard input is often shared with the
// parent process, and switching it to non-blocking mode would leak into that process.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/search_error.h"

namespace veltrin {

class LineReader {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    // `stop_fd`, when given, ends a wait for input as soon as it turns readable: the line read so far
    // is returned as the last one, as at the end of input.
    explicit LineReader(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}

    // The next line without its line feed and without one carriage return just before that line feed;
    // a last line without a line feed is returned as it is. nullopt at end of input with nothing
    // pending. A line may be longer than the buffer. Errors (SearchError::io): "stream did not contain
    // valid UTF-8" (InvalidData) when the line is not UTF-8, or the operating system's read error.
    Result<std::optional<std::string>> next_line();

private:
    // Refills the buffer; false at end of input.
    Result<bool> fill();

    // Waits until fd_ is readable or stop_fd_ is; false when stopped.
    bool wait_for_input() const;

    int fd_;
    int stop_fd_;
    std::array<char, BUFFER_SIZE> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// Writes every byte of `bytes` to `fd`, retrying after interruptions and partial writes. A write that
// accepts nothing is a failure (WriteZero), as is any operating-system error (BrokenPipe, …).
Result<void> write_all(int fd, std::string_view bytes);

namespace detail {
// The I/O error for errno `code`: the kind name ("BrokenPipe", …) and the system's message.
SearchError os_io_error(int code);
}  // namespace detail

}  // namespace veltrin
