#pragma once

// The tool calls of one connection that a "notifications/cancelled" may stop: a stdio connection, an SSE
// session, or the streamed /http calls of the service. A call is registered when it starts and leaves when
// it is about to answer; a cancellation finds it only in between, so a cancellation racing the answer has
// exactly one outcome: either the call is stopped and never answers, or it answers and the cancellation
// finds nothing.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "mcp/jsonrpc.h"

namespace veltrin {

// The params of a "notifications/cancelled": the id of the request to stop (a string or a number, as
// MCP allows) and the reason, if any.
struct Cancellation {
    nlohmann::json request_id;
    std::string reason;
};

// The cancellation `request` asks for; nullopt for any other method and for params without a usable
// requestId.
std::optional<Cancellation> cancellation_of(const JsonRpcRequest& request);

class CallRegistry {
public:
    class Call {
    public:
        Call(nlohmann::json id, std::string scope, bool cancellable)
            : id_(std::move(id)), scope_(std::move(scope)), cancellable_(cancellable) {}
        // Requested once the call is cancelled; the search stops on it.
        std::stop_token stop_token() const { return stop_.get_token(); }
        const nlohmann::json& id() const { return id_; }

    private:
        friend class CallRegistry;
        nlohmann::json id_;
        std::string scope_;
        bool cancellable_;
        bool cancelled_ = false;  // under the registry's lock
        std::stop_source stop_;
    };
    using Handle = std::shared_ptr<Call>;

    // Registers a running call with request id `id`. Calls are found by id and `scope` (who may cancel
    // them); a call that is not `cancellable` is only counted, so that an id shared with another client's
    // call never stops that one by mistake.
    Handle add(nlohmann::json id, std::string scope = {}, bool cancellable = true);

    // The call is about to answer: true when it may (it leaves the registry), false when it was cancelled
    // (it must not answer).
    bool finish(const Handle& call);

    enum class Outcome { cancelled, unknown, ambiguous };
    // Stops the running call with this id in `scope`. With `unique`, an id held by more than one running
    // call of the scope (cancellable or not) stops none of them (ambiguous). Otherwise every match stops.
    Outcome cancel(const nlohmann::json& id, const std::string& scope = {}, bool unique = false);

    // Stops this very call if it still runs; true when it did.
    bool cancel(const Handle& call);

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::list<Handle> calls_;
};

}  // namespace veltrin
