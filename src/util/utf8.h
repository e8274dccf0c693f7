#pragma once

// UTF-8 helpers: strict validation, lossy decoding with U+FFFD, a streaming decoder for bodies that
// arrive in chunks, Unicode white space and trimming, scalar counting and ASCII lower-casing.
// Everything works on bytes in std::string / std::string_view; no locale is involved.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin::utf8 {

// U+FFFD encoded as UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart (the rule of the
// Unicode standard, also used by WHATWG decoders and Rust's from_utf8_lossy). Valid input is returned as is.
std::string lossy(std::string_view bytes);

// Lossy decoding of one stream delivered in chunks. A character split between two chunks is completed
// with the next chunk, so the concatenated output equals lossy() of the concatenated input.
class StreamDecoder {
public:
    // Decodes `chunk` after the bytes carried from the previous call; an incomplete sequence at the end
    // is kept back (at most 3 bytes) for the next call.
    std::string feed(std::string_view chunk);
    // The same, appended to `out`.
    void feed(std::string_view chunk, std::string& out);
    // The same as a view: of `chunk` itself when nothing is carried in and nothing needs replacing (the
    // usual case: no copy), else of `storage`, which it overwrites. Valid until either changes.
    std::string_view decode(std::string_view chunk, std::string& storage);
    // Flushes a sequence left incomplete at the end of the stream as U+FFFD ("" when none is pending).
    std::string finish();

private:
    char pending_[4] = {};
    std::size_t pending_size_ = 0;
};

// The 25 code points with the Unicode White_Space property (what `\s` matches in Unicode regexes).
bool is_white_space(char32_t c);

// Trimming of Unicode white space. The input must be valid UTF-8; the result is a view into it.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text (bytes that are not continuation bytes).
std::size_t scalar_count(std::string_view text);

// The longest prefix of `text` that is at most `max_bytes` long and does not end inside a multi-byte
// character (of valid UTF-8).
std::string_view truncate_on_boundary(std::string_view text, std::size_t max_bytes);

// The end of the run of well-formed multi-byte characters starting at `text[pos]`: `pos` itself when the
// byte there is ASCII or does not start a well-formed character.
std::size_t multibyte_run_end(std::string_view text, std::size_t pos);

// Length of the well-formed character starting at `text[pos]` (1 to 4), or 0 when none starts there.
std::size_t valid_length_at(std::string_view text, std::size_t pos);

// Appends the scalar value `c` encoded as UTF-8.
void append(std::string& out, char32_t c);

// Decodes the character starting at `text[pos]` of valid UTF-8 and stores its byte length in `length`.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length);

// True when `text` holds a C0 control, DEL or (as UTF-8) a C1 control: none of them may reach an HTTP
// header, where a line feed would end the header early or add headers.
bool has_control_character(std::string_view text);

}  // namespace veltrin::utf8
