#include "http/console/sign_in_limiter.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "http/console/console_access.h"

namespace veltrin::http {

std::string sign_in_client_key(std::string_view peer_address) {
    if (is_loopback_address(peer_address)) return "loopback";
    const auto ip = canonical_ip(peer_address);
    if (!ip || ip->find(':') == std::string::npos || ip->starts_with("::ffff:"))
        return std::string(peer_address);
    // One IPv6 client commonly holds a whole /64: counting its addresses apart would multiply its tries.
    std::array<unsigned char, sizeof(in6_addr)> raw{};
    ::inet_pton(AF_INET6, ip->c_str(), raw.data());
    std::string key;
    for (std::size_t i = 0; i < 8; i += 2) key += fmt::format("{:02x}{:02x}:", raw[i], raw[i + 1]);
    return key + ":/64";
}

SignInLimiter::SignInLimiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool SignInLimiter::would_refuse(const Bucket& bucket, Clock::time_point now, std::size_t burst,
                                 Clock::duration refill, std::chrono::seconds& retry_after) {
    const Clock::time_point full_at = std::max(bucket.full_at, now);
    // After one more token the bucket would be full at full_at + refill; it can hold `burst` tokens, so
    // that may lie at most burst × refill ahead.
    const Clock::duration ahead = full_at + refill - now;
    const Clock::duration room = refill * static_cast<Clock::rep>(burst);
    if (ahead <= room) return false;
    const auto wait = std::chrono::ceil<std::chrono::seconds>(ahead - room);
    retry_after = std::max(wait, std::chrono::seconds(1));
    return true;
}

void SignInLimiter::take(Bucket& bucket, Clock::time_point now, Clock::duration refill) {
    bucket.full_at = std::max(bucket.full_at, now) + refill;
}

void SignInLimiter::give_back(Bucket& bucket, Clock::duration refill) { bucket.full_at -= refill; }

void SignInLimiter::forget_full(Clock::time_point now) {
    std::erase_if(clients_, [now](const auto& entry) { return entry.second.full_at <= now; });
}

SignInLimiter::Admission SignInLimiter::admit(std::string_view peer_address) {
    const std::string key = sign_in_client_key(peer_address);
    const bool remote = key != "loopback";
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // The table holds only clients that failed recently, and remote ones are added only past the overall
    // bucket, so it stays small; sweeping it on each attempt is cheap.
    forget_full(now);
    Admission admission;
    const auto found = clients_.find(key);
    const Bucket client = found == clients_.end() ? Bucket{} : found->second;
    if (would_refuse(client, now, SIGN_IN_CLIENT_BURST, SIGN_IN_CLIENT_REFILL, admission.retry_after)) {
        return admission;
    }
    if (remote &&
        would_refuse(remote_, now, SIGN_IN_REMOTE_BURST, SIGN_IN_REMOTE_REFILL, admission.retry_after)) {
        return admission;
    }
    take(clients_[key], now, SIGN_IN_CLIENT_REFILL);
    if (remote) take(remote_, now, SIGN_IN_REMOTE_REFILL);
    admission.allowed = true;
    return admission;
}

void SignInLimiter::succeeded(std::string_view peer_address) {
    const std::string key = sign_in_client_key(peer_address);
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(key); found != clients_.end())
        give_back(found->second, SIGN_IN_CLIENT_REFILL);
    if (key != "loopback") give_back(remote_, SIGN_IN_REMOTE_REFILL);
}

std::size_t SignInLimiter::tracked_clients() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace veltrin::http
