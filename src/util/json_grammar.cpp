/*
 * Reads strict JSON directly from the text, either building an ordered_json tree (value) or only
 * checking a value's syntax and passing over it (skip). Both hand the first byte of a value to
 * scalar, which consumes literals, numbers and strings but leaves an opening bracket unread.
 * Mode::Read decodes what it passes, while Mode::Skip stores no text or number. A step that fails
 * returns false or Next::Failed, and failure then builds the error from the recorded message, kind
 * and index. After the outermost value, end checks that nothing but white space follows.
 */
#include "util/json_grammar.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "util/utf8.h"

namespace veltrin::strict_json {

std::string JsonError::display() const {
    // Lines count from 1, so 0 marks an error without a position and the message stands alone.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace veltrin::strict_json

namespace veltrin::strict_json::grammar {

using nlohmann::ordered_json;

namespace {

// The texts of the syntax errors only the grammar raises.
constexpr const char* EOF_WHILE_PARSING_STRING = "EOF while parsing a string";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_SOME_IDENT = "expected ident";
constexpr const char* EXPECTED_SOME_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_UNICODE_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER_WHILE_PARSING_STRING =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_A_STRING = "key must be a string";
constexpr const char* LONE_LEADING_SURROGATE_IN_HEX_ESCAPE = "lone leading surrogate in hex escape";
constexpr const char* UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";

using namespace syntax;

// The end of the run of plain string bytes from `pos`: the next quote, backslash or control character
// (or the end).
std::size_t plain_run_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && s[pos] != '"' && s[pos] != '\\' && static_cast<unsigned char>(s[pos]) >= 0x20)
        ++pos;
    return pos;
}

}  // namespace

JsonError Grammar::failure() const {
    JsonError e;
    e.message = message_;
    e.kind = kind_;
    const std::size_t index = std::min(error_index_, s_.size());
    const std::string_view before = s_.substr(0, index);
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_feed = before.rfind('\n');
    e.column = last_feed == std::string_view::npos ? index : index - last_feed - 1;
    return e;
}

bool Grammar::value(ordered_json& out) {
    const int peeked = whitespace();
    if (peeked == END) return peek_error(EOF_WHILE_PARSING_VALUE);
    Scalar found;
    if (!scalar<Mode::Read>(peeked, found)) return false;
    switch (found.kind) {
        case Scalar::Kind::Value:
            std::visit([&out](auto value) { out = value; }, found.value);
            return true;
        case Scalar::Kind::String:
            // The text is copied because it may be a view of scratch_, which the next string with
            // an escape overwrites.
            out = std::string(found.text);
            return true;
        case Scalar::Kind::List:
            out = ordered_json::array();
            return open() &&
                   elements(']',
                            [&](std::string_view) {
                                ordered_json element;
                                if (!value(element)) return false;
                                out.push_back(std::move(element));
                                return true;
                            }) &&
                   close();
        case Scalar::Kind::Map:
            // Duplicate keys keep the last value, as a generic JSON reader does.
            out = ordered_json::object();
            return open() &&
                   elements('}',
                            [&](std::string_view key_text) {
                                // The key needs its own copy before the value is read: key_text
                                // may point into scratch_, and a string inside the value can
                                // overwrite that.
                                std::string key(key_text);
                                ordered_json element;
                                if (!colon() || !value(element)) return false;
                                out[key] = std::move(element);
                                return true;
                            }) &&
                   close();
    }
    return false;
}

// Works with a loop instead of recursion, so each nesting level costs one character in `open` and
// no stack frame. For [1,{"a":2}] `open` grows to "]", then "]}", and is emptied again by the two
// closing brackets.
bool Grammar::skip() {
    std::string open;  // the closing bracket of every open container
    for (;;) {
        const int peeked = whitespace();
        if (peeked == END) return peek_error(EOF_WHILE_PARSING_VALUE);
        Scalar found;
        if (!scalar<Mode::Skip>(peeked, found)) return false;
        bool first = false;
        if (found.kind == Scalar::Kind::List || found.kind == Scalar::Kind::Map) {
            eat_char();
            open += found.kind == Scalar::Kind::List ? ']' : '}';
            first = true;
        }
        // Close every container that ends here, up to the next element.
        for (;;) {
            // Nothing is open, so the value just read, or the container just closed, was the
            // outermost one and the skip is complete.
            if (open.empty()) return true;
            const Next step = next<Mode::Skip>(open.back(), first);
            if (step == Next::Failed) return false;
            if (step == Next::Item) break;
            // next leaves the closing bracket unread, so it is consumed here.
            eat_char();
            open.pop_back();
            // The container just closed was itself an element of its parent, so the parent now
            // needs a comma or its own end.
            first = false;
        }
        // next reports an item in an object only when a quote is waiting. Consuming it puts string
        // at the key's first byte, and the outer loop then reads the member's value.
        if (open.back() == '}') {
            eat_char();
            std::string_view ignored;
            if (!string<Mode::Skip>(ignored) || !colon()) return false;
        }
    }
}

bool Grammar::end() { return whitespace() == END || peek_error(TRAILING_CHARACTERS); }

// Chooses by the byte already peeked but not yet consumed. Lists and maps only get their kind set:
// the caller must consume the bracket and read the elements.
template <Mode M>
bool Grammar::scalar(int peeked, Scalar& out) {
    switch (peeked) {
        case 'n':
            eat_char();
            out.value = nullptr;
            return ident("ull");
        case 't':
            eat_char();
            out.value = true;
            return ident("rue");
        case 'f':
            eat_char();
            out.value = false;
            return ident("alse");
        case '"':
            eat_char();
            out.kind = Scalar::Kind::String;
            return string<M>(out.text);
        case '[':
            out.kind = Scalar::Kind::List;
            return true;
        case '{':
            out.kind = Scalar::Kind::Map;
            return true;
        case '-':
            // number expects to start at the first digit, so the sign is consumed here and passed
            // on as a flag.
            eat_char();
            return number<M>(false, out.value);
        default:
            if (peeked >= '0' && peeked <= '9') return number<M>(true, out.value);
            return peek_error(EXPECTED_SOME_VALUE);
    }
}

// The first letter is already consumed. "nul" at the end of input is an EOF error, while "nulx"
// fails at the x with "expected ident".
bool Grammar::ident(std::string_view rest) {
    for (const char expected : rest) {
        const int c = next_char();
        if (c == END) return error(EOF_WHILE_PARSING_VALUE);
        if (c != static_cast<unsigned char>(expected)) return error(EXPECTED_SOME_IDENT);
    }
    return true;
}

// After the sign, if any. Integers that fit 64 bits stay integers; everything else is a double.
template <Mode M>
bool Grammar::number(bool positive, decltype(Scalar::value)& out) {
    // A number cut off by the end of input is an EOF error in Read mode but an invalid number in
    // Skip mode.
    constexpr const char* eof = M == Mode::Read ? EOF_WHILE_PARSING_VALUE : INVALID_NUMBER;
    const std::size_t start = index_;
    const int first = next_char();
    if (first == END) return error(eof);
    if (first == '0') {
        // A leading zero must stand alone before the fraction or exponent: "0.5" passes, "01" is
        // refused at the 1.
        if (peek_digit() != END) return peek_error(INVALID_NUMBER);
    } else if (first >= '1' && first <= '9') {
        while (peek_digit() != END) eat_char();
    } else {
        return error(INVALID_NUMBER);
    }
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        eat_char();
        // At least one digit must follow the point, so "1." and "1.e5" are both refused.
        if (peek_digit() == END) return peek_error(peek() == END ? eof : INVALID_NUMBER);
        while (peek_digit() != END) eat_char();
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        eat_char();
        if (peek() == '+' || peek() == '-') eat_char();
        const int c = next_char();
        if (c == END) return error(eof);
        if (c < '0' || c > '9') return error(INVALID_NUMBER);
        while (peek_digit() != END) eat_char();
    }
    // Skip mode returns before any conversion, so 1e999 passes here although Read mode rejects it
    // as out of range.
    if constexpr (M == Mode::Skip) return true;

