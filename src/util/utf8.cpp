/*
 * Checks, decodes, repairs and trims UTF-8. scan() classifies the sequence at one position as
 * complete, invalid or incomplete, and the run finders build on it with quicker paths for ASCII
 * and for three-byte characters. decode_into() alternates valid runs, copied in bulk, with U+FFFD
 * for what scan() rejects. StreamDecoder keeps an unfinished tail in pending_ between calls, so a
 * decoder serves one stream at a time, its chunks must come in order, and finish() comes last. The
 * trimming and truncating functions return views into their input, which must outlive them.
 */
#include "util/utf8.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace veltrin::utf8 {

namespace {

enum class Step { Complete, Invalid, Incomplete };

struct Scan {
    Step step;
    std::size_t length;  // Complete: the character; Invalid: the maximal subpart; Incomplete: bytes seen
};

// Bounds of the second byte by lead byte (Unicode Table 3-7); later bytes are always 80..BF.
struct Lead {
    // 0 marks a byte that cannot start a character: 80..C1 and F5..FF.
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    // The narrowed second bytes keep out what the bit layout alone would allow: after E0 and F0
    // the overlong forms, after ED the surrogates, after F4 values above U+10FFFF.
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Needs n >= 1, since the lead byte is read unchecked. For E2 82 41 the third byte is out of
// range, so the result is Invalid with length 2, and 41 is left to be read as a character of its
// own.
Scan scan(const unsigned char* p, std::size_t n) {
    const Lead lead = lead_of(p[0]);
    if (lead.length == 0) return {Step::Invalid, 1};
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (i == n) return {Step::Incomplete, i};
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (p[i] < low || p[i] > high) return {Step::Invalid, i};
    }
    return {Step::Complete, lead.length};
}

// The position of the first byte at or after `pos` that is not ASCII (or `n`), eight bytes at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t pos, std::size_t n) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    for (std::uint64_t word = 0; pos + 8 <= n; pos += 8) {
        std::memcpy(&word, p + pos, 8);
        if ((word & HIGH_BITS) == 0) continue;
        // On a little-endian machine the first byte in memory is the lowest in the word. If the
        // third byte is the first non-ASCII one, the lowest set bit is 23, and 23 / 8 = 2 is its
        // offset. Other byte orders leave the loop and let the byte-wise one below find it.
        if constexpr (std::endian::native == std::endian::little) {
            return pos + static_cast<std::size_t>(std::countr_zero(word & HIGH_BITS) / 8);
        }
        break;
    }
    while (pos < n && p[pos] < 0x80) ++pos;
    return pos;
}

// The end of the run of well-formed multi-byte characters from `pos`.
std::size_t multibyte_run_end(const unsigned char* p, std::size_t pos, std::size_t n) {
    while (pos < n && p[pos] >= 0x80) {
        // Most three-byte characters (CJK among them) take the short way.
        if (pos + 3 <= n && p[pos] >= 0xE1 && p[pos] != 0xED && p[pos] <= 0xEF &&
            (p[pos + 1] & 0xC0) == 0x80 && (p[pos + 2] & 0xC0) == 0x80) {
            // E0 and ED are left to scan(), because not every continuation byte may follow them.
            pos += 3;
            continue;
        }
        const Scan s = scan(p + pos, n - pos);
        if (s.step != Step::Complete) break;
        pos += s.length;
    }
    return pos;
}

// The end of the run of well-formed characters from `pos`.
std::size_t valid_run_end(const unsigned char* p, std::size_t pos, std::size_t n) {
    while (pos < n) {
        const std::size_t next = p[pos] < 0x80 ? skip_ascii(p, pos, n) : multibyte_run_end(p, pos, n);
        // No progress means that an ill-formed or cut-off sequence starts here; without this test
        // the loop would never end.
        if (next == pos) break;
        pos = next;
    }
    return pos;
}

// Appends the lossy decoding of `bytes` to `out`. Unless `at_end`, an incomplete sequence at the end is
// not consumed. Returns the number of bytes consumed.
std::size_t decode_into(std::string& out, std::string_view bytes, bool at_end) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t run = pos;
        pos = valid_run_end(p, pos, n);
        out.append(bytes.data() + run, pos - run);
        if (pos == n) return pos;
        const Scan s = scan(p + pos, n - pos);
        if (s.step == Step::Incomplete && !at_end) return pos;
        // One mark replaces the whole rejected sequence. With at_end an incomplete tail counts as
        // rejected too; its length reaches n, so the next round returns.
        out.append(REPLACEMENT);
        pos += s.length;
    }
}

}  // namespace

bool is_valid(std::string_view bytes) {
    return valid_run_end(reinterpret_cast<const unsigned char*>(bytes.data()), 0, bytes.size()) ==
           bytes.size();
}

