// inflight-load: N MCP `tools/call` requests to POST /http, all at once, each on a connection of its own.
//
//   inflight-load PORT N KEY [DEADLINE_S=60]
//
// Opens N connections to 127.0.0.1:PORT as fast as it can (a burst), writes one request on each as soon
// as it is connected, reads each answer to its end and closes. Prints one line:
//   n=N ok=K failed=F wall_ms=W p50_ms=… p99_ms=… max_ms=…
// where wall_ms runs from the first connect to the last answer and the latencies from each connection's
// connect to its answer. A call counts as ok when its status is 200 and its JSON-RPC answer has a result.
// Loopback only; gives up at the deadline and counts what has not ended as failed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// State of one connection, from connect to close. fd is -1 both before it opens and after it ends,
// so it also tells whether the call is live. epoll events carry the call's index in the vector, so
// the order must not change while calls are open.
struct Call {
    int fd = -1;
    std::string request;
    std::size_t sent = 0;
    std::string answer;
    Clock::time_point started;
    double ms = -1;  // < 0 until it ends
    bool ok = false;
};

// Every call needs a descriptor at the same time, so the soft limit is lifted to the hard one,
// which needs no privilege. If that fails, the program goes on with the old limit.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Whether `answer` holds a whole response: the head, then Content-Length bytes of body.
bool complete(const std::string& answer) {
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto at = answer.find("content-length:");
    const auto at_upper = answer.find("Content-Length:");
    // npos is the largest value, so the minimum picks whichever spelling was found. A match behind
    // the end of the head belongs to the body and does not count. Without a length, as in a
    // chunked answer, the call ends only when the stream does.
    const auto field = std::min(at, at_upper);
    if (field == std::string::npos || field > head_end) return false;
    // The field name with its colon is 15 characters, and strtoull skips the space after it. With
    // head_end at 100 and a length of 50, the answer is whole from 154 bytes on, 4 of them for the
    // blank line.
    const std::size_t length = std::strtoull(answer.c_str() + field + 15, nullptr, 10);
    return answer.size() >= head_end + 4 + length;
}

// Searches the raw text instead of parsing it. A tool error arrives with status 200 and a result
// too, so isError has to be ruled out separately; the match expects no space after the colon.
bool succeeded(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 200") && answer.find("\"result\"") != std::string::npos &&
           answer.find("\"isError\":true") == std::string::npos;
}

}  // namespace