    const std::string_view digits = s_.substr(start, index_ - start);
    std::uint64_t magnitude = 0;
    // from_chars reports an error when the digits exceed 64 bits, so 18446744073709551616 falls
    // through to the double conversion below.
    if (!is_float &&
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc{}) {
        if (positive) {
            out = magnitude;
            return true;
        }
        // "-0" and anything below i64 are doubles.
        constexpr auto MAGNITUDE_OF_MIN = static_cast<std::uint64_t>(INT64_MAX) + 1;
        // The magnitude 9223372036854775808 is one more than INT64_MAX and cannot be negated as an
        // int64_t, so it maps to INT64_MIN directly. One higher, and the number becomes a double.
        if (magnitude != 0 && magnitude <= MAGNITUDE_OF_MIN) {
            out = magnitude == MAGNITUDE_OF_MIN ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
            return true;
        }
    }
    // strtod needs a terminated string, which a view into the middle of the input is not, hence
    // the copy.
    const double value = std::strtod(std::string(digits).c_str(), nullptr);
    if (std::isinf(value)) return error(NUMBER_OUT_OF_RANGE);
    out = positive ? value : -value;
    return true;
}

// After the opening quote. Read mode leaves the decoded text in `out` (a view of the input when it
// holds no escape, else of scratch_). Skip mode checks the escapes' syntax only: no surrogate pairing,
// no UTF-8 check, and a control character is reported before it is consumed.
template <Mode M>
bool Grammar::string(std::string_view& out) {
    std::size_t run = index_;
    index_ = plain_run_end(s_, index_);
    // No backslash ended the run, so the string holds no escape and can be returned as a view of
    // the input without copying.
    if (index_ == s_.size() || s_[index_] != '\\') return string_end<M>(s_.substr(run, index_ - run), out);
    if constexpr (M == Mode::Read) scratch_.clear();
    // Alternates plain runs and escapes. For a\nb the run "a" is copied, escape adds a line feed,
    // and the last run "b" is appended after the loop.
    do {
        if constexpr (M == Mode::Read) scratch_.append(s_.substr(run, index_ - run));
        ++index_;
        if (!escape<M>()) return false;
        run = index_;
        index_ = plain_run_end(s_, index_);
    } while (index_ < s_.size() && s_[index_] == '\\');
    if constexpr (M == Mode::Read) scratch_.append(s_.substr(run, index_ - run));
    return string_end<M>(scratch_, out);
}

