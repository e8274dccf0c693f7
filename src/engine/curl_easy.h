#pragma once

// The easy handles of a pool. A handle carries the options every transfer shares (the callbacks,
// keep-alive, HTTP/2 over TLS, the certificate store, the proxy choice) from its first use on, and a
// finished one is kept for the next transfer: creating and freeing a handle per request was a third of the
// curl work under fan-out, and setting the shared options again some twenty allocations per request.

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace veltrin::detail {

struct TransferState;

class EasyHandles {
public:
    // Reads the certificate and proxy variables of the environment now. `idle_max_age` is how long an idle
    // connection may be reused (CURLOPT_MAXAGE_CONN).
    explicit EasyHandles(std::chrono::seconds idle_max_age);
    ~EasyHandles();
    EasyHandles(const EasyHandles&) = delete;
    EasyHandles& operator=(const EasyHandles&) = delete;

    // Any thread. A handle with the shared options set; nullptr when libcurl cannot make one.
    CURL* take();
    // Any thread. The handle forgets its transfer (whose state and header list go away with it) and is kept
    // for the next one, up to as many as the pool keeps connections; beyond that it is freed.
    void give_back(CURL* easy);

    // The options of one request, on a handle from take(): URL, body, headers, total timeout, and `state`
    // as the callbacks' user pointer. False when the header list cannot be built.
    static bool prepare(CURL* easy, TransferState& state);

private:
    void set_shared_options(CURL* easy) const;

    // Read at construction, from any thread afterwards.
    std::chrono::seconds idle_max_age_;
    // Certificate store replacing the system's, from SSL_CERT_FILE / SSL_CERT_DIR ("" = the system's).
    std::string ca_file_;
    std::string ca_dir_;
    // Whether the environment names a proxy that libcurl would use.
    bool proxy_in_environment_ = false;

    std::mutex mutex_;
    std::vector<CURL*> idle_;  // guarded by mutex_
};

}  // namespace veltrin::detail
