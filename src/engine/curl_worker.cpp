#include "engine/curl_worker.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/curl_api.h"
#include "platform/process_setup.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace veltrin::detail {

namespace {

// Events a transfer may have waiting for its consumer. Data takes at most CAPACITY - 1 slots, so the final
// Done always fits and the strand never has to wait.
constexpr std::size_t CAPACITY = 8;
// Easy handles kept for reuse: as many as the pool keeps connections.
constexpr std::size_t MAX_IDLE_EASY = 1000;
// The pool is split over up to this many multi handles (shards), each with its share of the connections:
// libcurl looks through every connection to a host when it starts or ends a transfer, which made a
// fan-out of a thousand requests spend a quarter of its curl work in that search.
constexpr std::size_t MAX_SHARDS = 8;
// A shard may open at least this many connections (the expected concurrency to one host): fewer shards
// are made when the descriptor limit is lower, so no transfer waits for a connection it would have got
// from a single pool. https transfers to one origin all go to one shard, where HTTP/2 shares a connection.
constexpr long MIN_SHARD_CONNECTIONS = 1000;

// Valid once CurlWorker::create has loaded libcurl; no curl call happens before that.
const curl::Api& lib() { return *curl::api(); }

using Clock = std::chrono::steady_clock;

// The scheme, host and port of an https URL ("https://host:port"), or "" for any other URL. Transfers to
// one https origin may share an HTTP/2 connection.
std::string https_origin(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!ascii::iequals(url.substr(0, scheme.size()), scheme)) return {};
    const auto end = url.find_first_of("/?#", scheme.size());
    return std::string(url.substr(0, end));
}

// Connections the pool may hold at once (idle ones included), from the open-file limit: a connection is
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

struct TransferState : std::enable_shared_from_this<TransferState> {
    explicit TransferState(HttpRequest req) : request(std::move(req)) {}
    ~TransferState() {
        if (headers != nullptr) lib().slist_free_all(headers);
    }
    TransferState(const TransferState&) = delete;
    TransferState& operator=(const TransferState&) = delete;

    // The channel belongs to the consumer (Transfer), whose thread must destroy it while its execution
    // context is alive; the strand only borrows it under this mutex, and it is null once the consumer
    // has gone.
    std::mutex channel_mutex;
    EventChannel* channel = nullptr;
    HttpRequest request;
    CURL* easy = nullptr;  // owned by the strand once added
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Strand only: header bytes so far (status lines, headers, 1xx responses, trailers).
    std::size_t header_bytes = 0;
    bool header_overflow = false;
    // Strand only: the shard whose multi handle runs the transfer.
    std::size_t shard = 0;
    // Strand only: the https origin, and whether this transfer is the one whose connection decides
    // for the others to that origin (leading) or waits for that decision (held, not yet in the multi).
    std::string origin;
    bool leading = false;
    bool held = false;

    std::atomic<std::size_t> in_flight{0};  // Data events sent and not yet received
    std::atomic<bool> pause_flag{false};    // the consumer must ask for an unpause after its next receive
    bool paused = false;                    // strand only
    bool finished = false;                  // strand only: Done was sent or the transfer was dropped
    // Strand only: events made during this turn of the loop, handed over together at its end, so that
    // a small answer (data, then done) wakes its consumer once rather than twice.
    std::vector<TransferEvent> pending;
    CurlWorker::Impl* owner = nullptr;

    // Strand. Nothing is sent once the consumer has gone.
    void deliver(TransferEvent event) {
        std::lock_guard lock(channel_mutex);
        if (channel == nullptr) return;
        [[maybe_unused]] const bool done = event.kind == TransferEvent::Kind::Done;
        [[maybe_unused]] const bool sent = channel->try_send(boost::system::error_code{}, std::move(event));
        // Data never takes the last slot (on_write pauses first), and nothing follows Done.
        assert(sent || !done);
    }
};