// At the byte after a string's last plain run; `text` is the string as read so far.
template <Mode M>
bool Grammar::string_end(std::string_view text, std::string_view& out) {
    if (index_ == s_.size()) return error(EOF_WHILE_PARSING_STRING);
    if (s_[index_] != '"') {
        if constexpr (M == Mode::Read) ++index_;
        return error(CONTROL_CHARACTER_WHILE_PARSING_STRING);
    }
    ++index_;
    out = text;
    // The closing quote is already consumed at this point, so invalid UTF-8 is reported after the
    // string, not at the bad byte.
    if (M == Mode::Read && check_utf8_ && !utf8::is_valid(text)) return error(INVALID_UNICODE_CODE_POINT);
    return true;
}

// After the backslash; Read mode appends the character to scratch_.
template <Mode M>
bool Grammar::escape() {
    // Each escape letter followed by the character it stands for.
    constexpr std::string_view SIMPLE = "\"\"\\\\//b\bf\fn\nr\rt\t";
    const int c = next_char();
    if (c == END) return error(EOF_WHILE_PARSING_STRING);
    if (c != 'u') {
        // Letters sit at even positions and their replacements right after them, so the search
        // moves by two: n is found at 10 and the line feed taken from 11.
        std::size_t at = 0;
        while (at < SIMPLE.size() && SIMPLE[at] != c) at += 2;
        if (at == SIMPLE.size()) return error(INVALID_ESCAPE);
        if constexpr (M == Mode::Read) scratch_ += SIMPLE[at + 1];
        return true;
    }
    std::uint16_t n1 = 0;
    if (!hex4(n1)) return false;
    if constexpr (M == Mode::Skip) return true;

    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(LONE_LEADING_SURROGATE_IN_HEX_ESCAPE);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        utf8::append(scratch_, n1);
        return true;
    }
    for (const char expected : {'\\', 'u'}) {
        const int next = next_char();
        if (next == END) return error(EOF_WHILE_PARSING_STRING);
        if (next != expected) return error(UNEXPECTED_END_OF_HEX_ESCAPE);
    }
    std::uint16_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(LONE_LEADING_SURROGATE_IN_HEX_ESCAPE);
    utf8::append(scratch_, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
    return true;
}

