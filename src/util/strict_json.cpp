#include "util/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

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

namespace {
template <Schema::Kind K>
std::shared_ptr<const Schema> scalar_schema() {
    static const auto schema = std::make_shared<const Schema>(K, "", std::vector<Field>{}, nullptr);
    return schema;
}
}  // namespace

std::shared_ptr<const Schema> Schema::string() { return scalar_schema<Kind::String>(); }
std::shared_ptr<const Schema> Schema::u64() { return scalar_schema<Kind::U64>(); }
std::shared_ptr<const Schema> Schema::u32() { return scalar_schema<Kind::U32>(); }
std::shared_ptr<const Schema> Schema::boolean() { return scalar_schema<Kind::Bool>(); }
std::shared_ptr<const Schema> Schema::any() { return scalar_schema<Kind::Any>(); }
std::shared_ptr<const Schema> Schema::sequence(std::shared_ptr<const Schema> element) {
    if (!element) throw std::invalid_argument("sequence schema without element schema");
    return std::make_shared<const Schema>(Kind::Sequence, "", std::vector<Field>{}, std::move(element));
}
std::shared_ptr<const Schema> Schema::structure(std::string name, std::vector<Field> fields) {
    if (fields.size() > 64) throw std::invalid_argument("struct schema with more than 64 fields: " + name);
    for (const Field& field : fields) {
        if (!field.schema) throw std::invalid_argument("struct field without schema: " + field.name);
    }
    return std::make_shared<const Schema>(Kind::Struct, std::move(name), std::move(fields), nullptr);
}

std::size_t Schema::field_index(std::string_view name) const {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].name != name) ++i;
    return i;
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

constexpr int RECURSION_LIMIT = 128;

// The texts of syntax errors.
namespace syntax {
constexpr const char* EOF_WHILE_PARSING_LIST = "EOF while parsing a list";
constexpr const char* EOF_WHILE_PARSING_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_WHILE_PARSING_STRING = "EOF while parsing a string";
constexpr const char* EOF_WHILE_PARSING_VALUE = "EOF while parsing a value";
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
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT_EXCEEDED = "recursion limit exceeded";
}  // namespace syntax

constexpr int END = -1;

// Reading decodes strings (escapes resolved, surrogates paired, UTF-8 checked) and numbers; skipping only
// checks their syntax, and words a few end-of-input errors differently, as a skipping reader does.
enum class Mode { Read, Skip };

// A value as scalar() finds it: null, a boolean or a number is read into `value` (in Read mode), a
// string into `text`; a list or a map is only recognised.
struct Scalar {
    enum class Kind { Value, String, List, Map } kind = Kind::Value;
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double> value;
    std::string_view text;  // valid until the next string is read

    // The value's text in "invalid type" / "invalid value" messages.
    std::string unexpected() const {
        switch (kind) {
            case Kind::String:
                return "string " + debug_quote(text);
            case Kind::List:
                return "sequence";
            case Kind::Map:
                return "map";
            case Kind::Value:
                break;
        }
        if (const auto* b = std::get_if<bool>(&value)) return fmt::format("boolean `{}`", *b);
        if (const auto* u = std::get_if<std::uint64_t>(&value)) return fmt::format("integer `{}`", *u);
        if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("integer `{}`", *i);
        if (const auto* f = std::get_if<double>(&value)) {
            return fmt::format("floating point `{}`", json_text::format_float(*f));
        }
        return "null";
    }
};