struct CurlWorker::Impl : std::enable_shared_from_this<CurlWorker::Impl> {
    enum class CommandKind { Add, Unpause, Cancel, Abort };
    // Transfers to an https origin whose connection kind is not known yet wait until the first one's
    // connection is set up (ALPN has then said HTTP/2 or HTTP/1.1), and then all start at once: on HTTP/2
    // they share its connection, on HTTP/1.1 each opens its own. libcurl's own waiting (CURLOPT_PIPEWAIT)
    // instead holds them until another transfer *finishes* when the server turns out to be HTTP/1.1, which
    // ran a fan-out one request after another.
    struct Origin {
        TransferState* leader = nullptr;
        std::deque<std::shared_ptr<TransferState>> held;
    };
    // One multi handle and its timer. Fixed in number once create() has made them.
    struct Shard {
        Impl* impl = nullptr;
        std::uint32_t index = 0;
        CURLM* multi = nullptr;                     // strand only after create()
        std::optional<Clock::time_point> deadline;  // strand only
        std::size_t running = 0;                    // strand only: transfers in the multi handle
    };

    explicit Impl(asio::io_context& context)
        : strand(asio::make_strand(context.get_executor())), watch(context), timer(context) {}

    // --- Set by create() before any transfer; read-only afterwards, from any thread.
    WorkerOptions options;
    long max_connections = 0;
    // Certificate store replacing the system's, from SSL_CERT_FILE / SSL_CERT_DIR ("" = the system's).
    std::string ca_file;
    std::string ca_dir;
    // Whether the environment names a proxy that libcurl would use (read once, at creation).
    bool proxy_in_environment = false;
    // Every curl call on the multi handles, and every field marked "strand only", runs on this strand.
    asio::strand<asio::io_context::executor_type> strand;
    // curl's sockets sit in a private epoll set (registered by curl through on_socket); the runtime's
    // reactor watches that set's descriptor, which turns readable when any of them is ready. One
    // registration with the reactor, and curl may hand over any descriptor (the resolver's too).
    int epoll_fd = -1;
    asio::posix::stream_descriptor watch;
    // The earliest curl timeout of any shard, or the idle pool close.
    asio::steady_timer timer;
    // The shards themselves; their fields belong to the strand.
    std::vector<Shard> shards;

    // --- Guarded by mutex: taken by start() on the caller's thread and given back on the strand.
    std::mutex mutex;
    // Finished easy handles, reset and kept for the next transfers: initialising and freeing one per
    // request was a third of the curl work under fan-out.
    std::vector<CURL*> idle_easy;

