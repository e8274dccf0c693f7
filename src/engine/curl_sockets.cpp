#include "engine/curl_sockets.h"

#include <sys/epoll.h>

#include <cerrno>

#include "engine/curl_api.h"

namespace veltrin::detail {

// libcurl's socket callback. What a socket is registered for is kept with it in libcurl (curl_multi_assign,
// handed back as `registered`), so a socket is added once and changed only when its interest changes:
// libcurl repeats the same request on every turn.
int SocketSet::on_socket(CURL*, curl_socket_t socket, int what, void* user, void* registered) {
    auto* member = static_cast<Member*>(user);
    const int epoll_fd = member->set->epoll_fd_;
    if (what == CURL_POLL_REMOVE) {
        // libcurl forgets the socket's assignment itself; the socket may already be closed (EBADF).
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    // Non-null: CURL_POLL_IN, _OUT and _INOUT are 1 to 3.
    const auto was = reinterpret_cast<std::uintptr_t>(registered);
    if (was == static_cast<std::uintptr_t>(what)) return 0;
    epoll_event event{};
    // The member's index in the upper half, the descriptor in the lower (take_ready splits them again).
    event.data.u64 = (std::uint64_t{member->index} << 32) | static_cast<std::uint32_t>(socket);
    if ((what & CURL_POLL_IN) != 0) event.events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) event.events |= EPOLLOUT;
    if (was == 0) {
        // A descriptor number libcurl reuses after a close it did not report is still in the set.
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
            epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
        }
    } else {
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event);
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an interest value, never dereferenced
    curl::api()->multi_assign(member->multi, socket,
                              reinterpret_cast<void*>(static_cast<std::uintptr_t>(what)));
    return 0;
}

SocketSet::SocketSet(asio::io_context& context) : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), watch_(context) {
    if (epoll_fd_ < 0) return;
    boost::system::error_code assigned;
    watch_.assign(epoll_fd_, assigned);
    valid_ = !assigned;
}

void SocketSet::join(Member& member) {
    curl::api()->multi_setopt(member.multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl::api()->multi_setopt(member.multi, CURLMOPT_SOCKETDATA, &member);
}

std::size_t SocketSet::take_ready(Batch& batch) {
    std::array<epoll_event, std::tuple_size_v<Batch>> events{};
    const int ready = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    if (ready <= 0) return 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(ready); ++i) {
        const std::uint64_t tag = events[i].data.u64;
        const std::uint32_t what = events[i].events;
        int flags = 0;
        if ((what & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
        if ((what & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
        if ((what & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
        batch[i] = Ready{static_cast<std::uint32_t>(tag >> 32), static_cast<curl_socket_t>(tag & 0xFFFFFFFFU),
                         flags};
    }
    return static_cast<std::size_t>(ready);
}

void SocketSet::cancel() {
    boost::system::error_code ignored;
    watch_.cancel(ignored);
}

}  // namespace veltrin::detail
