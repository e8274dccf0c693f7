#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace veltrin::util {

void fill_random(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Large requests may come back short, and a signal may interrupt the wait for seeding.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace veltrin::util
