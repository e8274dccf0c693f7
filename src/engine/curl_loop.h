#pragma once

// The transfer loop of a connection pool (engine/curl_pool.h), on its io_context's strand. Consumers post
// commands (add, unpause, cancel, abort); the socket watch and the timer wake it; each wake-up is one turn:
// libcurl gets the ready sockets and the due timeouts, finished transfers hand their last events over,
// transfers that waited for a place of the connection budget or for their origin's first connection go on,
// and multi handles idle for long are closed.
//
// A transfer goes through: the origin gate (https transfers wait for the first connection to their origin),
// the connection budget (a place, or a wait in the order they came), a multi handle (until libcurl says it
// is done, or its consumer cancels or aborts it), then back to the easy handles for reuse.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "engine/curl_easy.h"
#include "engine/curl_multis.h"
#include "engine/curl_sockets.h"
#include "engine/curl_transfer.h"
#include "engine/origin_gate.h"
#include "net/asio.h"

namespace veltrin::detail {

class ConnectionBudget;

class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
public:
    // Cancel: the consumer has gone and wants nothing more. Abort: the consumer stays and gets Done with
    // CURLE_ABORTED_BY_CALLBACK.
    enum class Command { Add, Unpause, Cancel, Abort };

    // One of `pools` loops of the process (they divide the idle connections between them), taking its
    // places from `connections`, which must be set. valid() says whether the socket set could be made.
    CurlLoop(asio::io_context& context, std::chrono::seconds idle_max_age, std::size_t pools,
             std::shared_ptr<ConnectionBudget> connections);
    ~CurlLoop();
    CurlLoop(const CurlLoop&) = delete;
    CurlLoop& operator=(const CurlLoop&) = delete;
    bool valid() const { return sockets_.valid(); }

    // Any thread. Runs at once when the strand is free and the caller is the loop's own thread: a request
    // goes out from the task that made it, with no hand-over to another thread.
    void post(Command command, std::shared_ptr<TransferState> state);
    // Any thread: every transfer still known ends, and the reactor lets go of the loop's handlers.
    void stop_soon();

    // Any thread.
    EasyHandles& easy_handles() { return easies_; }
    // Where a transfer's callbacks note what the loop must act on.
    TurnNotes* notes() { return &notes_; }

private:
    using Clock = std::chrono::steady_clock;

    // The loop's own waits (the socket watch, the timer) do not keep a runtime running: a task run to
    // completion on a private io_context ends when the task does, whatever the pool still watches. A wait
    // stops counting as outstanding work once started, and counts again as its handler begins, before the
    // scheduler takes that work back.
    void in_background() { strand_.get_inner_executor().on_work_finished(); }
    void in_foreground() { strand_.get_inner_executor().on_work_started(); }

    void run_command(Command command, const std::shared_ptr<TransferState>& state);
    void turn(bool sockets_ready);
    void take_socket_events();
    void take_finished();
    void arm_watch();
    void schedule();
    void add(const std::shared_ptr<TransferState>& state);
    void admit(const std::shared_ptr<TransferState>& state);
    void admit_waiting();
    void watch_budget();
    void add_to_multi(const std::shared_ptr<TransferState>& state);
    void leader_gone(TransferState& state);
    void release_connected_origins();
    void finish(TransferState& state, int code, std::string error);
    void drop(const std::shared_ptr<TransferState>& state);
    void give_back_place(TransferState& state);
    void abandon(TransferState& state);
    void stop();

    // --- Set at construction; read-only afterwards, from any thread.
    const std::shared_ptr<ConnectionBudget> connections_;
    // Every libcurl call on the multi handles, and every field below but `easies_`, runs on this strand.
    asio::strand<asio::io_context::executor_type> strand_;

    SocketSet sockets_;  // declared before the multi handles, which remove their sockets from it as they go
    // Set to the earliest libcurl timeout or idle close of a multi handle.
    asio::steady_timer timer_;
    EasyHandles easies_;  // any thread
    MultiHandles multis_;
    OriginGate gate_;
    TurnNotes notes_;
    // Transfers in a multi handle, by easy handle.
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> active_;
    // Transfers waiting for a place of the connection budget, in the order they came.
    std::deque<std::shared_ptr<TransferState>> waiting_;
    bool budget_watched_ = false;            // the budget will say when a place may be free
    bool watching_ = false;                  // a wait on the socket set is pending
    std::optional<Clock::time_point> wake_;  // what `timer_` is set to, when it is pending
    bool stopped_ = false;
};

}  // namespace veltrin::detail
