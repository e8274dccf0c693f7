// Feeds arbitrary bytes to the streamed-answer reader in arbitrary pieces. The first two bytes choose the
// buffer limit and the piece size. Also checks that the streaming UTF-8 decoder agrees with whole-input
// decoding and that the filter copes with whatever the reader returns.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/content_filter.h"
#include "engine/stream_reader.h"
#include "util/log.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        veltrin::log::configure(veltrin::log::Level::Off, false);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    const std::uint64_t max_buffer_size = 16 + static_cast<std::uint64_t>(data[0]) * 64;
    const std::size_t piece = 1 + data[1] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    veltrin::StreamReader reader(max_buffer_size);
    veltrin::utf8::StreamDecoder decoder;
    std::string decoded;
    bool failed = false;
    for (std::size_t pos = 0; pos < body.size(); pos += piece) {
        const std::string_view part = body.substr(pos, piece);
        decoded += decoder.feed(part);
        if (!failed && !reader.feed(part)) failed = true;
    }
    decoded += decoder.finish();
    if (decoded != veltrin::utf8::lossy(body)) std::abort();
    if (!veltrin::utf8::is_valid(decoded)) std::abort();

    const std::string answer = reader.finish();
    if (!veltrin::utf8::is_valid(answer)) std::abort();
    const std::string filtered = veltrin::filter_thinking_content(answer);
    if (filtered.size() > answer.size() + answer.size() / 2 + 2) std::abort();
    return 0;
}
