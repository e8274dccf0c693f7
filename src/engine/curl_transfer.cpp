#include "engine/curl_transfer.h"

#include <cassert>

#include "engine/curl_api.h"

namespace veltrin::detail {

namespace {

// Valid once a pool exists: no transfer is made before libcurl is loaded.
const curl::Api& lib() { return *curl::api(); }

}  // namespace

void TurnNotes::hand_over() {
    for (auto& state : with_events) {
        for (auto& event : state->pending) state->deliver(std::move(event));
        state->pending.clear();
    }
    with_events.clear();
}

TransferState::~TransferState() {
    if (headers != nullptr) lib().slist_free_all(headers);
}

void TransferState::queue(TransferEvent event) {
    if (pending.empty()) notes->with_events.push_back(shared_from_this());
    pending.push_back(std::move(event));
}

void TransferState::deliver(TransferEvent event) {
    std::lock_guard lock(channel_mutex);
    if (channel == nullptr) return;
    [[maybe_unused]] const bool done = event.kind == TransferEvent::Kind::Done;
    [[maybe_unused]] const bool sent = channel->try_send(boost::system::error_code{}, std::move(event));
    // Data never takes the last slot (on_write pauses first), and nothing follows Done.
    assert(sent || !done);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t bytes = size * count;
    if (state->in_flight.load() >= TRANSFER_CHANNEL_CAPACITY - 1) {
        // Raise the flag first, then look again: a receive in between either saw the flag or freed a slot.
        state->pause_flag.store(true);
        if (state->in_flight.load() >= TRANSFER_CHANNEL_CAPACITY - 1) {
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
    state->queue(std::move(event));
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
        state->notes->connected_origins.push_back(state->origin);
    }
    return CURL_PREREQFUNC_OK;
}

}  // namespace veltrin::detail