std::size_t multibyte_run_end(std::string_view text, std::size_t pos) {
    return multibyte_run_end(reinterpret_cast<const unsigned char*>(text.data()), pos, text.size());
}

// `pos` must be less than text.size(), because scan() reads the first byte without a check.
std::size_t valid_length_at(std::string_view text, std::size_t pos) {
    const Scan s = scan(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
    return s.step == Step::Complete ? s.length : 0;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: its top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(out, bytes, true);
    return out;
}

std::string StreamDecoder::feed(std::string_view chunk) {
    std::string out;
    feed(chunk, out);
    return out;
}

void StreamDecoder::feed(std::string_view chunk, std::string& out) {
    out.reserve(out.size() + chunk.size() + pending_size_ + 3);
    if (pending_size_ > 0) {
        // The carried bytes plus at most three more decide the first character(s); everything after
        // that is decoded straight from the chunk.
        std::array<char, 7> joined{};
        std::size_t joined_size = 0;
        for (std::size_t i = 0; i < pending_size_; ++i) joined[joined_size++] = pending_[i];
        const std::size_t borrowed = std::min<std::size_t>(3, chunk.size());
        for (std::size_t i = 0; i < borrowed; ++i) joined[joined_size++] = chunk[i];
        const std::string_view head(joined.data(), joined_size);
        const auto* p = reinterpret_cast<const unsigned char*>(head.data());
        std::size_t pos = 0;
        // Only characters that start in the carried bytes are settled here, though the last may
        // end in the borrowed ones.
        while (pos < pending_size_) {
            const Scan s = scan(p + pos, joined_size - pos);
            if (s.step == Step::Complete) {
                out.append(head.substr(pos, s.length));
            } else if (s.step == Step::Incomplete) {
                // Only possible when the whole chunk fits in `head`: keep waiting.
                const std::string_view rest = head.substr(pos);
                // `rest` views `joined`, not pending_, so the copy does not overlap. An incomplete
                // sequence has at most 3 bytes and fits.
                pending_size_ = rest.size();
                std::copy(rest.begin(), rest.end(), pending_);
                return;
            } else {
                out.append(REPLACEMENT);
            }
            pos += s.length;
        }
        pending_size_ = 0;
        // joined_size - borrowed is the old pending size, already reset above. With E2 82 carried
        // and the chunk AC 41, pos ends at 3, so 3 - 2 = 1 byte leaves the chunk and 41 is decoded
        // below.
        chunk.remove_prefix(pos - (joined_size - borrowed));
    }
    const std::size_t consumed = decode_into(out, chunk, false);
    pending_size_ = chunk.size() - consumed;
    std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(consumed), chunk.end(), pending_);
}

std::string_view StreamDecoder::decode(std::string_view chunk, std::string& storage) {
    if (pending_size_ == 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
        const std::size_t valid = valid_run_end(p, 0, chunk.size());
        if (valid == chunk.size()) return chunk;
        // Only the tail is unfinished, so it is carried over and the valid part can still be
        // returned without a copy.
        if (scan(p + valid, chunk.size() - valid).step == Step::Incomplete) {
            pending_size_ = chunk.size() - valid;
            std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(valid), chunk.end(), pending_);
            return chunk.substr(0, valid);
        }
    }
    // Reached with carried bytes or an ill-formed sequence; the chunk is then decoded again from
    // its start. It must not be a view of `storage`, which is cleared first.
    storage.clear();
    feed(chunk, storage);
    return storage;
}

std::string StreamDecoder::finish() {
    std::string out;
    // pending_ holds a single incomplete sequence, so this adds one U+FFFD.
    if (pending_size_ > 0) decode_into(out, std::string_view(pending_, pending_size_), true);
    pending_size_ = 0;
    return out;
}

bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const Scan s = scan(p, text.size() - pos);
    // A length of 1 even for ill-formed input keeps callers that step by `length` moving.
    if (s.step != Step::Complete) {
        length = 1;
        return 0xFFFD;
    }
    length = s.length;
    switch (s.length) {
        case 1:
            return p[0];
        case 2:
            return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                   (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, pos, length))) break;
        pos += length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last character (at most three continuation bytes).
        std::size_t start = end - 1;
        // For "a" followed by U+3000 (E3 80 80), start goes from 3 back to 1, where E3 is not a
        // continuation byte.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t length = 0;
        const char32_t c = decode_at(text, start, length);
        // The decoded character must end exactly at `end`. After a space and a stray 80, start
        // lands on the space but 0 + 1 is not 2, so nothing is trimmed.
        if (start + length != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view truncate_on_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte cut off; while it is a continuation byte, the cut lies inside a
    // character. With "a" and E2 82 AC limited to 3 bytes, end moves from 3 to 1.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 alone decides nothing: C2 A0 is a
        // no-break space and passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace veltrin::utf8
