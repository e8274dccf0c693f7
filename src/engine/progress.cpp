#include "engine/progress.h"

#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace veltrin {

namespace detail {

// A small bounded queue whose waiters are completed by posting to their own executors; unlike Asio's
// channel it keeps buffered events for the receiver when the sending side finishes, and wakes blocked
// senders when the receiver goes away.
class ProgressChannelState {
public:
    using SendHandler = net::any_completion_handler<void(bool)>;
    using ReceiveHandler = net::any_completion_handler<void(std::optional<ProgressEvent>)>;

    explicit ProgressChannelState(std::size_t capacity) : capacity_(capacity) {}

    net::awaitable<bool> send(ProgressEvent event) {
        return net::async_initiate<const net::use_awaitable_t<>, void(bool)>(
            [this](auto handler, ProgressEvent ev) { start_send(std::move(ev), std::move(handler)); },
            net::use_awaitable, std::move(event));
    }

    net::awaitable<std::optional<ProgressEvent>> receive() {
        return net::async_initiate<const net::use_awaitable_t<>, void(std::optional<ProgressEvent>)>(
            [this](auto handler) { start_receive(std::move(handler)); }, net::use_awaitable);
    }

    void finish_sending() {
        std::optional<Waiting<ReceiveHandler>> receiver;
        {
            std::lock_guard lock(mutex_);
            senders_done_ = true;
            if (receiver_ && buffer_.empty() && senders_.empty()) {
                receiver = std::move(receiver_);
                receiver_.reset();
            }
        }
        if (receiver) complete(std::move(*receiver), std::optional<ProgressEvent>{});
    }

    void close_receiving() {
        std::deque<SendWaiter> senders;
        std::optional<Waiting<ReceiveHandler>> receiver;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            buffer_.clear();
            senders.swap(senders_);
            receiver = std::move(receiver_);
            receiver_.reset();
        }
        for (auto& s : senders) complete(std::move(s.waiting), false);
        if (receiver) complete(std::move(*receiver), std::optional<ProgressEvent>{});
    }

private:
    template <typename Handler>
    struct Waiting {
        net::any_io_executor executor;
        Handler handler;
    };
    struct SendWaiter {
        ProgressEvent event;
        Waiting<SendHandler> waiting;
    };

    template <typename Handler, typename Value>
    static void complete(Waiting<Handler> w, Value value) {
        auto executor = w.executor;
        net::post(executor,
                  [h = std::move(w.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }

    // The executor is read from the raw handler: once type-erased it is no longer an I/O executor.
    template <typename Handler, typename RawHandler>
    static Waiting<Handler> waiting_for(RawHandler raw) {
        net::any_io_executor executor = net::get_associated_executor(raw, net::system_executor());
        return Waiting<Handler>{std::move(executor), Handler(std::move(raw))};
    }

    template <typename RawHandler>
    void start_send(ProgressEvent event, RawHandler raw) {
        auto w = waiting_for<SendHandler>(std::move(raw));
        std::optional<Waiting<ReceiveHandler>> receiver;
        bool accepted = false;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) {
                accepted = false;
            } else if (receiver_) {
                // A waiting receiver implies an empty buffer: hand the event over directly.
                receiver = std::move(receiver_);
                receiver_.reset();
                accepted = true;
            } else if (buffer_.size() < capacity_) {
                buffer_.push_back(std::move(event));
                accepted = true;
            } else {
                senders_.push_back(SendWaiter{std::move(event), std::move(w)});
                return;
            }
        }
        if (receiver) complete(std::move(*receiver), std::optional<ProgressEvent>(std::move(event)));
        complete(std::move(w), accepted);
    }

    template <typename RawHandler>
    void start_receive(RawHandler raw) {
        auto w = waiting_for<ReceiveHandler>(std::move(raw));
        std::optional<ProgressEvent> event;
        std::optional<Waiting<SendHandler>> sender;
        {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
                event = std::move(buffer_.front());
                buffer_.pop_front();
                if (!senders_.empty()) {
                    buffer_.push_back(std::move(senders_.front().event));
                    sender = std::move(senders_.front().waiting);
                    senders_.pop_front();
                }
            } else if (!senders_.empty()) {
                event = std::move(senders_.front().event);
                sender = std::move(senders_.front().waiting);
                senders_.pop_front();
            } else if (!senders_done_ && !receiver_closed_) {
                receiver_ = std::move(w);
                return;
            }
        }
        if (sender) complete(std::move(*sender), true);
        complete(std::move(w), std::move(event));
    }

    std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<ProgressEvent> buffer_;
    std::deque<SendWaiter> senders_;
    std::optional<Waiting<ReceiveHandler>> receiver_;
    bool senders_done_ = false;
    bool receiver_closed_ = false;
};

}  // namespace detail

struct ProgressSender::Token {
    std::shared_ptr<detail::ProgressChannelState> state;
    explicit Token(std::shared_ptr<detail::ProgressChannelState> s) : state(std::move(s)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { state->finish_sending(); }
};

net::awaitable<bool> ProgressSender::send(ProgressEvent event) const {
    // Keep the token alive across the wait even if this sender object goes away meanwhile.
    auto token = token_;
    auto sending = token->state->send(std::move(event));
    const bool accepted = co_await std::move(sending);
    co_return accepted;
}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProgressReceiver::~ProgressReceiver() { close(); }

net::awaitable<std::optional<ProgressEvent>> ProgressReceiver::receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto event = co_await state->receive();
    co_return event;
}

void ProgressReceiver::close() {
    if (state_) {
        state_->close_receiving();
        state_.reset();
    }
}

ProgressChannel make_progress_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ProgressChannelState>(capacity);
    return ProgressChannel{ProgressSender(std::make_shared<ProgressSender::Token>(state)),
                           ProgressReceiver(state)};
}

namespace {
std::string compact(const nlohmann::json& doc) { return json_text::compact(doc); }
}  // namespace

ProgressEvent split_complete_event(std::size_t count, std::uint64_t duration_ms,
                                   const std::vector<std::string>& sub_queries) {
    nlohmann::json data = nlohmann::json::object();
    data["count"] = static_cast<std::uint64_t>(count);
    data["duration_ms"] = duration_ms;
    data["sub_queries"] = sub_queries;
    return ProgressEvent{"split_complete", compact(data)};
}

ProgressEvent progress_event(std::uint64_t completed, std::uint64_t elapsed_ms, std::uint64_t failed,
                             std::uint64_t total) {
    const std::uint32_t percentage = detail::progress_percentage(completed, total);
    nlohmann::json data = nlohmann::json::object();
    data["completed"] = completed;
    data["elapsed_ms"] = elapsed_ms;
    data["failed"] = failed;
    data["percentage"] = percentage;
    data["status"] = fmt::format("{}% - 已完成 {}/{} (失败 {})", percentage, completed, total, failed);
    data["total"] = total;
    return ProgressEvent{"progress", compact(data)};
}

namespace detail {
std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t total) {
    if (total == 0) return 0;
    const double p = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
    if (!(p > 0.0)) return 0;
    if (p >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(p);
}
}  // namespace detail

}  // namespace veltrin