    // --- Strand only.
    // Transfers in a multi handle, by easy handle.
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> active;
    std::unordered_map<std::string, Origin> origins;
    std::vector<std::string> decided;  // origins whose leader's connection is set up (from on_prereq)
    // Transfers with events queued during this turn, handed over together at its end.
    std::vector<std::shared_ptr<TransferState>> dirty;
    // libcurl closes a connection past CURLOPT_MAXAGE_CONN only when a new transfer looks at the pool;
    // once no transfer has run for the idle max age, every pooled connection is at least that old, and
    // the whole pool is closed by replacing the multi handles.
    bool pool_used = false;
    Clock::time_point last_activity = Clock::now();
    bool watching = false;                  // a wait on `watch` is pending
    std::optional<Clock::time_point> wake;  // what `timer` is set to, when it is pending
    bool stopped = false;

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // Only once no handler holds the worker any more: nothing runs on the strand now.
        for (auto& [easy, state] : active) {
            if (shards[state->shard].multi != nullptr)
                lib().multi_remove_handle(shards[state->shard].multi, easy);
            lib().easy_cleanup(easy);
            state->easy = nullptr;
        }
        for (CURL* easy : idle_easy) lib().easy_cleanup(easy);
        for (const Shard& shard : shards) {
            if (shard.multi != nullptr) lib().multi_cleanup(shard.multi);
        }
    }

    // Any thread. A handle carries the options every transfer shares from its first use on: a reused one
    // keeps them, where resetting it and setting them again cost some twenty allocations per request.
    CURL* take_easy() {
        {
            std::lock_guard lock(mutex);
            if (!idle_easy.empty()) {
                CURL* easy = idle_easy.back();
                idle_easy.pop_back();
                return easy;
            }
        }
        CURL* easy = lib().easy_init();
        if (easy != nullptr) set_shared_options(easy);
        return easy;
    }
    void set_shared_options(CURL* easy) const;
    // The handle forgets its transfer (whose state and header list go away with it) and keeps the rest.
    void recycle_easy(CURL* easy) {
        lib().easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        lib().easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        lib().easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        lib().easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
        {
            std::lock_guard lock(mutex);
            if (idle_easy.size() < MAX_IDLE_EASY) {
                idle_easy.push_back(easy);
                return;
            }
        }
        lib().easy_cleanup(easy);
    }
    // Any thread. Runs at once when the strand is free and the caller is a thread of the runtime: a request
    // goes out from the task that made it, with no hand-over to another thread.
    void post(CommandKind kind, std::shared_ptr<TransferState> state) {
        asio::dispatch(strand, [self = shared_from_this(), kind, state = std::move(state)] {
            self->run_command(kind, state);
            self->turn(false);
        });
    }

    // Strand only.
    bool setup_shard(Shard& shard) const;
    void run_command(CommandKind kind, const std::shared_ptr<TransferState>& state);
    void turn(bool sockets_ready);
    void schedule();
    void arm_watch();
    void take_socket_events();
    bool run_due_timeouts();
    // The pool's own waits (the watch, the timer) do not keep a runtime running: a task run to completion
    // on a private io_context ends when the task does, whatever the pool still watches. A wait stops
    // counting as outstanding work once started, and counts again as its handler begins, before the
    // scheduler takes that work back.
    void in_background() { strand.get_inner_executor().on_work_finished(); }
    void in_foreground() { strand.get_inner_executor().on_work_started(); }
    void abandon(TransferState& state);
    void stop();
    void take_finished();
    void take_finished(CURLM* multi);
    void add(const std::shared_ptr<TransferState>& state);
    void add_to_multi(const std::shared_ptr<TransferState>& state);
    std::size_t pick_shard(const TransferState& state) const;
    void leader_gone(TransferState& state);
    void release_decided();
    void close_idle_pool();
    void finish(TransferState& state, int code, std::string error);
    void drop(const std::shared_ptr<TransferState>& state);
    // Queue an event of `state` for the end of this turn, so that a small answer (data, then done) wakes
    // its consumer once rather than twice; flush() hands all of them over.
    void queue(TransferState& state, TransferEvent event) {
        if (state.pending.empty()) dirty.push_back(state.shared_from_this());
        state.pending.push_back(std::move(event));
    }
    void flush() {
        for (auto& state : dirty) {
            for (auto& event : state->pending) state->deliver(std::move(event));
            state->pending.clear();
        }
        dirty.clear();
    }
};