// The end of the run of plain string bytes from `pos`: the next quote, backslash or control character
// (or the end), sixteen bytes at a time.
std::size_t plain_run_end(std::string_view s, std::size_t pos) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    for (; pos + 16 <= s.size(); pos += 16) {
        Bytes bytes;
        std::memcpy(&bytes, s.data() + pos, 16);
        const auto stops = (bytes == '"') | (bytes == '\\') | (bytes < 0x20);  // 0xFF in each lane that stops
        std::array<std::uint64_t, 2> halves{};
        std::memcpy(halves.data(), &stops, 16);
        if ((halves[0] | halves[1]) == 0) continue;
        const auto first_lane = [](std::uint64_t half) {
            return static_cast<std::size_t>(std::endian::native == std::endian::little
                                                ? std::countr_zero(half)
                                                : std::countl_zero(half)) /
                   8;
        };
        return pos + (halves[0] != 0 ? first_lane(halves[0]) : 8 + first_lane(halves[1]));
    }
    while (pos < s.size() && s[pos] != '"' && s[pos] != '\\' && static_cast<unsigned char>(s[pos]) >= 0x20)
        ++pos;
    return pos;
}

enum class Next { Item, End, Failed };

// The grammar, and its three handlers: value() builds any value, typed() decodes one into a Sink as its
// schema says, skip() checks one's syntax. Every function returns false after recording the first error.
class Reader {
public:
    Reader(std::string_view text, Utf8 utf8) : s_(text), check_utf8_(utf8 == Utf8::Check) {}

