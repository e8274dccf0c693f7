#pragma once

// The JSON grammar under the strict reader (util/strict_json.h): white space, literals, numbers, strings
// with their escapes, the commas and brackets of lists and maps, and the error texts and positions of each.
// It reads any value into an ordered_json (value()), checks a value's syntax only (skip()), and hands the
// schema-guided decoder the pieces it needs to read a value its own way (scalar(), elements(), ...).
// Every function returns false after recording the first error; the reader is then finished.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "util/json_error.h"

namespace veltrin::strict_json::grammar {

// What peek() and whitespace() return at the end of the input.
constexpr int END = -1;

// The texts of syntax errors that the decoder raises itself.
namespace syntax {
constexpr const char* EOF_WHILE_PARSING_LIST = "EOF while parsing a list";
constexpr const char* EOF_WHILE_PARSING_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_WHILE_PARSING_VALUE = "EOF while parsing a value";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
}  // namespace syntax

// Reading decodes strings (escapes resolved, surrogates paired, UTF-8 checked) and numbers; skipping only
// checks their syntax, and words a few end-of-input errors differently, as a skipping reader does.
enum class Mode { Read, Skip };

// A value as scalar() finds it: null, a boolean or a number is read into `value` (in Read mode), a
// string into `text`; a list or a map is only recognised.
struct Scalar {
    enum class Kind { Value, String, List, Map } kind = Kind::Value;
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double> value;
    std::string_view text;  // valid until the next string is read
};

enum class Next { Item, End, Failed };

class Grammar {
public:
    Grammar(std::string_view text, bool check_utf8) : s_(text), check_utf8_(check_utf8) {}

    // Any value, built as read (duplicate keys: the last value wins, in the position of the first).
    bool value(nlohmann::ordered_json& out);
    // A value's syntax only, with an explicit stack: no recursion, no depth limit, no number range.
    bool skip();
    // Only white space is left.
    bool end();

    // The value starting with `peeked` (not white space, not the end): scalars are consumed, the opening
    // bracket of a list or map is not.
    template <Mode M>
    bool scalar(int peeked, Scalar& out);
    // The rest of a literal whose first letter has been taken ("ull" after 'n').
    bool ident(std::string_view rest);

    // Before each element of an open list (`close` is ']') or map ('}'): takes the comma between elements
    // and tells whether an element follows, leaving the closing bracket or the element's first byte (a map
    // key's quote) unread. Skipping does not look past the comma: what follows is checked when it is read.
    template <Mode M>
    Next next(char close, bool& first);

    // Every element of an open list (`close` is ']') or map ('}'), up to its closing bracket, left unread.
    // `element(key)` reads each one: in a map after its key, from the colon on.
    template <typename Element>
    bool elements(char close, Element&& element) {
        bool first = true;
        for (;;) {
            const Next step = next<Mode::Read>(close, first);
            if (step != Next::Item) return step == Next::End;
            std::string_view key;
            if (close == '}' && !map_key(key)) return false;
            if (!element(key)) return false;
        }
    }

    bool colon();

    // Around the elements of a list or map: its opening bracket, then its closing one.
    bool open() {
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        eat_char();
        return true;
    }
    bool close() {
        ++remaining_depth_;
        eat_char();
        return true;
    }

    // The next byte, not consumed; END at the end.
    int peek() const { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_]) : END; }
    void eat_char() { ++index_; }
    // Skips white space; returns the next byte (not consumed) or END.
    int whitespace() {
        while (index_ < s_.size()) {
            const char c = s_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++index_;
        }
        return END;
    }
    std::size_t position() const { return index_; }

    // Error positions follow a byte-oriented reader that keeps the position at the next unread byte: an
    // "error" is at the position, a "peek error" includes the byte just looked at.
    bool fail_at(std::string message, std::size_t index, JsonError::Kind kind = JsonError::Kind::Syntax) {
        message_ = std::move(message);
        error_index_ = index;
        kind_ = kind;
        return false;
    }
    bool error(const char* message) { return fail_at(message, index_); }
    bool peek_error(const char* message) { return fail_at(message, std::min(s_.size(), index_ + 1)); }

    // The error recorded last, with its line and column.
    JsonError failure() const;

private:
    int peek_digit() const {
        const int c = peek();
        return c >= '0' && c <= '9' ? c : END;
    }
    int next_char() { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_++]) : END; }

    // At a key's opening quote; `out` lasts until the next string is read.
    bool map_key(std::string_view& out);
    template <Mode M>
    bool number(bool positive, decltype(Scalar::value)& out);
    template <Mode M>
    bool string(std::string_view& out);
    template <Mode M>
    bool string_end(std::string_view text, std::string_view& out);
    template <Mode M>
    bool escape();
    bool hex4(std::uint16_t& out);

    std::string_view s_;
    std::size_t index_ = 0;
    bool check_utf8_;
    int remaining_depth_ = 128;  // nesting deeper than 128 is an error
    std::string scratch_;        // a string with escapes, decoded
    std::string message_;
    std::size_t error_index_ = 0;
    JsonError::Kind kind_ = JsonError::Kind::Syntax;
};

}  // namespace veltrin::strict_json::grammar
