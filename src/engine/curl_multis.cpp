#include "engine/curl_multis.h"

#include <algorithm>
#include <functional>

#include "engine/curl_api.h"
#include "engine/curl_transfer.h"

namespace veltrin::detail {

namespace {

// The pool is split over up to this many multi handles.
constexpr std::size_t MAX_SHARDS = 8;
// A handle may open at least this many connections (the expected concurrency to one host): fewer handles
// are made when the descriptor limit is lower, so no transfer waits for a connection it would have got
// from a single one. https transfers to one origin all go to one handle, where HTTP/2 shares a connection.
constexpr long MIN_SHARD_CONNECTIONS = 1000;

const curl::Api& lib() { return *curl::api(); }

}  // namespace

MultiHandles::MultiHandles(SocketSet& sockets, long max_connections, std::size_t pools)
    : sockets_(sockets), max_connections_(max_connections), pools_(pools) {}

MultiHandles::~MultiHandles() {
    for (const auto& handle : handles_) {
        if (handle->member.multi != nullptr) lib().multi_cleanup(handle->member.multi);
    }
}

bool MultiHandles::create() {
    std::size_t count = MAX_SHARDS;
    if (max_connections_ > 0) {
        count = std::clamp<std::size_t>(static_cast<std::size_t>(max_connections_ / MIN_SHARD_CONNECTIONS), 1,
                                        MAX_SHARDS);
    }
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
        auto handle = std::make_unique<Handle>();
        handle->member.set = &sockets_;
        handle->member.index = static_cast<std::uint32_t>(i);
        handles_.push_back(std::move(handle));
    }
    for (auto& handle : handles_) ok = setup(*handle) && ok;
    return ok;
}

bool MultiHandles::setup(Handle& handle) const {
    CURLM* multi = lib().multi_init();
    handle.member.multi = multi;
    if (multi == nullptr) return false;
    SocketSet::join(handle.member);
    lib().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    lib().multi_setopt(multi, CURLMOPT_TIMERDATA, &handle);
    // The pool as a whole keeps at most 1000 idle connections, shared out over the handles: plain http
    // transfers to one host spread over every handle, and that host must not end up with more idle
    // connections than one pool would keep. Both bounds stay within the descriptors we may open.
    // With a pool per runtime loop, each keeps its share of those 1000.
    const auto count = static_cast<long>(handles_.size());
    long idle = std::max(1L, 1000 / static_cast<long>(pools_) / count);
    if (max_connections_ > 0) {
        const long total = std::max(1L, max_connections_ / count);
        idle = std::min(idle, total);
        lib().multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, total);
    }
    lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle);
    return true;
}

int MultiHandles::on_timer(CURLM*, long timeout_ms, void* user) {
    auto* handle = static_cast<Handle*>(user);
    if (timeout_ms < 0) {
        handle->deadline.reset();
    } else {
        handle->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

// https transfers to one origin share a handle (and so, on HTTP/2, a connection). Others go to the handle
// running the fewest, the first on a tie: one request after another stays on one handle and reuses its
// connection, and a fan-out spreads evenly, and again the same way once the pool is warm.
std::size_t MultiHandles::pick(const TransferState& state) const {
    if (handles_.size() == 1) return 0;
    if (!state.origin.empty()) return std::hash<std::string>{}(state.origin) % handles_.size();
    std::size_t best = 0;
    for (std::size_t i = 1; i < handles_.size(); ++i) {
        if (handles_[i]->running < handles_[best]->running) best = i;
    }
    return best;
}

void MultiHandles::act(const SocketSet::Ready& ready) {
    if (ready.index >= handles_.size()) return;
    CURLM* multi = handles_[ready.index]->member.multi;
    int running = 0;
    if (multi != nullptr) lib().multi_socket_action(multi, ready.socket, ready.flags, &running);
}

bool MultiHandles::run_due_timeouts() {
    bool any = false;
    int running = 0;
    const auto now = Clock::now();
    for (const auto& handle : handles_) {
        if (handle->deadline && now >= *handle->deadline && handle->member.multi != nullptr) {
            handle->deadline.reset();
            any = true;
            lib().multi_socket_action(handle->member.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
    }
    return any;
}

std::optional<MultiHandles::Clock::time_point> MultiHandles::earliest_deadline() const {
    std::optional<Clock::time_point> at;
    for (const auto& handle : handles_) {
        if (handle->deadline && (!at || *handle->deadline < *at)) at = handle->deadline;
    }
    return at;
}

void MultiHandles::remake() {
    for (auto& handle : handles_) {
        if (handle->member.multi != nullptr) lib().multi_cleanup(handle->member.multi);
        handle->member.multi = nullptr;
        handle->deadline.reset();
        // A multi handle without transfers needs nothing but memory; should it fail, the next add to it
        // fails cleanly with the pool error.
        setup(*handle);
    }
}

}  // namespace veltrin::detail
