/*
 * Turns a JSON tree, or a lone string or number, into UTF-8 text appended to one growing buffer. A
 * recursive writer dispatches on each value's type and sends strings through a single-pass escaper
 * and finite floats through a formatter with its own digit layout. The handler passed down decides
 * what happens to a string that is not UTF-8: repair it and carry on, or let the library throw.
 * Only the strict entry point catches that exception and returns it as an error. No state is kept
 * between calls.
 */
#include "util/json_text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/utf8.h"

namespace veltrin::json_text {
namespace {

using Handler = nlohmann::json::error_handler_t;

// The indent must not be negative here, because the cast would turn it into a huge count. Callers
// test for compact mode first.
void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// What a byte needs inside a JSON string: nothing, an escape, or a check as part of a UTF-8 sequence.
enum class ByteClass : std::uint8_t { plain, escape, multibyte };

constexpr std::array<ByteClass, 256> byte_classes() {
    // Value initialisation leaves every entry at the zero enumerator, plain, so the loop sets only
    // the exceptions. 0x1F becomes escape, while 0x20 and 0x7F stay plain.
    std::array<ByteClass, 256> classes{};
    for (std::size_t c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\') {
            classes[c] = ByteClass::escape;
        } else if (c >= 0x80) {
            classes[c] = ByteClass::multibyte;
        }
    }
    return classes;
}
constexpr auto BYTE_CLASSES = byte_classes();

// Appends `text` as a JSON string in one pass over it, checking UTF-8 on the way; false (and `out` as it
// was) when the text is not UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Bytes are read as unsigned because a signed char of 0x80 or above would give a negative
    // table index.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t mark = out.size();
    out.reserve(mark + n + 2);
    out += '"';
    // Start of the run not yet copied to `out`. Bytes that need no escape are only stepped over,
    // then appended in one block at the next escape or at the end.
    std::size_t plain = 0;
    std::size_t i = 0;
    while (i < n) {
        const ByteClass kind = BYTE_CLASSES[p[i]];
        if (kind == ByteClass::plain) {
            ++i;
            continue;
        }
        if (kind == ByteClass::multibyte) {
            const std::size_t end = utf8::multibyte_run_end(text, i);
            // No progress means the bytes at `i` were refused. Cutting back to `mark` also removes
            // the opening quote, so the caller can write the string another way.
            if (end == i) {
                out.resize(mark);
                return false;
            }
            i = end;
            continue;
        }
        // For a"b the escape is met at index 1: the run "a" is copied, \" is written, and `plain`
        // moves to 2, leaving "b" for the final append.
        out.append(text.data() + plain, i - plain);
        switch (p[i]) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[p[i] >> 4];
                out += HEX[p[i] & 0x0F];
        }
        plain = ++i;
    }
    out.append(text.data() + plain, n - plain);
    out += '"';
    return true;
}

// A JSON string in quotes: '"' and '\\' escaped, control characters as \b \f \n \r \t or \u00xx, everything
// else (UTF-8, '/', 0x7F) as is. Text that is not UTF-8 is replaced lossily, or left to the library (which
// throws its usual error) in strict mode.
template <typename Json>
void write_string(std::string_view text, Handler handler, std::string& out) {
    if (append_escaped(out, text)) return;
    if (handler == Handler::strict) {
        out += Json(std::string(text)).dump(-1, ' ', false, handler);
        return;
    }
    // The result is not checked, so this relies on utf8::lossy returning valid UTF-8; a second
    // refusal would append nothing.
    append_escaped(out, utf8::lossy(text));
}

template <typename Number>
void write_integer(Number value, std::string& out) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters. to_chars adds no terminator, hence the append up to result.ptr.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// indent < 0: compact.
template <typename Json>
void write(const Json& value, int indent, int depth, Handler handler, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                write_string<Json>(it.key(), handler, out);
                out += indent >= 0 ? ": " : ":";
                // Each nesting level takes one more call frame, so stack use grows with the depth
                // of the tree.
                write(it.value(), indent, depth + 1, handler, out);
            }
            if (indent >= 0) newline(out, indent, depth);
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                write(element, indent, depth + 1, handler, out);
            }
            if (indent >= 0) newline(out, indent, depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            write_string<Json>(value.template get_ref<const std::string&>(), handler, out);
            return;
        case nlohmann::json::value_t::number_unsigned:
            write_integer(value.template get<std::uint64_t>(), out);
            return;
        case nlohmann::json::value_t::number_integer:
            write_integer(value.template get<std::int64_t>(), out);
            return;
        case nlohmann::json::value_t::number_float: {
            const double number = value.template get<double>();
            // The finite check must come first, since format_float returns words such as NaN that
            // are not JSON.
            out += std::isfinite(number) ? format_float(number) : std::string("null");
            return;
        }
        case nlohmann::json::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
        // Binary values are the one type left; the library writes them compactly, even inside
        // indented output.
        default:
            out += value.dump(-1, ' ', false, handler);
            return;
    }
}

// The buffer is local, so when strict mode throws midway the partial text is discarded with it.
template <typename Json>
std::string written(const Json& value, int indent, Handler handler) {
    std::string out;
    write(value, indent, 0, handler, out);
    return out;
}

}  // namespace

std::string compact(const nlohmann::json& value) { return written(value, -1, Handler::replace); }
std::string compact(const nlohmann::ordered_json& value) { return written(value, -1, Handler::replace); }
std::string pretty(const nlohmann::ordered_json& value) { return written(value, 2, Handler::replace); }

tl::expected<std::string, std::string> pretty_strict(const nlohmann::ordered_json& value) {
    try {
        return written(value, 2, Handler::strict);
    } catch (const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.type_error.316] " tag; the rest reads as a sentence.
        std::string_view what = e.what();
        // The view points into the exception's own message, so the remainder is copied into a
        // string before the handler ends. Without a closing "] " the message is kept whole.
        if (what.starts_with('[')) {
            const auto end = what.find("] ");
            what.remove_prefix(end == std::string_view::npos ? 0 : end + 2);
        }
        return tl::unexpected(std::string(what));
    }
}

std::string format_float(double value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
    std::string out;
    // signbit also catches negative zero, which a comparison with 0 would miss; the next test then
    // returns -0.0.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) return out + "0.0";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // The view is copied because the buffer has no terminator, and atoi accepts the plus sign in
    // an exponent such as +02.
    const int sci_exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // The value equals `digits` as an integer times ten to the `k`, and `kk` is where the decimal
    // point falls, counted from the first digit. 1.5 has digits 15, k = -1 and kk = 1.
    const int k = sci_exponent - (length - 1);
    const int kk = length + k;
    // 100 has digits 1, k = 2 and kk = 3, giving 100.0. 1e15 is still written out in full, but
    // 1e16 has kk = 17 and takes an exponent.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.001 has kk = -2, so two zeros go before the digit. The smallest power of ten written
        // this way is 0.00001, with kk = -4; 1e-6 takes an exponent.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        // 1.5e-7 has digits 15 and kk = -6, so the exponent printed is kk - 1 = -7.
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

void append_number(std::string& out, std::uint64_t value) { write_integer(value, out); }

// The json type argument only matters in strict mode, which is not used here.
void append_string(std::string& out, std::string_view text) {
    write_string<nlohmann::json>(text, Handler::replace, out);
}

}  // namespace veltrin::json_text
