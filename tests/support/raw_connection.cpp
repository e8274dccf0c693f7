/*
 * Speaks raw TCP to a server under test. A constructor turns the address literal into a socket and
 * sets the read timeout; read_until then appends to received_ and drops nothing, so offsets into
 * it stay valid between calls. fetch puts one exchange together from these parts, and status_of
 * reads its result.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace veltrin::testing {

RawConnection::RawConnection(std::uint16_t port, std::chrono::seconds read_deadline)
    : RawConnection("127.0.0.1", port, read_deadline) {}

RawConnection::RawConnection(const std::string& address, std::uint16_t port,
                             std::chrono::seconds read_deadline) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        // fd_ stays -1 and connected_ false.
        return;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    // Limits each recv, not a whole read_until: a chunk that arrives starts the time afresh.
    timeval tv{static_cast<time_t>(read_deadline.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawConnection::send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool RawConnection::try_send(const std::string& bytes, std::chrono::milliseconds limit) {
    // 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::read_until(std::string_view needle, std::size_t from) {
    // The search starts again at from after each chunk, so a text split across two chunks is
    // found.
    while (received_.find(needle, from) == std::string::npos) {
        char chunk[4096];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays 0, which lets the kernel choose; getsockname then reads the choice back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) addr.sin_port = 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string fetch(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& headers, const std::string& body) {
    RawConnection c(port, std::chrono::seconds(30));
    std::string bytes =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    if (method == "POST")
        bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    c.send(bytes + "\r\n" + body);
    // The answer is not expected to hold this text, so the read goes on until the server closes,
    // as the Connection header asks, or 30 seconds pass without data.
    c.read_until("\x01never");
    return c.received();
}

// In "HTTP/1.1 200" the code sits at offsets 9 to 11, hence the minimum of 12 characters.
int status_of(const std::string& answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }

}  // namespace veltrin::testing
