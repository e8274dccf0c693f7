/*
 * Spreads transfers over several libcurl multi handles and keeps the time at which each next needs
 * attention. A transfer enters through place(), which opens its handle when needed and counts it,
 * and every successful place() needs one left() with the same index, or the handle never becomes
 * idle. libcurl reports its timeouts through on_timer, which only stores a deadline; next_wake()
 * exposes the earliest one, and run_due_timeouts() and close_idle() act on what is due. Closed
 * handles stay in the vector, so an index remains valid for the life of the object.
 */
#include "engine/curl_multis.h"

#include <algorithm>

#include "engine/curl_api.h"

namespace veltrin::detail {

namespace {

// The most transfers one multi handle takes at once.
constexpr std::size_t TRANSFERS_PER_HANDLE = 100;

const curl::Api& lib() { return *curl::api(); }

}  // namespace

// The handle count rounds up: an idle share of 250 gives (250 + 99) / 100 = 3 keeping handles,
// with capacities 84, 83 and 83, because the remainder of 250 / 3 goes to the first ones. A share
// of 0 counts as 1, so there is at least one keeping handle and the division by keeping_ is
// defined.
MultiHandles::MultiHandles(SocketSet& sockets, std::size_t idle_share, std::chrono::seconds idle_max_age)
    : sockets_(sockets),
      idle_max_age_(idle_max_age),
      keeping_((std::max<std::size_t>(idle_share, 1) + TRANSFERS_PER_HANDLE - 1) / TRANSFERS_PER_HANDLE) {
    // The keeping handles share the idle connections out between them.
    const std::size_t share = std::max<std::size_t>(idle_share, 1);
    for (std::size_t i = 0; i < keeping_; ++i) {
        auto handle = std::make_unique<Handle>();
        handle->member.set = &sockets_;
        handle->member.index = static_cast<std::uint32_t>(i);
        handle->capacity = share / keeping_ + (i < share % keeping_ ? 1 : 0);
        handle->keeps = true;
        handles_.push_back(std::move(handle));
    }
}

MultiHandles::~MultiHandles() {
    for (const auto& handle : handles_) close(*handle);
}

std::optional<MultiHandles::Place> MultiHandles::place() {
    bool one_shot = false;
    auto index = take_slot(true);
    if (!index) {
        one_shot = true;
        index = take_slot(false);
    }
    if (!index) return std::nullopt;
    Handle& handle = *handles_[*index];
    // A failed open leaves `running` untouched, so a later call can pick the same slot and try
    // again.
    if (handle.member.multi == nullptr && !open(handle)) return std::nullopt;
    ++handle.running;
    // Without this reset, close_idle() could close the handle under the transfer just placed
    // there.
    handle.idle_since.reset();
    return Place{*index, one_shot};
}

// The first handle of its kind with room (a closed one counts as empty); for one-shot transfers, a new
// handle when none has.
std::optional<std::size_t> MultiHandles::take_slot(bool keeping) {
    const std::size_t from = keeping ? 0 : keeping_;
    const std::size_t to = keeping ? keeping_ : handles_.size();
    for (std::size_t i = from; i < to; ++i) {
        if (handles_[i]->running < handles_[i]->capacity) return i;
    }
    if (keeping) return std::nullopt;
    auto handle = std::make_unique<Handle>();
    handle->member.set = &sockets_;
    handle->member.index = static_cast<std::uint32_t>(handles_.size());
    handle->capacity = TRANSFERS_PER_HANDLE;
    handles_.push_back(std::move(handle));
    return handles_.size() - 1;
}

void MultiHandles::left(std::size_t index) {
    Handle& handle = *handles_[index];
    // The count is unsigned; going below zero would wrap and make the handle look full for good.
    if (handle.running > 0) --handle.running;
    if (handle.running == 0) handle.idle_since = Clock::now();
}

bool MultiHandles::open(Handle& handle) const {
    CURLM* multi = lib().multi_init();
    handle.member.multi = multi;
    if (multi == nullptr) return false;
    SocketSet::join(handle.member);
    lib().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    // libcurl keeps this address, which stays valid as handles_ grows because the vector holds
    // pointers, not the handles themselves.
    lib().multi_setopt(multi, CURLMOPT_TIMERDATA, &handle);
    // A keeping handle holds at most its capacity of connections, in use and idle together (a transfer
    // reuses an idle one before it opens another), so libcurl's own eviction never has to search them.
    lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(handle.capacity));
    return true;
}

void MultiHandles::close(Handle& handle) const {
    if (handle.member.multi != nullptr) lib().multi_cleanup(handle.member.multi);
    handle.member.multi = nullptr;
    handle.deadline.reset();
    handle.idle_since.reset();
}

int MultiHandles::on_timer(CURLM*, long timeout_ms, void* user) {
    auto* handle = static_cast<Handle*>(user);
    // libcurl passes -1 to drop its timer; 0 gives a deadline of now, which the next
    // run_due_timeouts() picks up.
    if (timeout_ms < 0) {
        handle->deadline.reset();
    } else {
        handle->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

void MultiHandles::act(const SocketSet::Ready& ready) {
    // An event may name a handle that has since been closed; its null multi makes this a no-op.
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
            // Cleared before the call, since libcurl may set a new deadline through on_timer while
            // it runs, and clearing afterwards would lose it.
            handle->deadline.reset();
            any = true;
            lib().multi_socket_action(handle->member.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
    }
    return any;
}

void MultiHandles::close_idle() {
    const auto now = Clock::now();
    for (auto& handle : handles_) {
        if (handle->member.multi != nullptr && handle->idle_since &&
            now >= *handle->idle_since + idle_max_age_)
            close(*handle);
    }
}

// Closed handles are skipped, and nullopt means that no open handle has a deadline or an idle
// close ahead.
std::optional<MultiHandles::Clock::time_point> MultiHandles::next_wake() const {
    std::optional<Clock::time_point> at;
    const auto earlier = [&at](Clock::time_point t) {
        if (!at || t < *at) at = t;
    };
    for (const auto& handle : handles_) {
        if (handle->member.multi == nullptr) continue;
        if (handle->deadline) earlier(*handle->deadline);
        if (handle->idle_since) earlier(*handle->idle_since + idle_max_age_);
    }
    return at;
}

}  // namespace veltrin::detail
