#include "util/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "util/debug_string.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace veltrin::strict_json {

using nlohmann::ordered_json;

std::string JsonError::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------------------------------------------
// Schema

Schema::Schema(Kind kind, std::string name, std::vector<Field> fields, std::shared_ptr<const Schema> element)
    : kind_(kind), name_(std::move(name)), fields_(std::move(fields)), element_(std::move(element)) {}

std::shared_ptr<const Schema> Schema::string() {
    static const auto schema =
        std::make_shared<const Schema>(Kind::String, "", std::vector<Field>{}, nullptr);
    return schema;
}
std::shared_ptr<const Schema> Schema::u64() {
    static const auto schema = std::make_shared<const Schema>(Kind::U64, "", std::vector<Field>{}, nullptr);
    return schema;
}
std::shared_ptr<const Schema> Schema::u32() {
    static const auto schema = std::make_shared<const Schema>(Kind::U32, "", std::vector<Field>{}, nullptr);
    return schema;
}
std::shared_ptr<const Schema> Schema::boolean() {
    static const auto schema = std::make_shared<const Schema>(Kind::Bool, "", std::vector<Field>{}, nullptr);
    return schema;
}
std::shared_ptr<const Schema> Schema::any() {
    static const auto schema = std::make_shared<const Schema>(Kind::Any, "", std::vector<Field>{}, nullptr);
    return schema;
}
std::shared_ptr<const Schema> Schema::sequence(std::shared_ptr<const Schema> element) {
    if (!element) throw std::invalid_argument("sequence schema without element schema");
    return std::make_shared<const Schema>(Kind::Sequence, "", std::vector<Field>{}, std::move(element));
}
std::shared_ptr<const Schema> Schema::structure(std::string name, std::vector<Field> fields) {
    for (const Field& field : fields) {
        if (!field.schema) throw std::invalid_argument("struct field without schema: " + field.name);
    }
    return std::make_shared<const Schema>(Kind::Struct, std::move(name), std::move(fields), nullptr);
}

std::string Schema::expected() const {
    switch (kind_) {
        case Kind::String:
            return "a string";
        case Kind::U64:
            return "u64";
        case Kind::U32:
            return "u32";
        case Kind::Bool:
            return "a boolean";
        case Kind::Any:
            return "any valid JSON value";
        case Kind::Sequence:
            return "a sequence";
        case Kind::Struct:
            return "struct " + name_;
    }
    return "";
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Texts of values in "invalid type" / "invalid value" messages.

struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string unexpected() const {
        switch (kind) {
            case Kind::U64:
                return fmt::format("integer `{}`", u);
            case Kind::I64:
                return fmt::format("integer `{}`", i);
            case Kind::F64:
                return fmt::format("floating point `{}`", json_text::format_float(f));
        }
        return "";
    }
    ordered_json to_json() const {
        switch (kind) {
            case Kind::U64:
                return ordered_json(u);
            case Kind::I64:
                return ordered_json(i);
            case Kind::F64:
                return ordered_json(f);
        }
        return {};
    }
};

// ---------------------------------------------------------------------------------------------------
// The reader. Its error positions follow a byte-oriented reader that keeps `index_` at the next unread
// byte: "error" positions are at index_, "peek error" positions include the byte just looked at.

constexpr int RECURSION_LIMIT = 128;

enum class Code {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

const char* text_of(Code code) {
    switch (code) {
        case Code::EofWhileParsingList:
            return "EOF while parsing a list";
        case Code::EofWhileParsingObject:
            return "EOF while parsing an object";
        case Code::EofWhileParsingString:
            return "EOF while parsing a string";
        case Code::EofWhileParsingValue:
            return "EOF while parsing a value";
        case Code::ExpectedColon:
            return "expected `:`";
        case Code::ExpectedListCommaOrEnd:
            return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd:
            return "expected `,` or `}`";
        case Code::ExpectedSomeIdent:
            return "expected ident";
        case Code::ExpectedSomeValue:
            return "expected value";
        case Code::InvalidEscape:
            return "invalid escape";
        case Code::InvalidNumber:
            return "invalid number";
        case Code::NumberOutOfRange:
            return "number out of range";
        case Code::InvalidUnicodeCodePoint:
            return "invalid unicode code point";
        case Code::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeAString:
            return "key must be a string";
        case Code::LoneLeadingSurrogateInHexEscape:
            return "lone leading surrogate in hex escape";
        case Code::TrailingComma:
            return "trailing comma";
        case Code::TrailingCharacters:
            return "trailing characters";
        case Code::UnexpectedEndOfHexEscape:
            return "unexpected end of hex escape";
        case Code::RecursionLimitExceeded:
            return "recursion limit exceeded";
    }
    return "";
}

constexpr int END = -1;

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Every function returns false after recording the first error in error_.

