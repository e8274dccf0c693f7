/*
 * Cuts a byte stream into text lines and writes whole buffers, on blocking or non-blocking
 * descriptors. next_line takes lines out of the buffer and calls fill only once begin_ has caught
 * up with end_; fill first waits in wait_for_input if there is a stop descriptor, then reads once
 * into the buffer. Bytes after a line feed stay buffered for the next call, so one LineReader has
 * to serve a descriptor throughout. Interrupted or not-ready calls are retried, and other errno
 * values become a SearchError through os_io_error.
 */
#include "mcp/stdio_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/utf8.h"

namespace veltrin {
namespace {

const char* kind_name(int code) {
    switch (code) {
        case EPIPE:
            return "BrokenPipe";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EINTR:
            return "Interrupted";
        case EAGAIN:
            return "WouldBlock";
        case EINVAL:
            return "InvalidInput";
        case ENOSPC:
            return "StorageFull";
        case EISDIR:
            return "IsADirectory";
        case ECONNRESET:
            return "ConnectionReset";
        case EFBIG:
            return "FileTooLarge";
        default:
            return "Uncategorized";
    }
}

// A descriptor someone else switched to non-blocking mode: wait until it is ready instead of failing.
void wait_ready(int fd, short events) {
    // No timeout, and the reported events are not looked at: a hang-up or error also ends the
    // wait, and the caller's repeated read or write then reports it.
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace detail {
SearchError os_io_error(int code) {
    char buf[256];
    // GNU strerror_r: returns the message, which may or may not live in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return SearchError::io(kind_name(code), text, code);
}
}  // namespace detail

bool LineReader::wait_for_input() const {
    // The stop descriptor is judged by any returned event, and it wins when input is ready at the
    // same moment.
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    for (;;) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        // An error of poll itself is left to the read that follows.
        return ready <= 0 || fds[1].revents == 0;
    }
}

Result<bool> LineReader::fill() {
    for (;;) {
        if (stop_fd_ >= 0 && !wait_for_input()) return false;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            // Overwriting from the start loses nothing, because next_line refills only when every
            // buffered byte has been taken.
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(fd_, POLLIN);
            continue;
        }
        return tl::unexpected(detail::os_io_error(errno));
    }
}

Result<std::optional<std::string>> LineReader::next_line() {
    std::string line;
    bool ended = false;  // a line feed was seen
    bool any = false;    // at least one byte belongs to this line
    while (!ended) {
        if (begin_ == end_) {
            // End of input is remembered, so later calls return nullopt without reading again.
            if (eof_) break;
            auto more = fill();
            if (!more) return tl::unexpected(std::move(more.error()));
            if (!*more) {
                eof_ = true;
                break;
            }
        }
        const char* start = buffer_.data() + begin_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        // The line feed is taken along: with "ab\ncd" buffered, take is 3 and "cd" waits for the
        // next call.
        const std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : end_ - begin_;
        line.append(start, take);
        begin_ += take;
        any = true;
        ended = nl != nullptr;
    }
    // An empty line still holds its line feed here, so it comes back as an empty string and not as
    // the end.
    if (!any) return std::optional<std::string>{};
    // Checked on the whole line, since a multi-byte character may be split between two fills.
    if (!utf8::is_valid(line)) {
        return tl::unexpected(SearchError::io("InvalidData", "stream did not contain valid UTF-8"));
    }
    if (ended) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return std::optional<std::string>{std::move(line)};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // May accept only a part: if 4 of 10 bytes go out, the next round offers the remaining 6.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return tl::unexpected(SearchError::io("WriteZero", "failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(fd, POLLOUT);
            continue;
        }
        return tl::unexpected(detail::os_io_error(errno));
    }
    return {};
}

}  // namespace veltrin
