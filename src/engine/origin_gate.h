#pragma once

// The HTTP/2 origin gate of a pool. Transfers to an https origin whose connection kind is not known yet
// wait until the first one's connection is set up (ALPN has then said HTTP/2 or HTTP/1.1), and then all go
// on at once: on HTTP/2 they share its connection, on HTTP/1.1 each opens its own. libcurl's own waiting
// (CURLOPT_PIPEWAIT) instead holds them until another transfer *finishes* when the server turns out to be
// HTTP/1.1, which ran a fan-out one request after another. Plain http is never HTTP/2 (no prior knowledge),
// so its transfers pass at once.
//
// Used on the pool's loop only. It keeps the transfers' `leading` and `held` flags.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrin::detail {

struct TransferState;

// The scheme, host and port of an https URL ("https://host:port"), or "" for any other URL.
std::string https_origin(std::string_view url);

class OriginGate {
public:
    // Whether `state` goes on now: a transfer to no https origin, or the first to its origin, which then
    // leads it. The others to that origin are held.
    bool pass(const std::shared_ptr<TransferState>& state);
    // The leading transfer's connection to `origin` is set up: the transfers held for it, which go on now.
    std::deque<std::shared_ptr<TransferState>> open(const std::string& origin);
    // The leading transfer `state` ended before its connection was set up (refused, TLS failure, timeout,
    // cancelled): the next held transfer, which now leads and goes on in its place; null when none.
    std::shared_ptr<TransferState> leader_gone(TransferState& state);
    // A held transfer leaves (its consumer cancelled it).
    void remove(const std::shared_ptr<TransferState>& state);
    // Every held transfer, for a pool that stops; the gate is empty afterwards.
    std::vector<std::shared_ptr<TransferState>> release_all();

private:
    struct Origin {
        TransferState* leader = nullptr;
        std::deque<std::shared_ptr<TransferState>> held;
    };
    std::unordered_map<std::string, Origin> origins_;
};

}  // namespace veltrin::detail
