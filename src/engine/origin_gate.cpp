/*
 * Keeps one map entry per https origin while a first connection to it is being set up: a raw
 * pointer to the leading transfer and a queue of those behind it. open(), or leader_gone() with
 * nobody queued, erases the entry, so the next transfer to that origin leads anew.
 */
#include "engine/origin_gate.h"

#include <algorithm>

#include "engine/curl_transfer.h"
#include "util/ascii.h"

namespace veltrin::detail {

std::string https_origin(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!ascii::iequals(url.substr(0, scheme.size()), scheme)) return {};
    // Keeps an explicit port, so "host:8443/x" is cut after 8443. Without a delimiter, end is npos
    // and the whole URL is kept.
    const auto end = url.find_first_of("/?#", scheme.size());
    return std::string(url.substr(0, end));
}

bool OriginGate::pass(const std::shared_ptr<TransferState>& state) {
    if (state->origin.empty()) return true;
    Origin& origin = origins_[state->origin];
    if (origin.leader != nullptr) {
        state->held = true;
        origin.held.push_back(state);
        return false;
    }
    origin.leader = state.get();
    state->leading = true;
    return true;
}

std::deque<std::shared_ptr<TransferState>> OriginGate::open(const std::string& origin) {
    auto it = origins_.find(origin);
    if (it == origins_.end()) return {};
    // Moved out first, since erasing the entry destroys its queue.
    auto held = std::move(it->second.held);
    origins_.erase(it);
    for (auto& state : held) state->held = false;
    return held;
}

std::shared_ptr<TransferState> OriginGate::leader_gone(TransferState& state) {
    state.leading = false;
    auto it = origins_.find(state.origin);
    if (it == origins_.end()) return nullptr;
    Origin& origin = it->second;
    if (origin.leader == &state) origin.leader = nullptr;
    // After open() erased the entry, a newer transfer may lead a fresh one; the end of the older
    // leader must not promote anyone then.
    if (origin.leader != nullptr) return nullptr;
    if (origin.held.empty()) {
        origins_.erase(it);
        return nullptr;
    }
    auto next = std::move(origin.held.front());
    origin.held.pop_front();
    next->held = false;
    next->leading = true;
    origin.leader = next.get();
    return next;
}

void OriginGate::remove(const std::shared_ptr<TransferState>& state) {
    auto& held = origins_[state->origin].held;
    held.erase(std::remove(held.begin(), held.end(), state), held.end());
    state->held = false;
}

std::vector<std::shared_ptr<TransferState>> OriginGate::release_all() {
    std::vector<std::shared_ptr<TransferState>> all;
    for (auto& [key, origin] : origins_) {
        for (auto& state : origin.held) all.push_back(std::move(state));
    }
    origins_.clear();
    return all;
}

}  // namespace veltrin::detail
