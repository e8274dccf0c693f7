/*
 * Formats sixteen random bytes as a UUID string, after overwriting the six bits that mark version
 * and variant.
 */
#include "util/uuid.h"

#include <cstddef>
#include <cstdint>

#include "util/random.h"

namespace veltrin {

std::string uuid_v4() {
    std::uint8_t bytes[16];
    util::fill_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace veltrin
