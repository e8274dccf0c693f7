#include "engine/curl_loop.h"

#include <algorithm>

#include "engine/connection_budget.h"
#include "engine/curl_api.h"

namespace veltrin::detail {

namespace {

// Valid once the pool has loaded libcurl; no curl call happens before that.
const curl::Api& lib() { return *curl::api(); }

// Idle connections the process keeps, divided among the pools.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 1000;

}  // namespace

CurlLoop::CurlLoop(asio::io_context& context, std::chrono::seconds idle_max_age, std::size_t pools,
                   std::shared_ptr<ConnectionBudget> connections)
    : connections_(std::move(connections)),
      strand_(asio::make_strand(context.get_executor())),
      sockets_(context),
      timer_(context),
      easies_(idle_max_age),
      multis_(sockets_, std::max<std::size_t>(1, MAX_IDLE_CONNECTIONS / std::max<std::size_t>(pools, 1)),
              idle_max_age) {}

CurlLoop::~CurlLoop() {
    // Only once no handler holds the loop any more: nothing runs on the strand now.
    for (auto& [easy, state] : active_) {
        if (CURLM* multi = multis_[state->multi_index].member.multi; multi != nullptr)
            lib().multi_remove_handle(multi, easy);
        lib().easy_cleanup(easy);
        state->easy = nullptr;
        give_back_place(*state);
    }
}

void CurlLoop::post(Command command, std::shared_ptr<TransferState> state) {
    asio::dispatch(strand_, [self = shared_from_this(), command, state = std::move(state)] {
        self->run_command(command, state);
        self->turn(false);
    });
}

void CurlLoop::stop_soon() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->stop(); });
}

