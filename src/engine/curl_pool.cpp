/*
 * Finds or makes the connection pool of an io_context and starts transfers on it. of() looks
 * through the executor to its io_context and asks that context's service for the pool, which
 * create() builds on first use. start() prepares a transfer completely on the caller's thread,
 * then posts it to the loop; from there events come back through a channel that Transfer::next()
 * reads. Unpause, cancel and abort take the same route to the loop, so the consumer side never
 * touches a multi handle itself.
 */
#include "engine/curl_pool.h"

#include <algorithm>
#include <mutex>

#include "engine/connection_budget.h"
#include "engine/curl_api.h"
#include "engine/curl_loop.h"
#include "engine/origin_gate.h"
#include "util/utf8.h"

namespace veltrin::detail {

CurlPool::CurlPool(std::shared_ptr<CurlLoop> loop) : loop_(std::move(loop)) {}

// Out-of-range options are corrected, not refused: an idle age of 0 becomes 1 second, 0 pools
// become 1, and 5000 become 1024. The libcurl check comes first because the loop's code
// dereferences curl::api() without testing it.
Result<std::shared_ptr<CurlPool>> CurlPool::create(asio::io_context& context, PoolOptions options) {
    if (curl::api() == nullptr) return tl::unexpected(SearchError::http(curl::load_error()));
    options.idle_max_age = std::max(options.idle_max_age, std::chrono::seconds(1));
    options.pools = std::clamp<std::size_t>(options.pools, 1, 1024);
    if (!options.connections) options.connections = ConnectionBudget::from_open_file_limit();
    auto loop = std::make_shared<CurlLoop>(context, options.idle_max_age, options.pools,
                                           std::move(options.connections));
    if (!loop->valid()) return tl::unexpected(SearchError::http("failed to create the HTTP connection pool"));
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<CurlPool>(new CurlPool(std::move(loop)));
}

namespace {

// The pool of one execution context: made by the first request on it, ended with the context, so that
// no libcurl handler outlives the reactor it waits in.
class PoolService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PoolService(asio::execution_context& context) : asio::execution_context::service(context) {}

    // The lock makes simultaneous first requests share one pool. Only the call that creates it has
    // its options used; a failure is not stored, so the next call tries again.
    Result<std::shared_ptr<CurlPool>> pool(asio::io_context& context, const PoolOptions& options) {
        std::lock_guard lock(mutex_);
        if (!pool_) {
            auto created = CurlPool::create(context, options);
            if (!created) return tl::unexpected(created.error());
            pool_ = std::move(*created);
        }
        return pool_;
    }

private:
    // Gives up the service's own reference; a Transfer that still exists keeps the pool until it
    // goes too.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        pool_.reset();
    }
    std::mutex mutex_;
    std::shared_ptr<CurlPool> pool_;
};

asio::execution_context::id PoolService::id;

// The io_context an executor runs on, looking through strands; null for any other kind of executor.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
    // target() matches the exact stored type only, so each kind of strand needs its own test. A
    // strand over any_io_executor hides what it wraps, hence the recursion, one layer per call.
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return &strand->get_inner_executor().context();
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return io_context_of(strand->get_inner_executor());
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<CurlPool>> CurlPool::of(const asio::any_io_executor& executor, PoolOptions options) {
    asio::io_context* context = io_context_of(executor);
    if (context == nullptr) return tl::unexpected(SearchError::http("the HTTP client needs an io_context"));
    return asio::use_service<PoolService>(*context).pool(*context, options);
}

// The destructor may run on whichever thread drops the last reference, so it only asks the loop to
// stop.
CurlPool::~CurlPool() { loop_->stop_soon(); }

Result<Transfer> CurlPool::start(HttpRequest request, const asio::any_io_executor& executor) {
    // Header values are written as they are: a line feed in one would end the header block or add headers.
    for (const auto& h : request.headers) {
        if (utf8::has_control_character(h)) {
            return tl::unexpected(SearchError::http("a request header holds a control character"));
        }
    }
    auto state = std::make_shared<TransferState>(std::move(request));
    state->origin = https_origin(state->request.url);
    state->notes = loop_->notes();
    auto channel = std::make_unique<TransferChannel>(executor, TRANSFER_CHANNEL_CAPACITY);
    // A borrowed pointer: the Transfer owns the channel, and its destructor clears this one before
    // the channel goes.
    state->channel = channel.get();
    CURL* easy = loop_->easy_handles().take();
    if (easy == nullptr) return tl::unexpected(SearchError::http("failed to create an HTTP transfer"));
    state->easy = easy;
    if (!EasyHandles::prepare(easy, *state)) {
        // A handle with half-applied options is destroyed, not handed back for reuse, and the
        // state must not keep pointing at it.
        curl::api()->easy_cleanup(easy);
        state->easy = nullptr;
        return tl::unexpected(SearchError::http("failed to set the request headers"));
    }
    // The loop may act on the command before post() returns, so the state has to be complete by
    // now, and this thread makes no further libcurl call on its easy handle.
    loop_->post(CurlLoop::Command::Add, state);
    return Transfer(shared_from_this(), std::move(state), std::move(channel));
}

void CurlPool::request_unpause(const std::shared_ptr<TransferState>& state) {
    loop_->post(CurlLoop::Command::Unpause, state);
}

void CurlPool::request_cancel(const std::shared_ptr<TransferState>& state) {
    loop_->post(CurlLoop::Command::Cancel, state);
}

void CurlPool::request_abort(const std::shared_ptr<TransferState>& state) {
    loop_->post(CurlLoop::Command::Abort, state);
}

Transfer::Transfer(std::shared_ptr<CurlPool> pool, std::shared_ptr<TransferState> state,
                   std::unique_ptr<TransferChannel> channel)
    : pool_(std::move(pool)), state_(std::move(state)), channel_(std::move(channel)) {}

// The source is left with a null state_, which the destructor and abort() test, so only the new
// owner can cancel the transfer.
Transfer::Transfer(Transfer&&) noexcept = default;

Transfer::~Transfer() {
    if (!state_) return;
    {
        // channel_ is destroyed after this body, so the shared pointer to it is cleared first,
        // under the mutex that guards it.
        std::lock_guard lock(state_->channel_mutex);
        state_->channel = nullptr;
    }
    if (!done_) pool_->request_cancel(state_);
}

void Transfer::abort() const {
    if (state_) pool_->request_abort(state_);
}

asio::awaitable<TransferEvent> Transfer::next() {
    // as_tuple returns a receive error as a value instead of throwing it, so the caller gets an
    // ordinary event with the error's text.
    auto [ec, event] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        TransferEvent aborted;
        aborted.curl_code = CURLE_ABORTED_BY_CALLBACK;
        aborted.error = ec.message();
        done_ = true;
        co_return aborted;
    }
    if (event.kind == TransferEvent::Kind::Done) {
        done_ = true;
    } else {
        // The count drops before the flag is read, so that room exists when the loop resumes the
        // transfer. The exchange clears the flag as it reads it: one pause leads to one unpause
        // request, however many events are taken afterwards.
        state_->in_flight.fetch_sub(1);
        if (state_->pause_flag.exchange(false)) pool_->request_unpause(state_);
    }
    co_return event;
}

}  // namespace veltrin::detail
