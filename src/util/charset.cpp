#include "util/charset.h"

#include <iconv.h>

#include <cerrno>

#include "util/ascii.h"
#include "util/utf8.h"

namespace veltrin::charset {
namespace {

bool is_utf8_name(std::string_view name) {
    return ascii::iequals(name, "utf-8") || ascii::iequals(name, "utf8");
}

// Names as registries spell them: letters, digits and a few punctuation marks. Anything else (a "//"
// suffix that would switch iconv into transliteration, blanks, control characters) is not a charset.
bool is_plausible_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

class Converter {
public:
    explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open reports failure as (iconv_t)-1
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::string convert(std::string_view bytes) {
        std::string out;
        out.reserve(bytes.size() + bytes.size() / 2);
        char buffer[4096];
        // iconv's interface takes a non-const input pointer; it never writes through it.
        char* in = const_cast<char*>(bytes.data());
        std::size_t in_left = bytes.size();
        while (in_left > 0) {
            char* to = buffer;
            std::size_t to_left = sizeof buffer;
            const std::size_t rc = iconv(cd_, &in, &in_left, &to, &to_left);
            out.append(buffer, static_cast<std::size_t>(to - buffer));
            if (rc != static_cast<std::size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // An invalid sequence (EILSEQ) or one cut off by the end (EINVAL): one replacement character
            // for the offending byte, then carry on after it, in a clean shift state.
            out += utf8::REPLACEMENT;
            ++in;
            --in_left;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        // Flush a final shift sequence of stateful encodings.
        char* to = buffer;
        std::size_t to_left = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &to, &to_left);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::optional<std::string> parameter(std::string_view content_type) {
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        std::string_view param = ascii::trim_blanks(content_type.substr(0, semicolon));
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!ascii::iequals(ascii::trim_blanks(param.substr(0, eq)), "charset")) continue;
        std::string_view value = ascii::trim_blanks(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(ascii::trim_blanks(value));
    }
    return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const auto name = parameter(content_type);
    if (!name || is_utf8_name(*name) || !is_plausible_name(*name)) return utf8::lossy(bytes);
    Converter converter(*name);
    if (!converter.ok()) return utf8::lossy(bytes);
    return converter.convert(bytes);
}

}  // namespace veltrin::charset