namespace {

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t bytes = size * count;
    if (state->in_flight.load() >= CAPACITY - 1) {
        // Raise the flag first, then look again: a receive in between either saw the flag or freed a slot.
        state->pause_flag.store(true);
        if (state->in_flight.load() >= CAPACITY - 1) {
            state->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    long status = 0;
    lib().easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    TransferEvent event;
    event.kind = TransferEvent::Kind::Data;
    event.status = status;
    event.data.assign(data, bytes);
    state->in_flight.fetch_add(1);
    state->owner->queue(*state, std::move(event));
    return bytes;
}

// Every header byte passes here, trailers after a chunked body included: libcurl bounds the headers of
// one response but not trailers, and keeps every one of them for its header API.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t bytes = size * count;
    state->header_bytes += bytes;
    if (state->header_bytes > MAX_RESPONSE_HEADER_BYTES) {
        state->header_overflow = true;
        return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    return bytes;
}

// Called once the transfer's connection is set up, before its request is sent.
int on_prereq(void* user, char*, char*, int, int) {
    auto* state = static_cast<TransferState*>(user);
    if (state->leading) {
        state->leading = false;
        state->owner->decided.push_back(state->origin);
    }
    return CURL_PREREQFUNC_OK;
}

// Curl tells which sockets to watch for what; the watch list is the epoll set. What a socket is
// registered for is kept with it in curl (curl_multi_assign, handed back as `registered`), so a socket is
// added once and changed only when its interest changes: curl repeats the same request on every turn.
int on_socket(CURL*, curl_socket_t socket, int what, void* user, void* registered) {
    auto* shard = static_cast<CurlWorker::Impl::Shard*>(user);
    auto* impl = shard->impl;
    if (what == CURL_POLL_REMOVE) {
        // curl forgets the socket's assignment itself; the socket may already be closed (EBADF).
        epoll_ctl(impl->epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    // Non-null: CURL_POLL_IN, _OUT and _INOUT are 1 to 3.
    const auto was = reinterpret_cast<std::uintptr_t>(registered);
    if (was == static_cast<std::uintptr_t>(what)) return 0;
    epoll_event event{};
    // Its shard in the upper half, the descriptor in the lower (take_socket_events splits them again).
    event.data.u64 = (std::uint64_t{shard->index} << 32) | static_cast<std::uint32_t>(socket);
    if ((what & CURL_POLL_IN) != 0) event.events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) event.events |= EPOLLOUT;
    if (was == 0) {
        // A descriptor number curl reuses after a close it did not report is still in the set.
        if (epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
            epoll_ctl(impl->epoll_fd, EPOLL_CTL_MOD, socket, &event);
        }
    } else {
        epoll_ctl(impl->epoll_fd, EPOLL_CTL_MOD, socket, &event);
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an interest value, never dereferenced
    lib().multi_assign(shard->multi, socket, reinterpret_cast<void*>(static_cast<std::uintptr_t>(what)));
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* shard = static_cast<CurlWorker::Impl::Shard*>(user);
    if (timeout_ms < 0) {
        shard->deadline.reset();
    } else {
        shard->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

}  // namespace

void CurlWorker::Impl::finish(TransferState& state, int code, std::string error) {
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
    queue(state, std::move(event));
}

void CurlWorker::Impl::drop(const std::shared_ptr<TransferState>& state) {
    if (state->easy == nullptr) return;
    if (state->held) {
        auto& held = origins[state->origin].held;
        held.erase(std::remove(held.begin(), held.end(), state), held.end());
        state->held = false;
    } else {
        Shard& shard = shards[state->shard];
        lib().multi_remove_handle(shard.multi, state->easy);
        active.erase(state->easy);
        --shard.running;
    }
    recycle_easy(state->easy);
    state->easy = nullptr;
    last_activity = Clock::now();
    if (state->leading) leader_gone(*state);
}

void CurlWorker::Impl::add(const std::shared_ptr<TransferState>& state) {
    pool_used = true;
    if (!state->origin.empty()) {
        Origin& origin = origins[state->origin];
        if (origin.leader != nullptr) {
            state->held = true;
            origin.held.push_back(state);
            return;
        }
        origin.leader = state.get();
        state->leading = true;
    }
    add_to_multi(state);
}

// https transfers to one origin share a shard (and so, on HTTP/2, a connection). Others go to the shard
// running the fewest, the first on a tie: one request after another stays on one shard and reuses its
// connection, and a fan-out spreads evenly, and again the same way once the pool is warm.
std::size_t CurlWorker::Impl::pick_shard(const TransferState& state) const {
    if (shards.size() == 1) return 0;
    if (!state.origin.empty()) return std::hash<std::string>{}(state.origin) % shards.size();
    std::size_t best = 0;
    for (std::size_t i = 1; i < shards.size(); ++i) {
        if (shards[i].running < shards[best].running) best = i;
    }
    return best;
}

void CurlWorker::Impl::add_to_multi(const std::shared_ptr<TransferState>& state) {
    state->shard = pick_shard(*state);
    CURLM* multi = shards[state->shard].multi;
    if (multi == nullptr) {
        finish(*state, CURLE_FAILED_INIT, "failed to create the HTTP connection pool");
    } else if (lib().multi_add_handle(multi, state->easy) == CURLM_OK) {
        active.emplace(state->easy, state);
        ++shards[state->shard].running;
        return;
    } else {
        finish(*state, CURLE_FAILED_INIT, "failed to add the transfer to the connection pool");
    }
    lib().easy_cleanup(state->easy);
    state->easy = nullptr;
    if (state->leading) leader_gone(*state);
}

// The leader ended before its connection was set up (refused, TLS failure, timeout, cancelled): the next
// waiting transfer tries in its place.
void CurlWorker::Impl::leader_gone(TransferState& state) {
    state.leading = false;
    auto it = origins.find(state.origin);
    if (it == origins.end()) return;
    Origin& origin = it->second;
    if (origin.leader == &state) origin.leader = nullptr;
    if (origin.leader != nullptr) return;
    if (origin.held.empty()) {
        origins.erase(it);
        return;
    }
    auto next = std::move(origin.held.front());
    origin.held.pop_front();
    next->held = false;
    next->leading = true;
    origin.leader = next.get();
    add_to_multi(next);
}

void CurlWorker::Impl::release_decided() {
    while (!decided.empty()) {
        const std::string key = std::move(decided.back());
        decided.pop_back();
        auto it = origins.find(key);
        if (it == origins.end()) continue;
        auto held = std::move(it->second.held);
        origins.erase(it);
        for (auto& state : held) {
            state->held = false;
            add_to_multi(state);
        }
    }
}

bool CurlWorker::Impl::setup_shard(Shard& shard) const {
    CURLM* multi = lib().multi_init();
    shard.multi = multi;
    if (multi == nullptr) return false;
    lib().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
    lib().multi_setopt(multi, CURLMOPT_SOCKETDATA, &shard);
    lib().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    lib().multi_setopt(multi, CURLMOPT_TIMERDATA, &shard);
    // The pool as a whole keeps at most 1000 idle connections, shared out over the shards: plain http
    // transfers to one host spread over every shard, and that host must not end up with more idle
    // connections than one pool would keep. Both bounds stay within the descriptors we may open.
    // With a pool per runtime loop, each keeps its share of those 1000.
    const auto count = static_cast<long>(shards.size());
    long idle = std::max(1L, 1000 / static_cast<long>(options.pools) / count);
    if (max_connections > 0) {
        const long total = std::max(1L, max_connections / count);
        idle = std::min(idle, total);
        lib().multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, total);
    }
    lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle);
    return true;
}

void CurlWorker::Impl::close_idle_pool() {
    pool_used = false;
    for (Shard& shard : shards) {
        if (shard.multi != nullptr) lib().multi_cleanup(shard.multi);
        shard.multi = nullptr;
        shard.deadline.reset();
        // A multi handle without transfers needs nothing but memory; should it fail, the next add to it
        // fails cleanly with the pool error.
        setup_shard(shard);
    }
}

void CurlWorker::Impl::run_command(CommandKind kind, const std::shared_ptr<TransferState>& state) {
    switch (kind) {
        case CommandKind::Add:
            if (stopped) {
                abandon(*state);
                flush();
                return;
            }
            add(state);
            break;
        case CommandKind::Unpause:
            if (state->easy != nullptr && state->paused) {
                state->paused = false;
                // May call on_write at once, which may pause again.
                lib().easy_pause(state->easy, CURLPAUSE_CONT);
            }
            break;
        case CommandKind::Cancel:
            state->finished = true;
            drop(state);
            break;
        case CommandKind::Abort:
            if (state->finished) break;
            finish(*state, CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
            // Removing a transfer that has not completed closes its connection (unless HTTP/2 shares it with
            // others: then only its stream is reset); the pool never hands that connection out again.
            drop(state);
            break;
    }
}

void CurlWorker::Impl::take_finished() {
    for (const Shard& shard : shards) {
        if (shard.multi != nullptr) take_finished(shard.multi);
    }
}

void CurlWorker::Impl::take_finished(CURLM* multi) {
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
            error =
                state->error_buffer[0] != '\0' ? std::string(state->error_buffer) : lib().easy_strerror(code);
        }
        finish(*state, static_cast<int>(code), std::move(error));
        drop(state);
    }
}

// Event-driven (curl_multi_socket_action) rather than curl_multi_perform: perform visits every transfer on
// every wake-up, which made a fan-out of a thousand requests quadratic. One turn hands curl the ready
// sockets (when the watch said so) and the due timeouts, then passes on what finished.
void CurlWorker::Impl::turn(bool sockets_ready) {
    if (stopped) return;
    // The reactor reports the epoll set by edges: the watch is armed before the set is emptied, so that an
    // event arriving after the last look makes a new edge rather than waiting for the next one. A turn
    // made by a command looks too when no watch is armed (its transfer's socket is new to the set).
    bool look = sockets_ready || !watching;
    // Adding or unpausing a transfer, and socket events, may set a zero timeout: run those now rather
    // than after another trip round the reactor.
    for (int round = 0; round < 4; ++round) {
        const bool timed_out = run_due_timeouts();
        if (!look && !timed_out) break;
        if (look) {
            if (!watching) arm_watch();
            take_socket_events();
            look = false;
        }
    }
    take_finished();
    release_decided();
    if (pool_used && active.empty() && Clock::now() >= last_activity + options.idle_max_age)
        close_idle_pool();
    flush();
    schedule();
}

// Hands curl every ready socket of the epoll set.
void CurlWorker::Impl::take_socket_events() {
    constexpr int MAX_EVENTS = 256;
    std::array<epoll_event, MAX_EVENTS> events{};
    int running = 0;
    for (;;) {
        const int ready = epoll_wait(epoll_fd, events.data(), MAX_EVENTS, 0);
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
            int flags = 0;
            if ((what & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
            if ((what & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
            if ((what & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
            const auto fd = static_cast<curl_socket_t>(tag & 0xFFFFFFFFU);
            const Shard& shard = shards[static_cast<std::size_t>(tag >> 32)];
            if (shard.multi != nullptr) lib().multi_socket_action(shard.multi, fd, flags, &running);
        }
        if (ready < MAX_EVENTS) return;
    }
}

// Runs the timeouts that are due; whether there were any.
bool CurlWorker::Impl::run_due_timeouts() {
    bool any = false;
    int running = 0;
    const auto now = Clock::now();
    for (Shard& shard : shards) {
        if (shard.deadline && now >= *shard.deadline && shard.multi != nullptr) {
            shard.deadline.reset();
            any = true;
            lib().multi_socket_action(shard.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
    }
    return any;
}

void CurlWorker::Impl::arm_watch() {
    watching = true;
    // Plain handlers on the context, which hand over to the strand: a wait then counts as one unit of work,
    // which in_background() takes back (a handler bound to the strand would hold a second one).
    watch.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                         self->in_foreground();
                         asio::dispatch(self->strand, [self, ec] {
                             self->watching = false;
                             if (!ec) self->turn(true);
                         });
                     });
    in_background();
}

// The timer is set to the earliest shard deadline, or to the idle pool close while the pool is idle.
void CurlWorker::Impl::schedule() {
    std::optional<Clock::time_point> at;
    for (const Shard& shard : shards) {
        if (shard.deadline && (!at || *shard.deadline < *at)) at = shard.deadline;
    }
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

// A transfer that never reached a multi handle (held at its origin's gate, or added after the stop).
void CurlWorker::Impl::abandon(TransferState& state) {
    finish(state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
    state.held = false;
    recycle_easy(state.easy);
    state.easy = nullptr;
}

// The worker's last handle is gone: every transfer still known ends, and the reactor lets go of the
// worker's handlers, after which the worker itself goes.
void CurlWorker::Impl::stop() {
    if (stopped) return;
    for (auto& [key, origin] : origins) {
        for (auto& state : origin.held) abandon(*state);
        origin.held.clear();
        origin.leader = nullptr;
    }
    origins.clear();
    while (!active.empty()) {
        auto state = active.begin()->second;
        state->leading = false;
        finish(*state, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
        drop(state);
    }
    flush();
    stopped = true;
    wake.reset();
    timer.cancel();
    boost::system::error_code ignored;
    watch.cancel(ignored);
}

CurlWorker::CurlWorker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<CurlWorker>> CurlWorker::create(asio::io_context& context, WorkerOptions options) {
    if (curl::api() == nullptr) return tl::unexpected(SearchError::http(curl::load_error()));
    auto impl = std::make_shared<Impl>(context);
    impl->options = options;
    if (impl->options.idle_max_age < std::chrono::seconds(1))
        impl->options.idle_max_age = std::chrono::seconds(1);
    impl->max_connections = connection_limit();
    impl->options.pools = std::clamp<std::size_t>(impl->options.pools, 1, 1024);
    const auto pools = static_cast<long>(impl->options.pools);
    if (impl->max_connections > 0) impl->max_connections = std::max(1L, impl->max_connections / pools);
    // The usual OpenSSL variables, for a private gateway's (or a test's) certificate authority.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) impl->ca_file = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) impl->ca_dir = dir;
    // The variables libcurl reads for http and https URLs (it ignores an upper-case HTTP_PROXY).
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (std::getenv(name) != nullptr) impl->proxy_in_environment = true;
    }
    impl->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (impl->epoll_fd < 0)
        return tl::unexpected(SearchError::http("failed to create the HTTP connection pool"));
    boost::system::error_code assigned;
    impl->watch.assign(impl->epoll_fd, assigned);  // the watch owns (and closes) the set from now on
    std::size_t shard_count = MAX_SHARDS;
    if (impl->max_connections > 0) {
        shard_count = std::clamp<std::size_t>(
            static_cast<std::size_t>(impl->max_connections / MIN_SHARD_CONNECTIONS), 1, MAX_SHARDS);
    }
    impl->shards.resize(shard_count);
    bool shards_ok = !assigned;
    for (std::size_t i = 0; i < shard_count; ++i) {
        impl->shards[i].impl = impl.get();
        impl->shards[i].index = static_cast<std::uint32_t>(i);
        shards_ok = shards_ok && impl->setup_shard(impl->shards[i]);
    }
    if (!shards_ok) return tl::unexpected(SearchError::http("failed to create the HTTP connection pool"));
    return std::shared_ptr<CurlWorker>(new CurlWorker(std::move(impl)));
}

namespace {

// The pool of one execution context: made by the first request on it, ended with the context, so that
// no curl handler outlives the reactor it waits in.
class PoolService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PoolService(asio::execution_context& context) : asio::execution_context::service(context) {}

    Result<std::shared_ptr<CurlWorker>> pool(asio::io_context& context, const WorkerOptions& options) {
        std::lock_guard lock(mutex_);
        if (!worker_) {
            auto created = CurlWorker::create(context, options);
            if (!created) return tl::unexpected(created.error());
            worker_ = std::move(*created);
        }
        return worker_;
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        worker_.reset();
    }
    std::mutex mutex_;
    std::shared_ptr<CurlWorker> worker_;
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

Result<std::shared_ptr<CurlWorker>> CurlWorker::of(const asio::any_io_executor& executor,
                                                   WorkerOptions options) {
    asio::io_context* context = io_context_of(executor);
    if (context == nullptr) return tl::unexpected(SearchError::http("the HTTP client needs an io_context"));
    return asio::use_service<PoolService>(*context).pool(*context, options);
}

CurlWorker::~CurlWorker() {
    asio::dispatch(impl_->strand, [impl = impl_] { impl->stop(); });
}

void CurlWorker::Impl::set_shared_options(CURL* easy) const {
    lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    lib().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
    lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    lib().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
    lib().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 60L);
    // HTTP/2 when the TLS handshake offers it; plain http stays HTTP/1.1. Transfers share an HTTP/2
    // connection through the origin gate of the worker (see Impl::Origin), never CURLOPT_PIPEWAIT.
    // libcurl 7.88 has no HTTP/2 PING keep-alive for multi transfers (an interval of 30 s and a timeout of
    // 10 s would be wanted): CURLOPT_UPKEEP_INTERVAL_MS only acts on explicit curl_easy_upkeep() calls. Idle
    // connections are instead bounded by CURLOPT_MAXAGE_CONN below, the idle pool close and TCP keep-alive.
    lib().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    lib().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_max_age.count()));
    // The operating system's certificate store (this is the default bundle on Linux; on Windows the flag
    // switches OpenSSL builds to the system store), unless SSL_CERT_FILE / SSL_CERT_DIR name another.
    lib().easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (!ca_file.empty()) lib().easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) lib().easy_setopt(easy, CURLOPT_CAPATH, ca_dir.c_str());
    // Without a proxy in the environment, say so once: libcurl would otherwise look for one (five getenv
    // calls and copies) on every transfer. With one, libcurl keeps choosing per URL (no_proxy included).
    if (!proxy_in_environment) {
        lib().easy_setopt(easy, CURLOPT_PROXY, "");
        lib().easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
}

Result<Transfer> CurlWorker::start(HttpRequest request, const asio::any_io_executor& executor) {
    // Header values are written as they are: a line feed in one would end the header block or add headers.
    for (const auto& h : request.headers) {
        if (utf8::has_control_character(h)) {
            return tl::unexpected(SearchError::http("a request header holds a control character"));
        }
    }
    auto state = std::make_shared<TransferState>(std::move(request));
    state->origin = https_origin(state->request.url);
    auto channel = std::make_unique<EventChannel>(executor, CAPACITY);
    state->channel = channel.get();
    CURL* easy = impl_->take_easy();
    if (easy == nullptr) return tl::unexpected(SearchError::http("failed to create an HTTP transfer"));
    state->easy = easy;
    state->owner = impl_.get();
    for (const auto& h : state->request.headers) {
        curl_slist* next = lib().slist_append(state->headers, h.c_str());
        if (next == nullptr) {
            lib().easy_cleanup(easy);
            state->easy = nullptr;
            return tl::unexpected(SearchError::http("failed to set the request headers"));
        }
        state->headers = next;
    }
    const auto& req = state->request;
    const auto timeout_ms = static_cast<long>(std::min<std::uint64_t>(req.timeout_ms, LONG_MAX));
    lib().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    lib().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    lib().easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers);
    lib().easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    lib().easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    lib().easy_setopt(easy, CURLOPT_PREREQDATA, state.get());
    lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
    // Total time from connecting until the whole body has been read.
    lib().easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);

    impl_->post(Impl::CommandKind::Add, state);
    return Transfer(shared_from_this(), std::move(state), std::move(channel));
}

void CurlWorker::request_unpause(const std::shared_ptr<TransferState>& state) {
    impl_->post(Impl::CommandKind::Unpause, state);
}

void CurlWorker::request_cancel(const std::shared_ptr<TransferState>& state) {
    impl_->post(Impl::CommandKind::Cancel, state);
}

void CurlWorker::request_abort(const std::shared_ptr<TransferState>& state) {
    impl_->post(Impl::CommandKind::Abort, state);
}

Transfer::Transfer(std::shared_ptr<CurlWorker> worker, std::shared_ptr<TransferState> state,
                   std::unique_ptr<EventChannel> channel)
    : worker_(std::move(worker)), state_(std::move(state)), channel_(std::move(channel)) {}

Transfer::Transfer(Transfer&&) noexcept = default;

Transfer::~Transfer() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->channel_mutex);
        state_->channel = nullptr;
    }
    if (!done_) worker_->request_cancel(state_);
}

void Transfer::abort() const {
    if (state_) worker_->request_abort(state_);
}

asio::awaitable<TransferEvent> Transfer::next() {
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
        state_->in_flight.fetch_sub(1);
        if (state_->pause_flag.exchange(false)) worker_->request_unpause(state_);
    }
    co_return event;
}

}  // namespace veltrin::detail
