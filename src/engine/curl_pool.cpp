#include "engine/curl_pool.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/connection_budget.h"
#include "engine/curl_api.h"
#include "engine/curl_easy.h"
#include "engine/curl_multis.h"
#include "engine/curl_sockets.h"
#include "engine/origin_gate.h"
#include "util/utf8.h"

namespace veltrin::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Valid once CurlPool::create has loaded libcurl; no curl call happens before that.
const curl::Api& lib() { return *curl::api(); }

// Idle connections the process keeps, divided among the pools.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 1000;

}  // namespace

struct CurlPool::Impl : std::enable_shared_from_this<CurlPool::Impl> {
    // Retry: the connection budget may have a place again for the transfers waiting for one.
    enum class Command { Add, Unpause, Cancel, Abort, Retry };

    Impl(asio::io_context& context, PoolOptions pool_options)
        : options(std::move(pool_options)),
          strand(asio::make_strand(context.get_executor())),
          sockets(context),
          timer(context),
          easies(options.idle_max_age),
          multis(sockets, std::max<std::size_t>(1, MAX_IDLE_CONNECTIONS / options.pools),
                 options.idle_max_age) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // Only once no handler holds the pool any more: nothing runs on the strand now.
        for (auto& [easy, state] : active) {
            if (CURLM* multi = multis[state->multi_index].member.multi; multi != nullptr)
                lib().multi_remove_handle(multi, easy);
            lib().easy_cleanup(easy);
            state->easy = nullptr;
            give_back_place(*state);
        }
    }

    // --- Set at construction; read-only afterwards, from any thread.
    const PoolOptions options;
    // Every libcurl call on the multi handles, and every field below marked "loop", runs on this strand.
    asio::strand<asio::io_context::executor_type> strand;

    // --- Loop, but for `easies`, which any thread may use.
    SocketSet sockets;  // declared before the multi handles, which remove their sockets from it as they go
    // Set to the earliest libcurl timeout or idle close of a multi handle.
    asio::steady_timer timer;
    EasyHandles easies;
    MultiHandles multis;
    OriginGate gate;
    TurnNotes notes;
    // Transfers in a multi handle, by easy handle.
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> active;
    // Transfers waiting for a place of the connection budget, in the order they came.
    std::deque<std::shared_ptr<TransferState>> waiting;
    bool budget_watched = false;            // the budget will say when a place may be free
    bool watching = false;                  // a wait on `sockets` is pending
    std::optional<Clock::time_point> wake;  // what `timer` is set to, when it is pending
    bool stopped = false;

    // Any thread. Runs at once when the strand is free and the caller is the pool's loop: a request goes
    // out from the task that made it, with no hand-over to another thread.
    void post(Command command, std::shared_ptr<TransferState> state) {
        asio::dispatch(strand, [self = shared_from_this(), command, state = std::move(state)] {
            self->run_command(command, state);
            self->turn(false);
        });
    }

    // The pool's own waits (the socket watch, the timer) do not keep a runtime running: a task run to
    // completion on a private io_context ends when the task does, whatever the pool still watches. A wait
    // stops counting as outstanding work once started, and counts again as its handler begins, before the
    // scheduler takes that work back.
    void in_background() { strand.get_inner_executor().on_work_finished(); }
    void in_foreground() { strand.get_inner_executor().on_work_started(); }

    void run_command(Command command, const std::shared_ptr<TransferState>& state);
    void turn(bool sockets_ready);
    void take_socket_events();
    void take_finished();
    void arm_watch();
    void schedule();
    void add(const std::shared_ptr<TransferState>& state);
    void admit(const std::shared_ptr<TransferState>& state);
    void admit_waiting();
    void watch_budget();
    void add_to_multi(const std::shared_ptr<TransferState>& state);
    void leader_gone(TransferState& state);
    void release_connected_origins();
    void finish(TransferState& state, int code, std::string error);
    void drop(const std::shared_ptr<TransferState>& state);
    void give_back_place(TransferState& state);
    void abandon(TransferState& state);
    void stop();
};

