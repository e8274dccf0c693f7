#include "engine/curl_easy.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "engine/curl_api.h"
#include "engine/curl_transfer.h"

namespace veltrin::detail {

namespace {

// Easy handles kept for reuse: as many as the pool keeps connections.
constexpr std::size_t MAX_IDLE_EASY = 1000;

// Valid once a pool exists: no handle is made before libcurl is loaded.
const curl::Api& lib() { return *curl::api(); }

}  // namespace

EasyHandles::EasyHandles(std::chrono::seconds idle_max_age) : idle_max_age_(idle_max_age) {
    // The usual OpenSSL variables, for a private gateway's (or a test's) certificate authority.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) ca_file_ = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) ca_dir_ = dir;
    // The variables libcurl reads for http and https URLs (it ignores an upper-case HTTP_PROXY).
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (std::getenv(name) != nullptr) proxy_in_environment_ = true;
    }
}

EasyHandles::~EasyHandles() {
    for (CURL* easy : idle_) lib().easy_cleanup(easy);
}

CURL* EasyHandles::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            CURL* easy = idle_.back();
            idle_.pop_back();
            return easy;
        }
    }
    CURL* easy = lib().easy_init();
    if (easy != nullptr) set_shared_options(easy);
    return easy;
}

void EasyHandles::give_back(CURL* easy) {
    lib().easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    lib().easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    lib().easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    lib().easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < MAX_IDLE_EASY) {
            idle_.push_back(easy);
            return;
        }
    }
    lib().easy_cleanup(easy);
}

void EasyHandles::set_shared_options(CURL* easy) const {
    lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    lib().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
    lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    lib().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
    lib().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 60L);
    // HTTP/2 when the TLS handshake offers it; plain http stays HTTP/1.1. Transfers share an HTTP/2
    // connection through the pool's origin gate (engine/origin_gate.h), never CURLOPT_PIPEWAIT.
    // libcurl 7.88 has no HTTP/2 PING keep-alive for multi transfers (an interval of 30 s and a timeout of
    // 10 s would be wanted): CURLOPT_UPKEEP_INTERVAL_MS only acts on explicit curl_easy_upkeep() calls. Idle
    // connections are instead bounded by CURLOPT_MAXAGE_CONN below, the pool's idle close and TCP keep-alive.
    lib().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    lib().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_max_age_.count()));
    // The operating system's certificate store (this is the default bundle on Linux; on Windows the flag
    // switches OpenSSL builds to the system store), unless SSL_CERT_FILE / SSL_CERT_DIR name another.
    lib().easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (!ca_file_.empty()) lib().easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
    if (!ca_dir_.empty()) lib().easy_setopt(easy, CURLOPT_CAPATH, ca_dir_.c_str());
    // Without a proxy in the environment, say so once: libcurl would otherwise look for one (five getenv
    // calls and copies) on every transfer. With one, libcurl keeps choosing per URL (no_proxy included).
    if (!proxy_in_environment_) {
        lib().easy_setopt(easy, CURLOPT_PROXY, "");
        lib().easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
}

bool EasyHandles::prepare(CURL* easy, TransferState& state) {
    for (const auto& h : state.request.headers) {
        curl_slist* next = lib().slist_append(state.headers, h.c_str());
        if (next == nullptr) return false;
        state.headers = next;
    }
    const auto& req = state.request;
    const auto timeout_ms = static_cast<long>(std::min<std::uint64_t>(req.timeout_ms, LONG_MAX));
    lib().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    lib().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    lib().easy_setopt(easy, CURLOPT_HTTPHEADER, state.headers);
    lib().easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    lib().easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    lib().easy_setopt(easy, CURLOPT_PREREQDATA, &state);
    lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, state.error_buffer);
    // Total time from connecting until the whole body has been read.
    lib().easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    return true;
}

}  // namespace veltrin::detail