    bool parse_value(ordered_json& out);
    bool decode(const Schema& schema, ordered_json& out);
    bool end() {
        if (parse_whitespace() != END) return peek_error(Code::TrailingCharacters);
        return true;
    }

    JsonError error() const {
        JsonError e;
        e.message = message_;
        const std::size_t index = std::min(error_index_, s_.size());
        const std::string_view before = s_.substr(0, index);
        e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t last_feed = before.rfind('\n');
        e.column = last_feed == std::string_view::npos ? index : index - last_feed - 1;
        return e;
    }

private:
    int peek() const { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_]) : END; }
    int peek_or_null() const { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_]) : 0; }
    void eat_char() { ++index_; }
    int next_char() { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_++]) : END; }

    int parse_whitespace() {
        while (index_ < s_.size()) {
            const char c = s_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++index_;
        }
        return END;
    }

    bool fail_at(std::string message, std::size_t index) {
        message_ = std::move(message);
        error_index_ = index;
        positioned_ = true;
        return false;
    }
    bool error(Code code) { return fail_at(text_of(code), index_); }
    bool peek_error(Code code) { return fail_at(text_of(code), std::min(s_.size(), index_ + 1)); }
    // An error raised by a typed check, positioned later by fix_position().
    bool custom(std::string message) {
        message_ = std::move(message);
        positioned_ = false;
        return false;
    }
    bool fix_position() {
        if (!positioned_) {
            error_index_ = index_;
            positioned_ = true;
        }
        return false;
    }

    bool enter() {
        if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
        return true;
    }
    void leave() { ++remaining_depth_; }

    bool parse_ident(std::string_view rest);
    bool parse_integer(bool positive, Number& out);
    bool parse_number_tail(bool positive, std::size_t start, Number& out);
    bool parse_str(std::string& out);
    bool parse_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_str();
    bool ignore_escape();
    bool ignore_integer();
    bool ignore_value();
    bool end_seq();
    bool end_map();
    bool parse_object_colon();
    // Invalid-type error for the value at the cursor (scalars are consumed, containers are not).
    bool peek_invalid_type(const std::string& expected);

    bool decode_scalar(const Schema& schema, ordered_json& out);
    bool decode_field(const Field& field, std::optional<ordered_json>& out);
    bool decode_sequence(const Schema& schema, ordered_json& out);
    bool decode_struct(const Schema& schema, ordered_json& out);
    bool struct_from_map(const Schema& schema, std::vector<std::optional<ordered_json>>& values);
    bool struct_from_seq(const Schema& schema, std::vector<std::optional<ordered_json>>& values);

    std::string_view s_;
    std::size_t index_ = 0;
    int remaining_depth_ = RECURSION_LIMIT;
    std::string message_;
    std::size_t error_index_ = 0;
    bool positioned_ = true;
};

bool Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        const int c = next_char();
        if (c == END) return error(Code::EofWhileParsingValue);
        if (c != static_cast<unsigned char>(expected)) return error(Code::ExpectedSomeIdent);
    }
    return true;
}

bool Reader::parse_integer(bool positive, Number& out) {
    const std::size_t start = index_;
    const int first = next_char();
    if (first == END) return error(Code::EofWhileParsingValue);
    if (first == '0') {
        const int c = peek_or_null();
        if (c >= '0' && c <= '9') return peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (true) {
            const int c = peek_or_null();
            if (c < '0' || c > '9') break;
            eat_char();
        }
    } else {
        return error(Code::InvalidNumber);
    }
    return parse_number_tail(positive, start, out);
}