void CurlLoop::run_command(Command command, const std::shared_ptr<TransferState>& state) {
    switch (command) {
        case Command::Add:
            if (stopped_) {
                abandon(*state);
                notes_.hand_over();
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
// sockets (when the watch said so) and the due timeouts, then passes on what finished, admits what waited
// for a place, and closes the multi handles that have been idle for long.
void CurlLoop::turn(bool sockets_ready) {
    if (stopped_) return;
    // The watch is armed before the set is emptied (see SocketSet::async_wait). A turn made by a command
    // looks too when no watch is armed (its transfer's socket is new to the set).
    bool look = sockets_ready || !watching_;
    // Adding or unpausing a transfer, and socket events, may set a zero timeout: run those now rather
    // than after another trip round the reactor.
    for (int round = 0; round < 4; ++round) {
        const bool timed_out = multis_.run_due_timeouts();
        if (!look && !timed_out) break;
        if (look) {
            if (!watching_) arm_watch();
            take_socket_events();
            look = false;
        }
    }
    take_finished();
    release_connected_origins();
    admit_waiting();
    multis_.close_idle();
    notes_.hand_over();
    schedule();
}

void CurlLoop::take_socket_events() {
    SocketSet::Batch batch;
    for (;;) {
        const std::size_t ready = sockets_.take_ready(batch);
        for (std::size_t i = 0; i < ready; ++i) multis_.act(batch[i]);
        if (ready < batch.size()) return;
    }
}

void CurlLoop::take_finished() {
    for (std::size_t i = 0; i < multis_.size(); ++i) {
        CURLM* multi = multis_[i].member.multi;
        if (multi == nullptr) continue;
        int queued = 0;
        while (CURLMsg* message = lib().multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = active_.find(message->easy_handle);
            if (it == active_.end()) continue;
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

void CurlLoop::arm_watch() {
    watching_ = true;
    // Plain handlers on the context, which hand over to the strand: a wait then counts as one unit of work,
    // which in_background() takes back (a handler bound to the strand would hold a second one).
    sockets_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->in_foreground();
        asio::dispatch(self->strand_, [self, ec] {
            self->watching_ = false;
            if (!ec) self->turn(true);
        });
    });
    in_background();
}

void CurlLoop::schedule() {
    const std::optional<Clock::time_point> at = multis_.next_wake();
    // A timer already set no later than needed stays: it fires early at worst, and that turn sets it
    // again. Moving it on every change cost a timerfd call per transfer under fan-out.
    if (!at || (wake_ && *wake_ <= *at)) return;
    wake_ = at;
    timer_.expires_at(*at);
    timer_.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
        self->in_foreground();
        if (ec) return;
        asio::dispatch(self->strand_, [self, at] {
            if (self->wake_ != at) return;
            self->wake_.reset();
            self->turn(false);
        });
    });
    in_background();
}

void CurlLoop::add(const std::shared_ptr<TransferState>& state) {
    if (gate_.pass(state)) admit(state);
}

// A transfer that may go on reaches a multi handle once it has a place of the budget; until then it
// waits, behind those that came before it.
void CurlLoop::admit(const std::shared_ptr<TransferState>& state) {
    if (waiting_.empty() && connections_->try_take()) {
        state->has_place = true;
        add_to_multi(state);
        return;
    }
    state->waiting = true;
    waiting_.push_back(state);
    watch_budget();
}

void CurlLoop::admit_waiting() {
    while (!waiting_.empty() && connections_->try_take()) {
        auto state = std::move(waiting_.front());
        waiting_.pop_front();
        state->waiting = false;
        state->has_place = true;
        add_to_multi(state);
    }
    if (!waiting_.empty()) watch_budget();
}

// Places come free when transfers of any pool end: the budget says so, and a turn admits what it can.
void CurlLoop::watch_budget() {
    if (budget_watched_) return;
    budget_watched_ = true;
    // Posted, never run inline: the budget may call back at once, in the middle of this turn.
    connections_->when_free([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            asio::post(self->strand_, [self] {
                self->budget_watched_ = false;
                self->turn(false);
            });
        }
    });
}

void CurlLoop::add_to_multi(const std::shared_ptr<TransferState>& state) {
    const std::optional<MultiHandles::Place> place = multis_.place();
    if (!place) {
        finish(*state, CURLE_FAILED_INIT, "failed to create the HTTP connection pool");
    } else {
        state->multi_index = place->index;
        const long one_shot = place->one_shot ? 1L : 0L;
        lib().easy_setopt(state->easy, CURLOPT_FORBID_REUSE, one_shot);
        // An https transfer may still share an HTTP/2 connection; plain http never can.
        lib().easy_setopt(state->easy, CURLOPT_FRESH_CONNECT, state->origin.empty() ? one_shot : 0L);
        if (lib().multi_add_handle(multis_[place->index].member.multi, state->easy) == CURLM_OK) {
            active_.emplace(state->easy, state);
            return;
        }
        multis_.left(place->index);
        finish(*state, CURLE_FAILED_INIT, "failed to add the transfer to the connection pool");
    }
    lib().easy_cleanup(state->easy);
    state->easy = nullptr;
    give_back_place(*state);
    if (state->leading) leader_gone(*state);
}

void CurlLoop::leader_gone(TransferState& state) {
    if (auto next = gate_.leader_gone(state)) admit(next);
}

void CurlLoop::release_connected_origins() {
    while (!notes_.connected_origins.empty()) {
        const std::string origin = std::move(notes_.connected_origins.back());
        notes_.connected_origins.pop_back();
        for (auto& state : gate_.open(origin)) admit(state);
    }
}

void CurlLoop::finish(TransferState& state, int code, std::string error) {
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

void CurlLoop::drop(const std::shared_ptr<TransferState>& state) {
    if (state->easy == nullptr) return;
    if (state->held) {
        gate_.remove(state);
    } else if (state->waiting) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), state));
        state->waiting = false;
    } else {
        lib().multi_remove_handle(multis_[state->multi_index].member.multi, state->easy);
        active_.erase(state->easy);
        multis_.left(state->multi_index);
    }
    easies_.give_back(state->easy);
    state->easy = nullptr;
    give_back_place(*state);
    if (state->leading) leader_gone(*state);
}

void CurlLoop::give_back_place(TransferState& state) {
    if (!state.has_place) return;
    state.has_place = false;
    connections_->give_back();
}

// A transfer that never reached a multi handle (held at its origin's gate, waiting for a place, or added
// after the stop).
void CurlLoop::abandon(TransferState& state) {
    finish(state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
    state.held = false;
    state.waiting = false;
    easies_.give_back(state.easy);
    state.easy = nullptr;
}

// The pool's last handle is gone: every transfer still known ends, and the reactor lets go of the pool's
// handlers, after which the pool itself goes.
void CurlLoop::stop() {
    if (stopped_) return;
    for (auto& state : gate_.release_all()) abandon(*state);
    for (auto& state : waiting_) abandon(*state);
    waiting_.clear();
    while (!active_.empty()) {
        auto state = active_.begin()->second;
        state->leading = false;
        finish(*state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
        drop(state);
    }
    notes_.hand_over();
    stopped_ = true;
    wake_.reset();
    timer_.cancel();
    sockets_.cancel();
}

}  // namespace veltrin::detail