void CurlPool::Impl::run_command(Command command, const std::shared_ptr<TransferState>& state) {
    switch (command) {
        case Command::Add:
            if (stopped) {
                abandon(*state);
                notes.hand_over();
                return;
            }
            add(state);
            break;
        case Command::Unpause:
            if (state->easy != nullptr && state->paused) {
                state->paused = false;
                // May call on_write at once, which may pause again.
                lib().easy_pause(state->easy, CURLPAUSE_CONT);
            }
            break;
        case Command::Cancel:
            state->finished = true;
            drop(state);
            break;
        case Command::Abort:
            if (state->finished) break;
            finish(*state, CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
            // Removing a transfer that has not completed closes its connection (unless HTTP/2 shares it with
            // others: then only its stream is reset); the pool never hands that connection out again.
            drop(state);
            break;
        case Command::Retry:
            budget_watched = false;
            break;
    }
}

// Event-driven (curl_multi_socket_action) rather than curl_multi_perform: perform visits every transfer on
// every wake-up, which made a fan-out of a thousand requests quadratic. One turn hands libcurl the ready
// sockets (when the watch said so) and the due timeouts, then passes on what finished, admits what waited
// for a place, and closes the multi handles that have been idle for long.
void CurlPool::Impl::turn(bool sockets_ready) {
    if (stopped) return;
    // The watch is armed before the set is emptied (see SocketSet::async_wait). A turn made by a command
    // looks too when no watch is armed (its transfer's socket is new to the set).
    bool look = sockets_ready || !watching;
    // Adding or unpausing a transfer, and socket events, may set a zero timeout: run those now rather
    // than after another trip round the reactor.
    for (int round = 0; round < 4; ++round) {
        const bool timed_out = multis.run_due_timeouts();
        if (!look && !timed_out) break;
        if (look) {
            if (!watching) arm_watch();
            take_socket_events();
            look = false;
        }
    }
    take_finished();
    release_connected_origins();
    admit_waiting();
    multis.close_idle();
    notes.hand_over();
    schedule();
}

void CurlPool::Impl::take_socket_events() {
    SocketSet::Batch batch;
    for (;;) {
        const std::size_t ready = sockets.take_ready(batch);
        for (std::size_t i = 0; i < ready; ++i) multis.act(batch[i]);
        if (ready < batch.size()) return;
    }
}

void CurlPool::Impl::take_finished() {
    for (std::size_t i = 0; i < multis.size(); ++i) {
        CURLM* multi = multis[i].member.multi;
        if (multi == nullptr) continue;
        int queued = 0;
        while (CURLMsg* message = lib().multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = active.find(message->easy_handle);
            if (it == active.end()) continue;
            auto state = it->second;
            const CURLcode code = message->data.result;
            std::string error;
            if (state->header_overflow) {
                error = "response headers and trailers exceed " + std::to_string(MAX_RESPONSE_HEADER_BYTES) +
                        " bytes";
            } else if (code != CURLE_OK) {
                error = state->error_buffer[0] != '\0' ? std::string(state->error_buffer)
                                                       : lib().easy_strerror(code);
            }
            finish(*state, static_cast<int>(code), std::move(error));
            drop(state);
        }
    }
}

void CurlPool::Impl::arm_watch() {
    watching = true;
    // Plain handlers on the context, which hand over to the strand: a wait then counts as one unit of work,
    // which in_background() takes back (a handler bound to the strand would hold a second one).
    sockets.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->in_foreground();
        asio::dispatch(self->strand, [self, ec] {
            self->watching = false;
            if (!ec) self->turn(true);
        });
    });
    in_background();
}

void CurlPool::Impl::schedule() {
    const std::optional<Clock::time_point> at = multis.next_wake();
    // A timer already set no later than needed stays: it fires early at worst, and that turn sets it
    // again. Moving it on every change cost a timerfd call per transfer under fan-out.
    if (!at || (wake && *wake <= *at)) return;
    wake = at;
    timer.expires_at(*at);
    timer.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
        self->in_foreground();
        if (ec) return;
        asio::dispatch(self->strand, [self, at] {
            if (self->wake != at) return;
            self->wake.reset();
            self->turn(false);
        });
    });
    in_background();
}