// Works in one thread and four stages: build all requests, open all connections, serve them from
// one epoll loop, then report. The exit status is 0 only when every call succeeded.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT N KEY [DEADLINE_S=60]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int n = std::atoi(argv[2]);
    const std::string key = argv[3];
    const int deadline_s = argc > 4 ? std::atoi(argv[4]) : 60;
    // atoi turns text that is not a number into 0, which these ranges reject as well.
    if (port <= 0 || port > 65535 || n < 1 || n > 100000 || deadline_s < 1) {
        std::fprintf(stderr, "PORT in 1..65535, N in 1..100000, DEADLINE_S >= 1\n");
        return 2;
    }
    raise_open_file_limit();

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Call> calls(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                 R"(,"method":"tools/call","params":{"name":"veltrin","arguments":)"
                                 R"({"query":"基准查询 )" +
                                 std::to_string(i) + R"("}}})";
        // Requests are built before the clock starts, so their cost stays out of wall_ms.
        // body.size() counts bytes, as Content-Length requires, although the query holds
        // multi-byte characters.
        calls[static_cast<std::size_t>(i)].request =
            "POST /http HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
            "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    const auto start = Clock::now();
    int open = 0;
    for (int i = 0; i < n; ++i) {
        Call& c = calls[static_cast<std::size_t>(i)];
        // Non-blocking, so connect returns at once with EINPROGRESS and the loop can start the
        // next connection without waiting for the handshake.
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A failure here ends the burst, for example when descriptors run out. The calls not yet
        // started keep ms below 0 and count as failed; a connect error below skips just its own
        // call.
        if (c.fd < 0) {
            std::perror("socket");
            break;
        }
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.started = Clock::now();
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            std::perror("connect");
            close(c.fd);
            c.fd = -1;
            continue;
        }
        epoll_event event{};
        // The socket becomes writable when the connect finishes, so EPOLLOUT serves both as the
        // sign of connection and as the cue to send.
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
        ++open;
    }

    const auto give_up = start + std::chrono::seconds(deadline_s);
    std::vector<epoll_event> events(1024);
    std::vector<char> buffer(64 * 1024);
    // Closes a call exactly once and judges it by what has arrived so far. The descriptor leaves
    // epoll before close, while it is still valid, and the count of open calls falls so that the
    // main loop can end.
    auto end_call = [&](Call& c) {
        c.ms = std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
        c.ok = succeeded(c.answer);
        epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        --open;
    };
    Clock::time_point last = start;
    while (open > 0 && Clock::now() < give_up) {
        // The wait is capped at 200 ms so that the deadline is checked even when no socket has
        // anything to report.
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 200);
        for (int k = 0; k < ready; ++k) {
            Call& c = calls[events[static_cast<std::size_t>(k)].data.u32];
            if (c.fd < 0) continue;
            const std::uint32_t what = events[static_cast<std::size_t>(k)].events;
            // A send may take only part of the request; sent remembers where to go on at the next
            // EPOLLOUT, and EAGAIN simply waits for it. A refused connection shows up here as a
            // send error and ends the call.
            if ((what & EPOLLOUT) != 0 && c.sent < c.request.size()) {
                const ssize_t wrote =
                    send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
                if (wrote > 0) c.sent += static_cast<std::size_t>(wrote);
                if (wrote < 0 && errno != EAGAIN) {
                    end_call(c);
                    continue;
                }
                // An idle socket is nearly always writable, and epoll is level-triggered here, so
                // keeping EPOLLOUT after the last byte would wake the loop again and again for
                // nothing.
                if (c.sent == c.request.size()) {
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.u32 = events[static_cast<std::size_t>(k)].data.u32;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
                }
            }
            if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                // Reads until the socket is empty, since one answer can exceed the buffer or come
                // in several pieces.
                for (;;) {
                    const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        c.answer.append(buffer.data(), static_cast<std::size_t>(got));
                        continue;
                    }
                    if (got < 0 && errno == EAGAIN) break;
                    end_call(c);  // end of stream or an error
                    break;
                }
                // A whole answer ends the call without waiting for the server to close. The
                // descriptor check avoids ending it twice when the loop above has already done so.
                if (c.fd >= 0 && complete(c.answer)) end_call(c);
                // Moves on with every call that ends while reading, so it finally holds the time
                // of the last one, which wall_ms uses.
                if (c.fd < 0) last = Clock::now();
            }
        }
    }

    int ok = 0;
    std::vector<double> times;
    for (const Call& c : calls) {
        if (c.ok) ++ok;
        // Calls that ended in failure are included in the latencies; those never connected or
        // still open at the deadline are not.
        if (c.ms >= 0) times.push_back(c.ms);
    }
    std::sort(times.begin(), times.end());
    // Takes the entry at p times the count, rounded down. With five times, p50 is index 2, the
    // middle one, and p99 is index 4, the largest. The clamp keeps p = 1 within the vector, and -1
    // means that no call ended.
    auto pct = [&](double p) {
        if (times.empty()) return -1.0;
        return times[std::min(times.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(times.size())))];
    };
    std::printf("n=%d ok=%d failed=%d wall_ms=%.0f p50_ms=%.0f p99_ms=%.0f max_ms=%.0f\n", n, ok, n - ok,
                std::chrono::duration<double, std::milli>(last - start).count(), pct(0.5), pct(0.99),
                times.empty() ? -1.0 : times.back());
    // Only calls cut off by the deadline still have a descriptor here.
    for (Call& c : calls) {
        if (c.fd >= 0) close(c.fd);
    }
    // One sample is enough to show what went wrong: the first by index, not by time, cut to 300
    // bytes. Calls that received nothing have no text to show and are passed over.
    if (ok < n) {
        for (const Call& c : calls) {
            if (!c.ok && !c.answer.empty()) {
                std::fprintf(stderr, "first failed answer: %.300s\n", c.answer.c_str());
                break;
            }
        }
    }
    return ok == n ? 0 : 1;
}
