#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin::testing {

// One plain TCP connection to 127.0.0.1 (or another literal address) with a read deadline, for talking to the
// binary byte by byte. `received` holds everything read so far; event streams are written one chunk per
// event, so texts within an event can be searched as they are.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, std::chrono::seconds read_deadline = std::chrono::seconds(10));
    // To `address`, an IPv4 or IPv6 literal ("::1"); not connected when it is neither.
    RawConnection(const std::string& address, std::uint16_t port,
                  std::chrono::seconds read_deadline = std::chrono::seconds(10));
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes);
    // Sends as much of `bytes` as the peer takes within `limit`; false when not all of it went (the peer
    // stopped reading, or closed).
    bool try_send(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(1));
    // Reads until `needle` occurs at or after `from`; false when the peer closes or the deadline passes.
    bool read_until(std::string_view needle, std::size_t from = 0);
    const std::string& received() const { return received_; }
    void close();

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

// A port that was free on 127.0.0.1 a moment ago (the kernel's choice), for a server a test starts.
std::uint16_t free_loopback_port();

// One request on a connection of its own (`Connection: close`; a POST gets a JSON content type and its
// length), read to its end: the whole answer as bytes, or what came before the deadline.
std::string fetch(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& headers = "", const std::string& body = "");

// The status code of an answer from `fetch`, 0 when there is none.
int status_of(const std::string& answer);

}  // namespace veltrin::testing