void CurlPool::Impl::add(const std::shared_ptr<TransferState>& state) {
    if (gate.pass(state)) admit(state);
}

// A transfer that may go on reaches a multi handle once it has a place of the budget; until then it
// waits, behind those that came before it.
void CurlPool::Impl::admit(const std::shared_ptr<TransferState>& state) {
    if (waiting.empty() && options.connections->try_take()) {
        state->has_place = true;
        add_to_multi(state);
        return;
    }
    state->waiting = true;
    waiting.push_back(state);
    watch_budget();
}

void CurlPool::Impl::admit_waiting() {
    while (!waiting.empty() && options.connections->try_take()) {
        auto state = std::move(waiting.front());
        waiting.pop_front();
        state->waiting = false;
        state->has_place = true;
        add_to_multi(state);
    }
    if (!waiting.empty()) watch_budget();
}

// Places come free when transfers of any pool end: the budget says so, and a turn admits what it can.
void CurlPool::Impl::watch_budget() {
    if (budget_watched) return;
    budget_watched = true;
    // Posted, never run inline: the budget may call back at once, in the middle of this turn.
    options.connections->when_free([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            asio::post(self->strand, [self] {
                self->run_command(Command::Retry, nullptr);
                self->turn(false);
            });
        }
    });
}

void CurlPool::Impl::add_to_multi(const std::shared_ptr<TransferState>& state) {
    const std::optional<MultiHandles::Place> place = multis.place();
    if (!place) {
        finish(*state, CURLE_FAILED_INIT, "failed to create the HTTP connection pool");
    } else {
        state->multi_index = place->index;
        const long one_shot = place->one_shot ? 1L : 0L;
        lib().easy_setopt(state->easy, CURLOPT_FORBID_REUSE, one_shot);
        // An https transfer may still share an HTTP/2 connection; plain http never can.
        lib().easy_setopt(state->easy, CURLOPT_FRESH_CONNECT, state->origin.empty() ? one_shot : 0L);
        if (lib().multi_add_handle(multis[place->index].member.multi, state->easy) == CURLM_OK) {
            active.emplace(state->easy, state);
            return;
        }
        multis.left(place->index);
        finish(*state, CURLE_FAILED_INIT, "failed to add the transfer to the connection pool");
    }
    lib().easy_cleanup(state->easy);
    state->easy = nullptr;
    give_back_place(*state);
    if (state->leading) leader_gone(*state);
}

void CurlPool::Impl::leader_gone(TransferState& state) {
    if (auto next = gate.leader_gone(state)) admit(next);
}

void CurlPool::Impl::release_connected_origins() {
    while (!notes.connected_origins.empty()) {
        const std::string origin = std::move(notes.connected_origins.back());
        notes.connected_origins.pop_back();
        for (auto& state : gate.open(origin)) admit(state);
    }
}

void CurlPool::Impl::finish(TransferState& state, int code, std::string error) {
    if (state.finished) return;
    state.finished = true;
    long status = 0;
    char* content_type = nullptr;
    if (state.easy != nullptr) {
        lib().easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
        lib().easy_getinfo(state.easy, CURLINFO_CONTENT_TYPE, &content_type);
    }
    TransferEvent event;
    event.kind = TransferEvent::Kind::Done;
    event.status = status;
    if (content_type != nullptr) event.content_type = content_type;
    event.curl_code = code;
    event.error = std::move(error);
    state.queue(std::move(event));
}

void CurlPool::Impl::drop(const std::shared_ptr<TransferState>& state) {
    if (state->easy == nullptr) return;
    if (state->held) {
        gate.remove(state);
    } else if (state->waiting) {
        waiting.erase(std::find(waiting.begin(), waiting.end(), state));
        state->waiting = false;
    } else {
        lib().multi_remove_handle(multis[state->multi_index].member.multi, state->easy);
        active.erase(state->easy);
        multis.left(state->multi_index);
    }
    easies.give_back(state->easy);
    state->easy = nullptr;
    give_back_place(*state);
    if (state->leading) leader_gone(*state);
}