    bool value(ordered_json& out) {
        const int peeked = whitespace();
        if (peeked == END) return peek_error(syntax::EOF_WHILE_PARSING_VALUE);
        Scalar found;
        if (!scalar<Mode::Read>(peeked, found)) return false;
        switch (found.kind) {
            case Scalar::Kind::Value:
                std::visit([&out](auto value) { out = value; }, found.value);
                return true;
            case Scalar::Kind::String:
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

    bool typed(const Schema& schema, Sink& sink) {
        const int peeked = whitespace();
        if (peeked == END) return peek_error(syntax::EOF_WHILE_PARSING_VALUE);
        switch (schema.kind()) {
            case Schema::Kind::Any: {
                ordered_json any;
                if (!value(any)) return false;
                sink.any(std::move(any));
                return true;
            }
            case Schema::Kind::Sequence:
                if (peeked != '[') break;
                if (!open()) return false;
                sink.begin_sequence();
                if (!elements(']', [&](std::string_view) { return typed(*schema.element(), sink); }))
                    return false;
                sink.end_sequence();
                return close();
            case Schema::Kind::Struct:
                if (peeked == '{' || peeked == '[') return typed_struct(schema, peeked == '{', sink);
                break;
            default:
                break;
        }
        Scalar found;
        if (!scalar<Mode::Read>(peeked, found)) return false;
        switch (schema.kind()) {
            case Schema::Kind::String:
                if (found.kind != Scalar::Kind::String) break;
                sink.string(found.text);
                return true;
            case Schema::Kind::Bool:
                if (const auto* b = std::get_if<bool>(&found.value)) {
                    sink.boolean(*b);
                    return true;
                }
                break;
            case Schema::Kind::U64:
            case Schema::Kind::U32: {
                const auto* u = std::get_if<std::uint64_t>(&found.value);
                const bool negative = std::holds_alternative<std::int64_t>(found.value);
                if (u == nullptr && !negative) break;
                if (negative ||
                    (schema.kind() == Schema::Kind::U32 && *u > std::numeric_limits<std::uint32_t>::max())) {
                    return mismatch(found, schema, "invalid value");
                }
                sink.number(*u);
                return true;
            }
            default:
                break;
        }
        return mismatch(found, schema);
    }

    // With an explicit stack: no recursion, no depth limit, no number range.
    bool skip() {
        std::string open;  // the closing bracket of every open container
        for (;;) {
            const int peeked = whitespace();
            if (peeked == END) return peek_error(syntax::EOF_WHILE_PARSING_VALUE);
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
                if (open.empty()) return true;
                const Next step = next<Mode::Skip>(open.back(), first);
                if (step == Next::Failed) return false;
                if (step == Next::Item) break;
                eat_char();
                open.pop_back();
                first = false;
            }
            if (open.back() == '}') {
                eat_char();
                std::string_view ignored;
                if (!string<Mode::Skip>(ignored) || !colon()) return false;
            }
        }
    }

    bool end() { return whitespace() == END || peek_error(syntax::TRAILING_CHARACTERS); }

    JsonError error() const {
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

private:
    // Error positions follow a byte-oriented reader that keeps index_ at the next unread byte: "error"
    // positions are at index_, "peek error" positions include the byte just looked at.
    int peek() const { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_]) : END; }
    int peek_digit() const {
        const int c = peek();
        return c >= '0' && c <= '9' ? c : END;
    }
    void eat_char() { ++index_; }
    int next_char() { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_++]) : END; }

    int whitespace() {
        while (index_ < s_.size()) {
            const char c = s_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++index_;
        }
        return END;
    }

    bool fail_at(std::string message, std::size_t index, JsonError::Kind kind = JsonError::Kind::Syntax) {
        message_ = std::move(message);
        error_index_ = index;
        kind_ = kind;
        positioned_ = true;
        return false;
    }
    bool error(const char* message) { return fail_at(message, index_); }
    bool peek_error(const char* message) { return fail_at(message, std::min(s_.size(), index_ + 1)); }
    // An error raised by a typed check inside a struct, positioned by typed_struct() once it has looked
    // for the closing bracket, as a streaming decoder does.
    bool custom(std::string message) {
        message_ = std::move(message);
        positioned_ = false;
        return false;
    }
    bool mismatch(const Scalar& found, const Schema& schema, std::string_view what = "invalid type") {
        return fail_at(fmt::format("{}: {}, expected {}", what, found.unexpected(), schema.expected()),
                       index_, JsonError::Kind::Data);
    }

    // Around the elements of a list or map: its opening bracket, then its closing one.
    bool open() {
        if (--remaining_depth_ == 0) return peek_error(syntax::RECURSION_LIMIT_EXCEEDED);
        eat_char();
        return true;
    }
    bool close() {
        ++remaining_depth_;
        eat_char();
        return true;
    }

    // The value starting with `peeked` (not white space, not the end): scalars are consumed, the opening
    // bracket of a list or map is not.
    template <Mode M>
    bool scalar(int peeked, Scalar& out) {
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
                eat_char();
                return number<M>(false, out.value);
            default:
                if (peeked >= '0' && peeked <= '9') return number<M>(true, out.value);
                return peek_error(syntax::EXPECTED_SOME_VALUE);
        }
    }

    bool ident(std::string_view rest) {
        for (const char expected : rest) {
            const int c = next_char();
            if (c == END) return error(syntax::EOF_WHILE_PARSING_VALUE);
            if (c != static_cast<unsigned char>(expected)) return error(syntax::EXPECTED_SOME_IDENT);
        }
        return true;
    }

    // After the sign, if any. Integers that fit 64 bits stay integers; everything else is a double.
    template <Mode M>
    bool number(bool positive, decltype(Scalar::value)& out) {
        constexpr const char* eof =
            M == Mode::Read ? syntax::EOF_WHILE_PARSING_VALUE : syntax::INVALID_NUMBER;
        const std::size_t start = index_;
        const int first = next_char();
        if (first == END) return error(eof);
        if (first == '0') {
            if (peek_digit() != END) return peek_error(syntax::INVALID_NUMBER);
        } else if (first >= '1' && first <= '9') {
            while (peek_digit() != END) eat_char();
        } else {
            return error(syntax::INVALID_NUMBER);
        }
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            eat_char();
            if (peek_digit() == END) return peek_error(peek() == END ? eof : syntax::INVALID_NUMBER);
            while (peek_digit() != END) eat_char();
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            eat_char();
            if (peek() == '+' || peek() == '-') eat_char();
            const int c = next_char();
            if (c == END) return error(eof);
            if (c < '0' || c > '9') return error(syntax::INVALID_NUMBER);
            while (peek_digit() != END) eat_char();
        }
        if constexpr (M == Mode::Skip) return true;

        const std::string_view digits = s_.substr(start, index_ - start);
        std::uint64_t magnitude = 0;
        if (!is_float &&
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc{}) {
            if (positive) {
                out = magnitude;
                return true;
            }
            // "-0" and anything below i64 are doubles.
            constexpr auto MAGNITUDE_OF_MIN = static_cast<std::uint64_t>(INT64_MAX) + 1;
            if (magnitude != 0 && magnitude <= MAGNITUDE_OF_MIN) {
                out = magnitude == MAGNITUDE_OF_MIN ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        const double value = std::strtod(std::string(digits).c_str(), nullptr);
        if (std::isinf(value)) return error(syntax::NUMBER_OUT_OF_RANGE);
        out = positive ? value : -value;
        return true;
    }

    // After the opening quote. Read mode leaves the decoded text in `out` (a view of the input when it
    // holds no escape, else of scratch_). Skip mode checks the escapes' syntax only: no surrogate pairing,
    // no UTF-8 check, and a control character is reported before it is consumed.
    template <Mode M>
    bool string(std::string_view& out) {
        std::size_t run = index_;
        index_ = plain_run_end(s_, index_);
        if (index_ == s_.size() || s_[index_] != '\\')
            return string_end<M>(s_.substr(run, index_ - run), out);
        if constexpr (M == Mode::Read) scratch_.clear();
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
    bool string_end(std::string_view text, std::string_view& out) {
        if (index_ == s_.size()) return error(syntax::EOF_WHILE_PARSING_STRING);
        if (s_[index_] != '"') {
            if constexpr (M == Mode::Read) ++index_;
            return error(syntax::CONTROL_CHARACTER_WHILE_PARSING_STRING);
        }
        ++index_;
        out = text;
        if (M == Mode::Read && check_utf8_ && !utf8::is_valid(text))
            return error(syntax::INVALID_UNICODE_CODE_POINT);
        return true;
    }

    // After the backslash; Read mode appends the character to scratch_.
    template <Mode M>
    bool escape() {
        // Each escape letter followed by the character it stands for.
        constexpr std::string_view SIMPLE = "\"\"\\\\//b\bf\fn\nr\rt\t";
        const int c = next_char();
        if (c == END) return error(syntax::EOF_WHILE_PARSING_STRING);
        if (c != 'u') {
            std::size_t at = 0;
            while (at < SIMPLE.size() && SIMPLE[at] != c) at += 2;
            if (at == SIMPLE.size()) return error(syntax::INVALID_ESCAPE);
            if constexpr (M == Mode::Read) scratch_ += SIMPLE[at + 1];
            return true;
        }
        std::uint16_t n1 = 0;
        if (!hex4(n1)) return false;
        if constexpr (M == Mode::Skip) return true;

        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(syntax::LONE_LEADING_SURROGATE_IN_HEX_ESCAPE);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            utf8::append(scratch_, n1);
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            const int next = next_char();
            if (next == END) return error(syntax::EOF_WHILE_PARSING_STRING);
            if (next != expected) return error(syntax::UNEXPECTED_END_OF_HEX_ESCAPE);
        }
        std::uint16_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(syntax::LONE_LEADING_SURROGATE_IN_HEX_ESCAPE);
        utf8::append(scratch_, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
        return true;
    }

    // Four hex digits; a bad one is reported after it is consumed.
    bool hex4(std::uint16_t& out) {
        if (index_ + 4 > s_.size()) {
            index_ = s_.size();
            return error(syntax::EOF_WHILE_PARSING_STRING);
        }
        const char* digits = s_.data() + index_;
        const char* stop = std::from_chars(digits, digits + 4, out, 16).ptr;
        if (stop != digits + 4) {
            index_ += static_cast<std::size_t>(stop - digits) + 1;
            return error(syntax::INVALID_ESCAPE);
        }
        index_ += 4;
        return true;
    }

    // Before each element of an open list (`close` is ']') or map ('}'): takes the comma between elements
    // and tells whether an element follows, leaving the closing bracket or the element's first byte (a map
    // key's quote) unread. Skipping does not look past the comma: what follows is checked when it is read.
    template <Mode M>
    Next next(char close, bool& first) {
        const bool map = close == '}';
        int c = whitespace();
        if (c == close) return Next::End;
        if (c == ',' && !first) {
            eat_char();
            c = whitespace();
            if constexpr (M == Mode::Read) {
                if (c == close) return peek_error(syntax::TRAILING_COMMA), Next::Failed;
                if (c == END) return peek_error(syntax::EOF_WHILE_PARSING_VALUE), Next::Failed;
            } else {
                if (map && c == END) return peek_error(syntax::EOF_WHILE_PARSING_OBJECT), Next::Failed;
            }
        } else if (c == END) {
            return peek_error(map ? syntax::EOF_WHILE_PARSING_OBJECT : syntax::EOF_WHILE_PARSING_LIST),
                   Next::Failed;
        } else if (!first) {
            return peek_error(map ? syntax::EXPECTED_OBJECT_COMMA_OR_END
                                  : syntax::EXPECTED_LIST_COMMA_OR_END),
                   Next::Failed;
        }
        if (map && c != '"') return peek_error(syntax::KEY_MUST_BE_A_STRING), Next::Failed;
        first = false;
        return Next::Item;
    }

    // Every element of an open list (`close` is ']') or map ('}'), up to its closing bracket, left unread.
    // `element(key)` reads each one: in a map after its key, from the colon on.
    template <typename Element>
    bool elements(char close, Element&& element) {
        bool first = true;
        for (;;) {
            const Next step = next<Mode::Read>(close, first);
            if (step != Next::Item) return step == Next::End;
            std::string_view key;
            if (close == '}') {
                eat_char();
                if (!string<Mode::Read>(key)) return false;
            }
            if (!element(key)) return false;
        }
    }

    bool colon() {
        const int c = whitespace();
        if (c == ':') {
            eat_char();
            return true;
        }
        return peek_error(c == END ? syntax::EOF_WHILE_PARSING_OBJECT : syntax::EXPECTED_COLON);
    }

    // A record, from a map (`map`) or from a list holding its fields in order.
    bool typed_struct(const Schema& schema, bool map, Sink& sink) {
        if (!open()) return false;
        sink.begin_struct(schema);
        if (map ? struct_from_map(schema, sink) : struct_from_seq(schema, sink)) {
            if (!struct_end(map)) return false;
            sink.end_struct();
            return close();
        }
        if (positioned_) return false;
        // A typed check's error is positioned once the closing bracket has been looked for (and taken), as
        // a streaming decoder does; that look's own complaints are dropped.
        std::string message = std::move(message_);
        if (struct_end(map)) eat_char();
        return fail_at(std::move(message), index_, JsonError::Kind::Data);
    }

    bool struct_from_map(const Schema& schema, Sink& sink) {
        const auto& fields = schema.fields();
        std::uint64_t seen = 0;
        const bool read = elements('}', [&](std::string_view key) {
            const std::size_t i = schema.field_index(key);
            if (i == fields.size()) return colon() && skip();
            const std::uint64_t bit = std::uint64_t{1} << i;
            if ((seen & bit) != 0) return custom(fmt::format("duplicate field `{}`", key));
            seen |= bit;
            return colon() && typed_field(fields[i], i, sink);
        });
        if (!read) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if ((seen & (std::uint64_t{1} << i)) == 0 && fields[i].presence == Presence::Required) {
                return custom(fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return true;
    }

    bool struct_from_seq(const Schema& schema, Sink& sink) {
        const auto& fields = schema.fields();
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Next step = next<Mode::Read>(']', first);
            if (step == Next::Failed) return false;
            if (step == Next::Item) {
                if (!typed_field(fields[i], i, sink)) return false;
                continue;
            }
            // Only fields with a default may be left out at the end; an optional value still needs its
            // element (null), as in the typed decoders this mirrors.
            if (fields[i].presence != Presence::Defaulted) {
                const std::size_t n = fields.size();
                return custom(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                          schema.name(), n, n == 1 ? "" : "s"));
            }
        }
        return true;
    }

    // The closing bracket of a record whose fields have all been read, left unread; a record in list form
    // may be followed by more elements.
    bool struct_end(bool map) {
        const int c = whitespace();
        if (c == (map ? '}' : ']')) return true;
        if (c == END)
            return peek_error(map ? syntax::EOF_WHILE_PARSING_OBJECT : syntax::EOF_WHILE_PARSING_LIST);
        if (c != ',') return peek_error(syntax::TRAILING_CHARACTERS);
        if (map) return peek_error(syntax::TRAILING_COMMA);
        eat_char();
        return peek_error(whitespace() == ']' ? syntax::TRAILING_COMMA : syntax::TRAILING_CHARACTERS);
    }

    // A field's value, after its key and colon (map form) or as the next element (list form).
    bool typed_field(const Field& field, std::size_t index, Sink& sink) {
        if (field.presence == Presence::Optional && whitespace() == 'n') {
            eat_char();
            return ident("ull");
        }
        sink.field(index);
        return typed(*field.schema, sink);
    }

    std::string_view s_;
    std::size_t index_ = 0;
    bool check_utf8_;
    int remaining_depth_ = RECURSION_LIMIT;
    std::string scratch_;  // a string with escapes, decoded
    std::string message_;
    std::size_t error_index_ = 0;
    JsonError::Kind kind_ = JsonError::Kind::Syntax;
    bool positioned_ = true;
};

// Assembles decode()'s values into the ordered_json result.
class JsonBuilder final : public Sink {
public:
    ordered_json take() { return std::move(result_); }

    void begin_struct(const Schema& schema) override {
        frames_.push_back({&schema, std::vector<std::optional<ordered_json>>(schema.fields().size()), 0, {}});
    }
    void field(std::size_t index) override { frames_.back().field = index; }
    void end_struct() override {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        ordered_json record = ordered_json::object();
        for (std::size_t i = 0; i < frame.values.size(); ++i) {
            if (frame.values[i]) record[frame.record->fields()[i].name] = std::move(*frame.values[i]);
        }
        place(std::move(record));
    }
    void begin_sequence() override { frames_.push_back({nullptr, {}, 0, ordered_json::array()}); }
    void end_sequence() override {
        ordered_json list = std::move(frames_.back().list);
        frames_.pop_back();
        place(std::move(list));
    }
    void string(std::string_view value) override { place(std::string(value)); }
    void number(std::uint64_t value) override { place(value); }
    void boolean(bool value) override { place(value); }
    void any(ordered_json&& value) override { place(std::move(value)); }

private:
    struct Frame {
        const Schema* record;  // nullptr for a sequence
        std::vector<std::optional<ordered_json>> values;
        std::size_t field;
        ordered_json list;
    };

    void place(ordered_json&& value) {
        if (frames_.empty()) {
            result_ = std::move(value);
        } else if (Frame& frame = frames_.back(); frame.record != nullptr) {
            frame.values[frame.field] = std::move(value);
        } else {
            frame.list.push_back(std::move(value));
        }
    }

    std::vector<Frame> frames_;
    ordered_json result_;
};

}  // namespace

Parsed<ordered_json> parse(std::string_view text) {
    Reader reader(text, Utf8::Check);
    ordered_json value;
    if (!reader.value(value) || !reader.end()) return tl::unexpected(reader.error());
    return value;
}

Parsed<void> decode(std::string_view text, const Schema& schema, Sink& sink, Utf8 utf8) {
    Reader reader(text, utf8);
    if (!reader.typed(schema, sink) || !reader.end()) return tl::unexpected(reader.error());
    return {};
}

Parsed<ordered_json> decode(std::string_view text, const Schema& schema) {
    JsonBuilder builder;
    auto decoded = decode(text, schema, builder);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    return builder.take();
}

}  // namespace veltrin::strict_json