// After the integer part: an optional fraction and exponent, then the value.
bool Reader::parse_number_tail(bool positive, std::size_t start, Number& out) {
    bool is_float = false;
    if (peek_or_null() == '.') {
        is_float = true;
        eat_char();
        bool digit = false;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            eat_char();
            digit = true;
        }
        if (!digit)
            return peek() == END ? peek_error(Code::EofWhileParsingValue) : peek_error(Code::InvalidNumber);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        is_float = true;
        eat_char();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat_char();
        const int c = next_char();
        if (c == END) return error(Code::EofWhileParsingValue);
        if (c < '0' || c > '9') return error(Code::InvalidNumber);
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    }
    const std::string_view digits = s_.substr(start, index_ - start);
    if (!is_float) {
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        (void)ptr;
        if (ec == std::errc{}) {
            if (positive) {
                out.kind = Number::Kind::U64;
                out.u = value;
                return true;
            }
            // Negative integers that fit i64 stay integers; "-0" and anything below i64 become floats.
            if (value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                out.kind = Number::Kind::I64;
                out.i = value == static_cast<std::uint64_t>(INT64_MAX) + 1
                            ? INT64_MIN
                            : -static_cast<std::int64_t>(value);
                return true;
            }
        }
    }
    // Floats, and integers too large for 64 bits.
    const std::string number(digits);
    double value = std::strtod(number.c_str(), nullptr);
    if (std::isinf(value)) return error(Code::NumberOutOfRange);
    out.kind = Number::Kind::F64;
    out.f = positive ? value : -value;
    return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    if (index_ + 4 > s_.size()) {
        index_ = s_.size();
        return error(Code::EofWhileParsingString);
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = s_[index_++];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return error(Code::InvalidEscape);
        n = static_cast<std::uint16_t>((n << 4) + digit);
    }
    out = n;
    return true;
}

void append_code_point(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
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

bool Reader::parse_escape(std::string& out) {
    const int c = next_char();
    if (c == END) return error(Code::EofWhileParsingString);
    switch (c) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return error(Code::InvalidEscape);
    }
    std::uint16_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_code_point(out, n1);
        return true;
    }
    for (const char expected : {'\\', 'u'}) {
        const int next = peek();
        if (next == END) return error(Code::EofWhileParsingString);
        eat_char();
        if (next != expected) return error(Code::UnexpectedEndOfHexEscape);
    }
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    append_code_point(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
    return true;
}

// After the opening quote.
bool Reader::parse_str(std::string& out) {
    std::size_t run = index_;
    while (true) {
        while (index_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ == s_.size()) return error(Code::EofWhileParsingString);
        const char c = s_[index_];
        out.append(s_.substr(run, index_ - run));
        if (c == '"') {
            ++index_;
            // Raw bytes must be UTF-8; escapes always produce valid UTF-8.
            if (!utf8::is_valid(out)) return error(Code::InvalidUnicodeCodePoint);
            return true;
        }
        if (c == '\\') {
            ++index_;
            if (!parse_escape(out)) return false;
            run = index_;
            continue;
        }
        ++index_;
        return error(Code::ControlCharacterWhileParsingString);
    }
}

bool Reader::ignore_escape() {
    const int c = next_char();
    if (c == END) return error(Code::EofWhileParsingString);
    switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default:
            return error(Code::InvalidEscape);
    }
}

// A skipped string is checked for syntax only (no surrogate pairing, no UTF-8 check).
bool Reader::ignore_str() {
    while (true) {
        while (index_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ == s_.size()) return error(Code::EofWhileParsingString);
        const char c = s_[index_];
        if (c == '"') {
            ++index_;
            return true;
        }
        if (c == '\\') {
            ++index_;
            if (!ignore_escape()) return false;
            continue;
        }
        return error(Code::ControlCharacterWhileParsingString);
    }
}

bool Reader::ignore_integer() {
    const int first = index_ < s_.size() ? static_cast<unsigned char>(s_[index_++]) : 0;
    if (first == '0') {
        if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    } else {
        return error(Code::InvalidNumber);
    }
    if (peek_or_null() == '.') {
        eat_char();
        bool digit = false;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            eat_char();
            digit = true;
        }
        if (!digit) return peek_error(Code::InvalidNumber);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        eat_char();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat_char();
        const int c = index_ < s_.size() ? static_cast<unsigned char>(s_[index_++]) : 0;
        if (c < '0' || c > '9') return error(Code::InvalidNumber);
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    }
    return true;
}

