#pragma once

// The suspended operations of the async primitives (channel, watch): each waiter keeps the
// executor it was started from and is always completed by posting there, never inline, so no primitive
// resumes a coroutine while holding its own mutex. A waiter can be cancelled through the cancellation slot
// of its handler (the awaitable operator `||` uses it); the cancel handler finds the waiter by id, so a
// cancellation that arrives after the waiter was completed does nothing.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "async/awaitable.h"

namespace veltrin::async::detail {

using error_code = boost::system::error_code;

template <typename Signature>
struct Waiter {
    std::uint64_t id = 0;
    asio::any_io_executor executor;
    asio::any_completion_handler<Signature> handler;
};

// Completes a waiter on its own executor with `args`.
template <typename Signature, typename... Args>
void complete(Waiter<Signature>&& w, Args&&... args) {
    auto executor = std::move(w.executor);
    asio::post(executor, [h = std::move(w.handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

// Calls state->cancel(id) when the handler's cancellation slot is emitted. Holds the state weakly so that
// a slot outliving the primitive is harmless.
template <typename State>
struct CancelWaiter {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        if (auto s = state.lock()) s->cancel(id);
    }
};

// Wraps a raw completion handler into a Waiter and connects its cancellation slot. The executor is read from
// the raw handler: once type-erased it is no longer an I/O executor.
template <typename Signature, typename State, typename RawHandler>
Waiter<Signature> make_waiter(RawHandler raw, const std::shared_ptr<State>& state, std::uint64_t id) {
    asio::any_io_executor executor = asio::get_associated_executor(raw, asio::system_executor());
    // Type erasure attaches its own cancellation state to the raw handler's slot, so connect to the slot of
    // the erased handler, not to the raw one (which the erasure takes over).
    asio::any_completion_handler<Signature> handler(std::move(raw));
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelWaiter<State>>(std::weak_ptr<State>(state), id);
    return Waiter<Signature>{id, std::move(executor), std::move(handler)};
}

}  // namespace veltrin::async::detail
