// Arbitrary bytes through the configuration file reader. Beyond not crashing: whatever the reader
// accepts must come back unchanged after being written in both the file form and the compact form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config_file.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = veltrin::detail::parse_config_file(text);
    // The loader rejects invalid UTF-8 before parsing; only such input has to round-trip.
    if (!parsed || !veltrin::utf8::is_valid(text)) return 0;

    auto pretty = veltrin::detail::parse_config_file(veltrin::detail::serialize_config_file(*parsed));
    if (!pretty || !(*pretty == *parsed)) std::abort();
    auto compact = veltrin::detail::parse_config_file(veltrin::to_compact_json(*parsed));
    if (!compact || !(*compact == *parsed)) std::abort();
    return 0;
}