void CurlPool::Impl::give_back_place(TransferState& state) {
    if (!state.has_place) return;
    state.has_place = false;
    options.connections->give_back();
}

// A transfer that never reached a multi handle (held at its origin's gate, waiting for a place, or added
// after the stop).
void CurlPool::Impl::abandon(TransferState& state) {
    finish(state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
    state.held = false;
    state.waiting = false;
    easies.give_back(state.easy);
    state.easy = nullptr;
}

// The pool's last handle is gone: every transfer still known ends, and the reactor lets go of the pool's
// handlers, after which the pool itself goes.
void CurlPool::Impl::stop() {
    if (stopped) return;
    for (auto& state : gate.release_all()) abandon(*state);
    for (auto& state : waiting) abandon(*state);
    waiting.clear();
    while (!active.empty()) {
        auto state = active.begin()->second;
        state->leading = false;
        finish(*state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
        drop(state);
    }
    notes.hand_over();
    stopped = true;
    wake.reset();
    timer.cancel();
    sockets.cancel();
}

CurlPool::CurlPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<CurlPool>> CurlPool::create(asio::io_context& context, PoolOptions options) {
    if (curl::api() == nullptr) return tl::unexpected(SearchError::http(curl::load_error()));
    options.idle_max_age = std::max(options.idle_max_age, std::chrono::seconds(1));
    options.pools = std::clamp<std::size_t>(options.pools, 1, 1024);
    if (!options.connections) options.connections = ConnectionBudget::from_open_file_limit();
    auto impl = std::make_shared<Impl>(context, std::move(options));
    if (!impl->sockets.valid())
        return tl::unexpected(SearchError::http("failed to create the HTTP connection pool"));
    return std::shared_ptr<CurlPool>(new CurlPool(std::move(impl)));
}

namespace {

// The pool of one execution context: made by the first request on it, ended with the context, so that
// no libcurl handler outlives the reactor it waits in.
class PoolService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PoolService(asio::execution_context& context) : asio::execution_context::service(context) {}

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

CurlPool::~CurlPool() {
    asio::dispatch(impl_->strand, [impl = impl_] { impl->stop(); });
}

Result<Transfer> CurlPool::start(HttpRequest request, const asio::any_io_executor& executor) {
    // Header values are written as they are: a line feed in one would end the header block or add headers.
    for (const auto& h : request.headers) {
        if (utf8::has_control_character(h)) {
            return tl::unexpected(SearchError::http("a request header holds a control character"));
        }
    }
    auto state = std::make_shared<TransferState>(std::move(request));
    state->origin = https_origin(state->request.url);
    state->notes = &impl_->notes;
    auto channel = std::make_unique<TransferChannel>(executor, TRANSFER_CHANNEL_CAPACITY);
    state->channel = channel.get();
    CURL* easy = impl_->easies.take();
    if (easy == nullptr) return tl::unexpected(SearchError::http("failed to create an HTTP transfer"));
    state->easy = easy;
    if (!EasyHandles::prepare(easy, *state)) {
        lib().easy_cleanup(easy);
        state->easy = nullptr;
        return tl::unexpected(SearchError::http("failed to set the request headers"));
    }
    impl_->post(Impl::Command::Add, state);
    return Transfer(shared_from_this(), std::move(state), std::move(channel));
}

void CurlPool::request_unpause(const std::shared_ptr<TransferState>& state) {
    impl_->post(Impl::Command::Unpause, state);
}

void CurlPool::request_cancel(const std::shared_ptr<TransferState>& state) {
    impl_->post(Impl::Command::Cancel, state);
}

void CurlPool::request_abort(const std::shared_ptr<TransferState>& state) {
    impl_->post(Impl::Command::Abort, state);
}

}  // namespace veltrin::detail
