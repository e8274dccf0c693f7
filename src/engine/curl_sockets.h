#pragma once

// The sockets of a pool's multi handles, as the pool's loop sees them. libcurl says through its socket
// callback which sockets to watch for what; they sit in a private epoll set, and the loop's reactor watches
// that set's descriptor, which turns readable when any of them is ready. One registration with the reactor,
// and libcurl may hand over any descriptor (the resolver's too).

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/asio.h"

namespace veltrin::detail {

class SocketSet {
public:
    // A multi handle's place in the set: what its socket callback is given. Its sockets' events carry
    // `index`, so that they go back to that handle.
    struct Member {
        SocketSet* set = nullptr;
        CURLM* multi = nullptr;
        std::uint32_t index = 0;
    };
    // A socket that is ready, with libcurl's CURL_CSELECT_* flags.
    struct Ready {
        std::uint32_t index = 0;
        curl_socket_t socket = CURL_SOCKET_BAD;
        int flags = 0;
    };
    using Batch = std::array<Ready, 256>;

    // Makes the epoll set, watched through `context`'s reactor; valid() says whether that worked.
    explicit SocketSet(asio::io_context& context);
    bool valid() const { return valid_; }

    // Makes member.multi keep its sockets in this set. `member` must stay where it is while the handle lives.
    static void join(Member& member);

    // Fills `batch` with sockets that are ready now and returns how many; a full batch means there may be
    // more, and the caller asks again after handling these.
    std::size_t take_ready(Batch& batch);

    // Calls `handler(error_code)` once some socket of the set may be ready. The reactor reports the set by
    // edges: wait before taking what is ready, so that a socket turning ready after the last look makes a
    // new edge.
    template <typename Handler>
    void async_wait(Handler&& handler) {
        watch_.async_wait(asio::posix::stream_descriptor::wait_read, std::forward<Handler>(handler));
    }
    void cancel();

private:
    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* registered);

    int epoll_fd_ = -1;
    asio::posix::stream_descriptor watch_;  // owns (and closes) the epoll set
    bool valid_ = false;
};

}  // namespace veltrin::detail
