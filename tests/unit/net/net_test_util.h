#pragma once

// A toolkit server on 127.0.0.1 with its own threads (the server on a strand of them, as it runs one handler
// at a time), and a raw blocking client whose every read has a deadline, so tests see the exact bytes on the
// wire and never hang.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/asio.h"
#include "net/server.h"

namespace veltrin::testing {

class TestServer {
public:
    explicit TestServer(net::Router router, net::ServerOptions options = {}, unsigned threads = 2,
                        std::string_view address = "127.0.0.1")
        : server_(asio::make_strand(context_), std::move(router), std::move(options)) {
        auto port = server_.listen(address, 0);
        if (!port) throw std::runtime_error("listen failed: " + port.error().message());
        port_ = *port;
        done_ = asio::co_spawn(context_, server_.run(), asio::use_future);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~TestServer() {
        server_.shutdown();
        done_.wait_for(std::chrono::seconds(15));
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }
    net::Server& server() { return server_; }
    asio::io_context& context() { return context_; }
    // Starts the shutdown and waits (bounded) for run() to return. True when it did.
    bool shutdown_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        server_.shutdown();
        return done_.wait_for(limit) == std::future_status::ready;
    }

private:
    asio::io_context context_;
    net::Server server_;
    std::uint16_t port_ = 0;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(5),
                       std::string_view address = "127.0.0.1")
        : socket_(context_) {
        socket_.connect({asio::ip::make_address(address), port});
        timeval tv{};
        tv.tv_sec = static_cast<long>(read_limit.count() / 1000);
        tv.tv_usec = static_cast<long>((read_limit.count() % 1000) * 1000);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads until `needle` has arrived (true) or the connection ends or the read deadline passes (false).
    bool read_until(std::string_view needle) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (received_.find(needle) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > give_up || !read_some()) return false;
        }
    }
    // Reads until the server closes the connection (true) or the deadline passes (false).
    bool read_to_end() {
        for (;;) {
            char chunk[4096];
            const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // One whole response (Content-Length or chunked body, or up to the close); consumed from the input.
    std::string read_response() {
        if (!read_until("\r\n\r\n")) return take(received_.size());
        const auto head_end = received_.find("\r\n\r\n") + 4;
        const std::string head = lower(received_.substr(0, head_end));
        if (auto at = head.find("content-length: "); at != std::string::npos) {
            const std::size_t length = std::stoul(head.substr(at + 16));
            while (received_.size() < head_end + length && read_some()) {
            }
            return take(std::min(received_.size(), head_end + length));
        }
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
            read_until("\r\n0\r\n\r\n");
            const auto end = received_.find("\r\n0\r\n\r\n");
            return take(end == std::string::npos ? received_.size() : end + 7);
        }
        if (head.starts_with("http/1.1 1")) return take(head_end);
        read_to_end();
        return take(received_.size());
    }
    const std::string& received() const { return received_; }
    // Bytes that have arrived and not been read yet (without waiting).
    std::size_t available() { return socket_.available(); }
    void shutdown_send() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
    void close() { socket_.close(); }

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

private:
    bool read_some() {
        char chunk[4096];
        const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::string take(std::size_t n) {
        std::string out = received_.substr(0, n);
        received_.erase(0, n);
        return out;
    }
    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    std::string received_;
};

// Status line, headers and body of a response read by RawClient.
struct Parsed {
    unsigned status = 0;
    std::string head;  // lower-cased status line and headers
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
        const std::string key = "\r\n" + std::string(name) + ": ";
        const auto at = head.find(key);
        if (at == std::string::npos) return std::nullopt;
        const auto start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

inline Parsed parse(const std::string& raw) {
    Parsed p;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) return p;
    p.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    p.head = RawClient::lower(raw.substr(0, head_end + 2));
    p.body = raw.substr(head_end + 4);
    return p;
}

// A plain request with an optional body and extra header lines ("Name: value\r\n" each).
inline std::string request(std::string_view method, std::string_view target, std::string_view headers = {},
                           std::string_view body = {}) {
    std::string out;
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: t\r\n";
    out += headers;
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// One request on a fresh connection.
inline Parsed exchange(std::uint16_t port, const std::string& bytes) {
    RawClient c(port);
    c.send(bytes);
    return parse(c.read_response());
}

}  // namespace veltrin::testing
