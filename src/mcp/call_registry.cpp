/*
 * Settles, under one mutex, whether a running call answers or is stopped. Both finish and the
 * cancel overloads take a call off the list under that lock, so whichever comes first wins. The
 * stop itself is requested only after the lock is released.
 */
#include "mcp/call_registry.h"

#include <algorithm>
#include <vector>

namespace veltrin {

std::optional<Cancellation> cancellation_of(const JsonRpcRequest& request) {
    if (request.method != "notifications/cancelled") return std::nullopt;
    if (!request.params || !request.params->is_object()) return std::nullopt;
    const nlohmann::json& params = *request.params;
    auto id = params.find("requestId");
    if (id == params.end() || !(id->is_string() || id->is_number())) return std::nullopt;
    Cancellation cancellation{*id, {}};
    auto reason = params.find("reason");
    // A reason that is not a string is ignored; the cancellation still counts.
    if (reason != params.end() && reason->is_string()) cancellation.reason = reason->get<std::string>();
    return cancellation;
}

CallRegistry::Handle CallRegistry::add(nlohmann::json id, std::string scope, bool cancellable) {
    auto call = std::make_shared<Call>(std::move(id), std::move(scope), cancellable);
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return call;
}

bool CallRegistry::finish(const Handle& call) {
    std::lock_guard lock(mutex_);
    calls_.remove(call);
    // A cancelled call has already left the list, so the flag, not the removal, tells the outcome.
    return !call->cancelled_;
}

CallRegistry::Outcome CallRegistry::cancel(const nlohmann::json& id, const std::string& scope, bool unique) {
    std::vector<Handle> stopping;
    {
        std::lock_guard lock(mutex_);
        std::vector<Handle> matches;
        for (const auto& call : calls_) {
            // JSON equality: id 7 matches 7.0 but not "7".
            if (call->scope_ == scope && call->id_ == id) matches.push_back(call);
        }
        if (matches.empty()) return Outcome::unknown;
        // Counted before cancellable_ is looked at: two calls with id 7, one not cancellable, are
        // ambiguous.
        if (unique && matches.size() > 1) return Outcome::ambiguous;
        for (const auto& call : matches) {
            if (!call->cancellable_) continue;
            call->cancelled_ = true;
            calls_.remove(call);
            stopping.push_back(call);
        }
    }
    if (stopping.empty()) return Outcome::unknown;
    // Outside the lock: a stop runs the search's callbacks (aborting its transfers).
    for (const auto& call : stopping) call->stop_.request_stop();
    return Outcome::cancelled;
}

// Unlike the lookup by id, this ignores cancellable_, since a handle names exactly one call.
bool CallRegistry::cancel(const Handle& call) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(calls_.begin(), calls_.end(), call);
        if (it == calls_.end()) return false;
        call->cancelled_ = true;
        calls_.erase(it);
    }
    // Stop callbacks run on this thread; one that re-entered the registry under the lock would
    // deadlock.
    call->stop_.request_stop();
    return true;
}

std::size_t CallRegistry::size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

}  // namespace veltrin
