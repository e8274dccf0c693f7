#include "engine/curl_pool.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/curl_api.h"
#include "engine/curl_easy.h"
#include "engine/curl_multis.h"
#include "engine/curl_sockets.h"
#include "engine/origin_gate.h"
#include "platform/process_setup.h"
#include "util/utf8.h"

namespace veltrin::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Valid once CurlPool::create has loaded libcurl; no curl call happens before that.
const curl::Api& lib() { return *curl::api(); }

// Connections the process may hold at once (idle ones included), from the open-file limit: a connection is
// one descriptor, plus two for a resolver thread's socket pair while a host name is resolved, and the
// rest of the process (runtime, standard streams, the HTTP service) keeps a reserve. Transfers beyond it
// wait for a connection instead of failing with "Couldn't connect". 0: no limit.
long connection_limit() {
    const std::uint64_t files = platform::open_file_limit();
    if (files == 0) return 0;
    const std::uint64_t reserve = 64 + files / 8;
    if (files <= reserve + 3) return 1;
    return static_cast<long>(std::min<std::uint64_t>((files - reserve) / 3, LONG_MAX));
}

}  // namespace

struct CurlPool::Impl : std::enable_shared_from_this<CurlPool::Impl> {
    enum class Command { Add, Unpause, Cancel, Abort };

    Impl(asio::io_context& context, PoolOptions pool_options, long max_connections)
        : options(pool_options),
          strand(asio::make_strand(context.get_executor())),
          sockets(context),
          timer(context),
          easies(options.idle_max_age),
          multis(sockets, max_connections, options.pools) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // Only once no handler holds the pool any more: nothing runs on the strand now.
        for (auto& [easy, state] : active) {
            if (CURLM* multi = multis[state->shard].member.multi; multi != nullptr)
                lib().multi_remove_handle(multi, easy);
            lib().easy_cleanup(easy);
            state->easy = nullptr;
        }
    }

    // --- Set at construction; read-only afterwards, from any thread.
    const PoolOptions options;
    // Every libcurl call on the multi handles, and every field below marked "loop", runs on this strand.
    asio::strand<asio::io_context::executor_type> strand;

    // --- Loop, but for `easies`, which any thread may use.
    SocketSet sockets;  // declared before the multi handles, which remove their sockets from it as they go
    // The earliest libcurl timeout of any multi handle, or the idle pool close.
    asio::steady_timer timer;
    EasyHandles easies;
    MultiHandles multis;
    OriginGate gate;
    TurnNotes notes;
    // Transfers in a multi handle, by easy handle.
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> active;
    // libcurl closes a connection past CURLOPT_MAXAGE_CONN only when a new transfer looks at the pool;
    // once no transfer has run for the idle max age, every pooled connection is at least that old, and
    // the whole pool is closed by replacing the multi handles.
    bool pool_used = false;
    Clock::time_point last_activity = Clock::now();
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
    void add_to_multi(const std::shared_ptr<TransferState>& state);
    void leader_gone(TransferState& state);
    void release_connected_origins();
    void finish(TransferState& state, int code, std::string error);
    void drop(const std::shared_ptr<TransferState>& state);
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
    }
}

// Event-driven (curl_multi_socket_action) rather than curl_multi_perform: perform visits every transfer on
// every wake-up, which made a fan-out of a thousand requests quadratic. One turn hands libcurl the ready
// sockets (when the watch said so) and the due timeouts, then passes on what finished.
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
    if (pool_used && active.empty() && Clock::now() >= last_activity + options.idle_max_age) {
        pool_used = false;
        multis.remake();
    }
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

// The timer is set to the earliest libcurl timeout, or to the idle pool close while the pool is idle.
void CurlPool::Impl::schedule() {
    std::optional<Clock::time_point> at = multis.earliest_deadline();
    if (pool_used && active.empty()) {
        const auto close_at = last_activity + options.idle_max_age;
        if (!at || close_at < *at) at = close_at;
    }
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
    pool_used = true;
    if (gate.pass(state)) add_to_multi(state);
}

void CurlPool::Impl::add_to_multi(const std::shared_ptr<TransferState>& state) {
    state->shard = multis.pick(*state);
    MultiHandles::Handle& handle = multis[state->shard];
    if (handle.member.multi == nullptr) {
        finish(*state, CURLE_FAILED_INIT, "failed to create the HTTP connection pool");
    } else if (lib().multi_add_handle(handle.member.multi, state->easy) == CURLM_OK) {
        active.emplace(state->easy, state);
        ++handle.running;
        return;
    } else {
        finish(*state, CURLE_FAILED_INIT, "failed to add the transfer to the connection pool");
    }
    lib().easy_cleanup(state->easy);
    state->easy = nullptr;
    if (state->leading) leader_gone(*state);
}

void CurlPool::Impl::leader_gone(TransferState& state) {
    if (auto next = gate.leader_gone(state)) add_to_multi(next);
}

void CurlPool::Impl::release_connected_origins() {
    while (!notes.connected_origins.empty()) {
        const std::string origin = std::move(notes.connected_origins.back());
        notes.connected_origins.pop_back();
        for (auto& state : gate.open(origin)) add_to_multi(state);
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
    } else {
        MultiHandles::Handle& handle = multis[state->shard];
        lib().multi_remove_handle(handle.member.multi, state->easy);
        active.erase(state->easy);
        --handle.running;
    }
    easies.give_back(state->easy);
    state->easy = nullptr;
    last_activity = Clock::now();
    if (state->leading) leader_gone(*state);
}

// A transfer that never reached a multi handle (held at its origin's gate, or added after the stop).
void CurlPool::Impl::abandon(TransferState& state) {
    finish(state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
    state.held = false;
    easies.give_back(state.easy);
    state.easy = nullptr;
}

// The pool's last handle is gone: every transfer still known ends, and the reactor lets go of the pool's
// handlers, after which the pool itself goes.
void CurlPool::Impl::stop() {
    if (stopped) return;
    for (auto& state : gate.release_all()) abandon(*state);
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
    long max_connections = connection_limit();
    if (max_connections > 0)
        max_connections = std::max(1L, max_connections / static_cast<long>(options.pools));
    auto impl = std::make_shared<Impl>(context, options, max_connections);
    if (!impl->sockets.valid() || !impl->multis.create())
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