// Skips one value of any shape with an explicit stack: no recursion, no depth limit, no number range.
bool Reader::ignore_value() {
    std::string frames;  // '[' or '{' per open container
    while (true) {
        const int peeked = parse_whitespace();
        if (peeked == END) return peek_error(Code::EofWhileParsingValue);
        char opened = 0;
        switch (peeked) {
            case 'n':
                eat_char();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat_char();
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                eat_char();
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                eat_char();
                if (!ignore_integer()) return false;
                break;
            case '"':
                eat_char();
                if (!ignore_str()) return false;
                break;
            case '[':
            case '{':
                eat_char();
                opened = static_cast<char>(peeked);
                break;
            default:
                if (peeked >= '0' && peeked <= '9') {
                    if (!ignore_integer()) return false;
                    break;
                }
                return peek_error(Code::ExpectedSomeValue);
        }
        bool accept_comma = false;
        char frame = 0;
        if (opened != 0) {
            frame = opened;
        } else {
            if (frames.empty()) return true;
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        }
        // Close as many containers as end here.
        while (true) {
            const int c = parse_whitespace();
            if (c == ',' && accept_comma) {
                eat_char();
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat_char();
                if (frames.empty()) return true;
                frame = frames.back();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (c == END) {
                return peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
            }
            if (accept_comma) {
                return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd
                                               : Code::ExpectedObjectCommaOrEnd);
            }
            break;
        }
        if (frame == '{') {
            const int c = parse_whitespace();
            if (c == END) return peek_error(Code::EofWhileParsingObject);
            if (c != '"') return peek_error(Code::KeyMustBeAString);
            eat_char();
            if (!ignore_str()) return false;
            const int colon = parse_whitespace();
            if (colon == END) return peek_error(Code::EofWhileParsingObject);
            if (colon != ':') return peek_error(Code::ExpectedColon);
            eat_char();
        }
        frames += frame;
    }
}

bool Reader::end_seq() {
    const int c = parse_whitespace();
    if (c == ']') {
        eat_char();
        return true;
    }
    if (c == ',') {
        eat_char();
        return parse_whitespace() == ']' ? peek_error(Code::TrailingComma)
                                         : peek_error(Code::TrailingCharacters);
    }
    if (c == END) return peek_error(Code::EofWhileParsingList);
    return peek_error(Code::TrailingCharacters);
}

bool Reader::end_map() {
    const int c = parse_whitespace();
    if (c == '}') {
        eat_char();
        return true;
    }
    if (c == ',') return peek_error(Code::TrailingComma);
    if (c == END) return peek_error(Code::EofWhileParsingObject);
    return peek_error(Code::TrailingCharacters);
}

bool Reader::parse_object_colon() {
    const int c = parse_whitespace();
    if (c == ':') {
        eat_char();
        return true;
    }
    if (c == END) return peek_error(Code::EofWhileParsingObject);
    return peek_error(Code::ExpectedColon);
}

bool Reader::peek_invalid_type(const std::string& expected) {
    std::string unexpected;
    switch (peek_or_null()) {
        case 'n':
            eat_char();
            if (!parse_ident("ull")) return false;
            unexpected = "null";
            break;
        case 't':
            eat_char();
            if (!parse_ident("rue")) return false;
            unexpected = "boolean `true`";
            break;
        case 'f':
            eat_char();
            if (!parse_ident("alse")) return false;
            unexpected = "boolean `false`";
            break;
        case '"': {
            eat_char();
            std::string text;
            if (!parse_str(text)) return false;
            unexpected = "string " + debug_quote(text);
            break;
        }
        case '[':
            unexpected = "sequence";
            break;
        case '{':
            unexpected = "map";
            break;
        default: {
            const int c = peek_or_null();
            Number n;
            if (c == '-') {
                eat_char();
                if (!parse_integer(false, n)) return false;
            } else if (c >= '0' && c <= '9') {
                if (!parse_integer(true, n)) return false;
            } else {
                return peek_error(Code::ExpectedSomeValue);
            }
            unexpected = n.unexpected();
        }
    }
    custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
    return fix_position();
}

