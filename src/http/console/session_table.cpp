/*
 * Issues session tokens and checks them against the current password. The mutex guards the map and
 * is not recursive, so check() holds no lock itself and calls bound_password and remove, which
 * each take it. Expired entries go when they are looked up or when the next session is created;
 * there is no background sweep.
 */
#include "http/console/session_table.h"

#include <array>

#include "http/api_key.h"
#include "util/random.h"

namespace veltrin::http {
namespace {

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    util::fill_random(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 32 bytes make 64
    // characters.
    for (unsigned char byte : bytes) {
        token += HEX[byte >> 4];
        token += HEX[byte & 0x0f];
    }
    return token;
}

}  // namespace

std::string SessionTable::create(std::string password) {
    std::string token = new_token();
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.issued >= lifetime_; });
    entries_.insert_or_assign(token, Entry{std::move(password), now});
    return token;
}

std::optional<std::string> SessionTable::bound_password(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    // An age equal to the lifetime already counts as expired, as in create().
    if (Clock::now() - it->second.issued >= lifetime_) {
        entries_.erase(it);
        return std::nullopt;
    }
    // Returns a copy, since the entry may be erased by another thread once the lock is released.
    return it->second.password;
}

SessionState SessionTable::check(std::optional<std::string_view> token,
                                 const std::function<std::string()>& current_password) {
    if (!token) return SessionState::NoCookie;
    auto bound = bound_password(*token);
    if (!bound) return SessionState::Invalid;
    // A changed password ends old sessions lazily, each on its next check.
    if (!constant_time_equal(current_password(), *bound)) {
        remove(*token);
        return SessionState::Invalid;
    }
    return SessionState::SignedIn;
}

bool SessionTable::knows(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return entries_.find(token) != entries_.end();
}

void SessionTable::remove(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(token); it != entries_.end()) entries_.erase(it);
}

std::size_t SessionTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace veltrin::http
