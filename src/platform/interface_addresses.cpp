/*
 * Walks the linked list that getifaddrs allocates, turns the IPv4 and IPv6 entries into text and
 * frees the list before returning the texts.
 */
#include "platform/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace veltrin::platform {

std::vector<std::string> interface_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address, so this check must come before the family
        // is read.
        if (entry->ifa_addr == nullptr) continue;
        // INET6_ADDRSTRLEN also covers the longest IPv4 text, so one buffer serves both families.
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (::inet_ntop(family, raw, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace veltrin::platform