// Any value, as a generic JSON reader reads it: duplicate keys keep the last value.
bool Reader::parse_value(ordered_json& out) {
    const int peeked = parse_whitespace();
    if (peeked == END) return peek_error(Code::EofWhileParsingValue);
    switch (peeked) {
        case 'n':
            eat_char();
            if (!parse_ident("ull")) return false;
            out = nullptr;
            return true;
        case 't':
            eat_char();
            if (!parse_ident("rue")) return false;
            out = true;
            return true;
        case 'f':
            eat_char();
            if (!parse_ident("alse")) return false;
            out = false;
            return true;
        case '-': {
            eat_char();
            Number n;
            if (!parse_integer(false, n)) return false;
            out = n.to_json();
            return true;
        }
        case '"': {
            eat_char();
            std::string text;
            if (!parse_str(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[': {
            if (!enter()) return false;
            eat_char();
            out = ordered_json::array();
            bool first = true;
            while (true) {
                int c = parse_whitespace();
                if (c == ']') break;
                if (c == ',' && !first) {
                    eat_char();
                    c = parse_whitespace();
                } else if (c != END && !first) {
                    return peek_error(Code::ExpectedListCommaOrEnd);
                } else if (c == END) {
                    return peek_error(Code::EofWhileParsingList);
                }
                if (c == ']') return peek_error(Code::TrailingComma);
                if (c == END) return peek_error(Code::EofWhileParsingValue);
                first = false;
                ordered_json element;
                if (!parse_value(element)) return false;
                out.push_back(std::move(element));
            }
            leave();
            return end_seq();
        }
        case '{': {
            if (!enter()) return false;
            eat_char();
            out = ordered_json::object();
            bool first = true;
            while (true) {
                int c = parse_whitespace();
                if (c == '}') break;
                if (c == ',' && !first) {
                    eat_char();
                    c = parse_whitespace();
                } else if (c != END && !first) {
                    return peek_error(Code::ExpectedObjectCommaOrEnd);
                } else if (c == END) {
                    return peek_error(Code::EofWhileParsingObject);
                }
                if (c == '}') return peek_error(Code::TrailingComma);
                if (c == END) return peek_error(Code::EofWhileParsingValue);
                if (c != '"') return peek_error(Code::KeyMustBeAString);
                first = false;
                eat_char();
                std::string key;
                if (!parse_str(key)) return false;
                if (!parse_object_colon()) return false;
                ordered_json value;
                if (!parse_value(value)) return false;
                out[key] = std::move(value);
            }
            leave();
            return end_map();
        }
        default:
            if (peeked >= '0' && peeked <= '9') {
                Number n;
                if (!parse_integer(true, n)) return false;
                out = n.to_json();
                return true;
            }
            return peek_error(Code::ExpectedSomeValue);
    }
}

bool Reader::decode_scalar(const Schema& schema, ordered_json& out) {
    const int peeked = parse_whitespace();
    if (peeked == END) return peek_error(Code::EofWhileParsingValue);
    switch (schema.kind()) {
        case Schema::Kind::String: {
            if (peeked != '"') return peek_invalid_type(schema.expected());
            eat_char();
            std::string text;
            if (!parse_str(text)) return false;
            out = std::move(text);
            return true;
        }
        case Schema::Kind::Bool:
            if (peeked == 't') {
                eat_char();
                if (!parse_ident("rue")) return false;
                out = true;
                return true;
            }
            if (peeked == 'f') {
                eat_char();
                if (!parse_ident("alse")) return false;
                out = false;
                return true;
            }
            return peek_invalid_type(schema.expected());
        default: {  // U64, U32
            Number n;
            if (peeked == '-') {
                eat_char();
                if (!parse_integer(false, n)) return false;
            } else if (peeked >= '0' && peeked <= '9') {
                if (!parse_integer(true, n)) return false;
            } else {
                return peek_invalid_type(schema.expected());
            }
            if (n.kind == Number::Kind::F64) {
                custom(fmt::format("invalid type: {}, expected {}", n.unexpected(), schema.expected()));
                return fix_position();
            }
            if (n.kind == Number::Kind::I64 ||
                (schema.kind() == Schema::Kind::U32 && n.u > std::numeric_limits<std::uint32_t>::max())) {
                custom(fmt::format("invalid value: {}, expected {}", n.unexpected(), schema.expected()));
                return fix_position();
            }
            out = n.u;
            return true;
        }
    }
}

bool Reader::decode(const Schema& schema, ordered_json& out) {
    switch (schema.kind()) {
        case Schema::Kind::Any:
            return parse_value(out);
        case Schema::Kind::Sequence:
            return decode_sequence(schema, out);
        case Schema::Kind::Struct:
            return decode_struct(schema, out);
        default:
            return decode_scalar(schema, out);
    }
}

// A field's value, after its key and colon (map form) or as the next element (sequence form).
bool Reader::decode_field(const Field& field, std::optional<ordered_json>& out) {
    if (field.presence == Presence::Optional && parse_whitespace() == 'n') {
        eat_char();
        if (!parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    ordered_json value;
    if (!decode(*field.schema, value)) return false;
    out = std::move(value);
    return true;
}

bool Reader::decode_sequence(const Schema& schema, ordered_json& out) {
    const int peeked = parse_whitespace();
    if (peeked == END) return peek_error(Code::EofWhileParsingValue);
    if (peeked != '[') return peek_invalid_type(schema.expected());
    if (!enter()) return false;
    eat_char();
    out = ordered_json::array();
    bool first = true;
    bool ok = true;
    while (ok) {
        int c = parse_whitespace();
        if (c == ']') break;
        if (c == ',' && !first) {
            eat_char();
            c = parse_whitespace();
        } else if (c == END) {
            return peek_error(Code::EofWhileParsingList);
        } else if (!first) {
            return peek_error(Code::ExpectedListCommaOrEnd);
        }
        if (c == ']') return peek_error(Code::TrailingComma);
        if (c == END) return peek_error(Code::EofWhileParsingValue);
        first = false;
        ordered_json element;
        ok = decode(*schema.element(), element);
        if (ok) out.push_back(std::move(element));
    }
    leave();
    if (!ok) return false;
    return end_seq();
}

bool Reader::struct_from_map(const Schema& schema, std::vector<std::optional<ordered_json>>& values) {
    const auto& fields = schema.fields();
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
        int c = parse_whitespace();
        if (c == '}') break;
        if (c == ',' && !first) {
            eat_char();
            c = parse_whitespace();
        } else if (c == END) {
            return peek_error(Code::EofWhileParsingObject);
        } else if (!first) {
            return peek_error(Code::ExpectedObjectCommaOrEnd);
        }
        if (c == '}') return peek_error(Code::TrailingComma);
        if (c == END) return peek_error(Code::EofWhileParsingValue);
        if (c != '"') return peek_error(Code::KeyMustBeAString);
        first = false;
        eat_char();
        std::string key;
        if (!parse_str(key)) return false;
        const auto it =
            std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
        if (it == fields.end()) {
            if (!parse_object_colon() || !ignore_value()) return false;
            continue;
        }
        const auto i = static_cast<std::size_t>(it - fields.begin());
        if (seen[i]) return custom(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        if (!parse_object_colon()) return false;
        if (!decode_field(*it, values[i])) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return custom(fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return true;
}

bool Reader::struct_from_seq(const Schema& schema, std::vector<std::optional<ordered_json>>& values) {
    const auto& fields = schema.fields();
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        int c = parse_whitespace();
        bool present = true;
        if (c == ']') {
            present = false;
        } else if (c == ',' && !first) {
            eat_char();
            c = parse_whitespace();
            if (c == ']') return peek_error(Code::TrailingComma);
            if (c == END) return peek_error(Code::EofWhileParsingValue);
        } else if (c == END) {
            return peek_error(Code::EofWhileParsingList);
        } else if (!first) {
            return peek_error(Code::ExpectedListCommaOrEnd);
        }
        if (!present) {
            // Only fields with a default may be left out at the end; an optional value still needs its
            // element (null), as in the typed decoders this mirrors.
            if (fields[i].presence != Presence::Defaulted) {
                const std::size_t n = fields.size();
                return custom(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                          schema.name(), n, n == 1 ? "" : "s"));
            }
            continue;
        }
        first = false;
        if (!decode_field(fields[i], values[i])) return false;
    }
    return true;
}

bool Reader::decode_struct(const Schema& schema, ordered_json& out) {
    const int peeked = parse_whitespace();
    if (peeked == END) return peek_error(Code::EofWhileParsingValue);
    if (peeked != '{' && peeked != '[') return peek_invalid_type(schema.expected());
    if (!enter()) return false;
    eat_char();
    std::vector<std::optional<ordered_json>> values(schema.fields().size());
    const bool ok = peeked == '{' ? struct_from_map(schema, values) : struct_from_seq(schema, values);
    leave();
    if (!ok) {
        // The closing bracket is still read before the error gets its position, as a streaming decoder
        // does; its own complaints are dropped.
        const bool positioned = positioned_;
        const std::string message = message_;
        const std::size_t index = error_index_;
        if (peeked == '{') {
            (void)end_map();
        } else {
            (void)end_seq();
        }
        message_ = message;
        error_index_ = index;
        positioned_ = positioned;
        return fix_position();
    }
    if (!(peeked == '{' ? end_map() : end_seq())) return false;
    out = ordered_json::object();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) out[schema.fields()[i].name] = std::move(*values[i]);
    }
    return true;
}

}  // namespace

Parsed<ordered_json> parse(std::string_view text) {
    Reader reader(text);
    ordered_json value;
    if (!reader.parse_value(value) || !reader.end()) return tl::unexpected(reader.error());
    return value;
}

Parsed<ordered_json> decode(std::string_view text, const Schema& schema) {
    Reader reader(text);
    ordered_json value;
    if (!reader.decode(schema, value) || !reader.end()) return tl::unexpected(reader.error());
    return value;
}

}  // namespace veltrin::strict_json
