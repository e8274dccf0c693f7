#include "util/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace veltrin::json_text {
namespace {

using Handler = nlohmann::json::error_handler_t;

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact. Strings and other scalars are the library's own escaping; containers and floats
// are laid out here.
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
                out += Json(it.key()).dump(-1, ' ', false, handler);
                out += indent >= 0 ? ": " : ":";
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
        case nlohmann::json::value_t::number_float: {
            const double number = value.template get<double>();
            out += std::isfinite(number) ? format_float(number) : std::string("null");
            return;
        }
        default:
            out += value.dump(-1, ' ', false, handler);
            return;
    }
}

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
    const int sci_exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int k = sci_exponent - (length - 1);
    const int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

}  // namespace veltrin::json_text