// Four hex digits; a bad one is reported after it is consumed.
bool Grammar::hex4(std::uint16_t& out) {
    // With fewer than four bytes left the index moves to the end, so the error is placed there
    // even if one of those bytes is not a hex digit.
    if (index_ + 4 > s_.size()) {
        index_ = s_.size();
        return error(EOF_WHILE_PARSING_STRING);
    }
    const char* digits = s_.data() + index_;
    const char* stop = std::from_chars(digits, digits + 4, out, 16).ptr;
    if (stop != digits + 4) {
        // For "00g1" parsing stops after two digits and the index moves by three, just past the g.
        index_ += static_cast<std::size_t>(stop - digits) + 1;
        return error(INVALID_ESCAPE);
    }
    index_ += 4;
    return true;
}

// Decides what follows inside a container. `first` is true just after the opening bracket, when no
// comma may come; it is cleared once an item is found. On Item the index is at the element's first
// byte or the key's quote, and on End the closing bracket is still unread.
template <Mode M>
Next Grammar::next(char close, bool& first) {
    const bool map = close == '}';
    int c = whitespace();
    if (c == close) return Next::End;
    if (c == ',' && !first) {
        eat_char();
        c = whitespace();
        if constexpr (M == Mode::Read) {
            // The comma operator records the error and then yields Next::Failed, as peek_error
            // itself returns a bool.
            if (c == close) return peek_error(TRAILING_COMMA), Next::Failed;
            if (c == END) return peek_error(EOF_WHILE_PARSING_VALUE), Next::Failed;
        } else {
            // Skip mode has no trailing-comma error of its own: in [1,] the bracket is taken for
            // an item and scalar answers "expected value", while in an object the key check below
            // fails.
            if (map && c == END) return peek_error(EOF_WHILE_PARSING_OBJECT), Next::Failed;
        }
    } else if (c == END) {
        return peek_error(map ? EOF_WHILE_PARSING_OBJECT : EOF_WHILE_PARSING_LIST), Next::Failed;
    } else if (!first) {
        return peek_error(map ? EXPECTED_OBJECT_COMMA_OR_END : EXPECTED_LIST_COMMA_OR_END), Next::Failed;
    }
    if (map && c != '"') return peek_error(KEY_MUST_BE_A_STRING), Next::Failed;
    first = false;
    return Next::Item;
}

bool Grammar::colon() {
    const int c = whitespace();
    if (c == ':') {
        eat_char();
        return true;
    }
    return peek_error(c == END ? EOF_WHILE_PARSING_OBJECT : EXPECTED_COLON);
}

// Call only after next has reported an item in an object, since the quote is consumed unchecked.
// The key may be a view of scratch_, so use or copy it before reading another string.
bool Grammar::map_key(std::string_view& out) {
    eat_char();
    return string<Mode::Read>(out);
}

// The template bodies are defined in this source file, so callers in other translation units link
// against these instantiations.
template bool Grammar::scalar<Mode::Read>(int, Scalar&);
template bool Grammar::scalar<Mode::Skip>(int, Scalar&);
template Next Grammar::next<Mode::Read>(char, bool&);
template Next Grammar::next<Mode::Skip>(char, bool&);

}  // namespace veltrin::strict_json::grammar
