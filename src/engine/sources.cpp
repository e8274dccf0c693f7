#include "engine/sources.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/utf8.h"

namespace veltrin {
namespace {

using Json = nlohmann::ordered_json;

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
    return ascii::iequals(text.substr(0, prefix.size()), prefix);
}

// Characters that change the direction of the text around them (or hide which way it runs): a title or
// URL holding one can show other than what it says.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Characters that show as nothing or as a blank: a URL holding one is not the one a reader sees.
bool is_invisible(char32_t c) {
    return utf8::is_white_space(c) || is_bidi_control(c) || (c >= 0x200B && c <= 0x200D) || c == 0x2060 ||
           c == 0xFEFF;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text` at `pos` (an '&') starts what Markdown and HTML read as a character reference ("&lrm;",
// "&#x202E;"): one of those brings back any character the cleaning removed.
bool starts_character_reference(std::string_view text, std::size_t pos) {
    std::size_t i = pos + 1;
    if (i < text.size() && text[i] == '#') ++i;
    const std::size_t name = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    return i > name && i < text.size() && text[i] == ';';
}

// ASCII characters that may not stand bare in a URL (RFC 3986) or that would close or open a Markdown
// link around it; they are percent-encoded, which keeps the address the same for every server that matters.
bool needs_percent_encoding(char c) {
    constexpr std::string_view set = "\"<>\\^`{|}()[]";
    return set.find(c) != std::string_view::npos;
}

// The URL as it may stand on one line of the list and be followed by a reader: http(s) only; valid UTF-8
// without controls, blanks or invisible characters; a host with nothing a link could break on; no
// character references; Markdown-significant characters of the path and query percent-encoded. "" when
// it cannot be used.
std::string clean_url(std::string_view url) {
    // Encoding only lengthens a URL: one already too long is not read any further.
    if (url.size() > MAX_SOURCE_URL_BYTES) return {};
    std::size_t authority = 0;
    if (starts_with_ascii_case(url, "http://")) {
        authority = 7;
    } else if (starts_with_ascii_case(url, "https://")) {
        authority = 8;
    } else {
        return {};
    }
    if (!utf8::is_valid(url) || utf8::has_control_character(url)) return {};
    for (std::size_t i = 0; i < url.size();) {
        std::size_t length = 0;
        const char32_t c = utf8::decode_at(url, i, length);
        if (is_invisible(c)) return {};
        if (c == '&' && starts_character_reference(url, i)) return {};
        i += length;
    }
    const std::size_t path = std::min(url.find_first_of("/?#", authority), url.size());
    if (path == authority) return {};
    for (std::size_t i = authority; i < path; ++i) {
        if (needs_percent_encoding(url[i])) return {};
    }
    std::string out(url.substr(0, path));
    for (std::size_t i = path; i < url.size(); ++i) {
        const char c = url[i];
        if (needs_percent_encoding(c)) {
            constexpr std::string_view hex = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    if (out.size() > MAX_SOURCE_URL_BYTES) return {};
    return out;
}

// One line of display text: control characters and line or paragraph separators become blanks, direction
// controls go, the ends are trimmed and the rest is cut on a character boundary.
std::string display_title(std::string_view title) {
    if (!utf8::is_valid(title)) return {};
    std::string out;
    out.reserve(std::min(title.size(), MAX_SOURCE_TITLE_BYTES));
    for (std::size_t i = 0; i < title.size();) {
        std::size_t length = 0;
        const char32_t c = utf8::decode_at(title, i, length);
        if (is_control(c) || c == 0x2028 || c == 0x2029) {
            out += ' ';
        } else if (!is_bidi_control(c)) {
            out.append(title.substr(i, length));
        }
        i += length;
    }
    const std::string_view trimmed = utf8::trim(out);
    return std::string(utf8::truncate_on_boundary(trimmed, MAX_SOURCE_TITLE_BYTES));
}

// A title as Markdown text that reads as itself: the characters that open emphasis, code, links, images,
// HTML and character references are escaped with a backslash, and so is whatever would open a block at
// the start of the list item it stands in. Parentheses and '!' are left alone where no link can start,
// so that ordinary titles stay as they are.
std::string markdown_text(std::string_view title) {
    std::string out;
    out.reserve(title.size() + 8);
    std::size_t start = 0;
    if (!title.empty() && (title[0] == '#' || title[0] == '+' || title[0] == '-' || title[0] == '=')) {
        out += '\\';
        out += title[0];
        start = 1;
    } else {
        // "2024. Review" would start a list of its own inside the item.
        std::size_t digits = 0;
        while (digits < title.size() && digits < 9 && title[digits] >= '0' && title[digits] <= '9') ++digits;
        if (digits > 0 && digits < title.size() && (title[digits] == '.' || title[digits] == ')') &&
            (digits + 1 == title.size() || title[digits + 1] == ' ')) {
            out.append(title.substr(0, digits));
            out += '\\';
            out += title[digits];
            start = digits + 1;
        }
    }
    constexpr std::string_view always = "\\`*_[]<>~";
    for (std::size_t i = start; i < title.size(); ++i) {
        const char c = title[i];
        const bool escape = always.find(c) != std::string_view::npos ||
                            (c == '!' && i + 1 < title.size() && title[i + 1] == '[') ||
                            (c == '(' && i > 0 && title[i - 1] == ']') ||
                            (c == '&' && starts_character_reference(title, i));
        if (escape) out += '\\';
        out += c;
    }
    return out;
}

const std::string* string_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// An entry with "url" and an optional "title"; returns whether it was one.
bool add_entry(SourceList& list, const Json& entry) {
    const std::string* url = string_member(entry, "url");
    if (url == nullptr) return false;
    const std::string* title = string_member(entry, "title");
    list.add(*url, title == nullptr ? std::string_view{} : std::string_view(*title));
    return true;
}

void add_citations(SourceList& list, const Json& citations) {
    if (!citations.is_array()) return;
    for (const auto& entry : citations) {
        if (entry.is_string()) {
            list.add(entry.get_ref<const std::string&>(), {});
        } else {
            add_entry(list, entry);
        }
    }
}

void add_search_results(SourceList& list, const Json& results) {
    if (!results.is_array()) return;
    for (const auto& entry : results) add_entry(list, entry);
}

// [{"type":"url_citation","url_citation":{"url":…,"title":…}}]; some providers put url and title on the
// annotation itself.
void add_annotations(SourceList& list, const Json& annotations) {
    if (!annotations.is_array()) return;
    for (const auto& annotation : annotations) {
        const std::string* type = string_member(annotation, "type");
        if (type == nullptr || *type != "url_citation") continue;
        auto nested = annotation.find("url_citation");
        if (nested != annotation.end() && add_entry(list, *nested)) continue;
        add_entry(list, annotation);
    }
}

void add_choice_annotations(SourceList& list, const Json& choices) {
    if (!choices.is_array() || choices.empty()) return;
    const Json& first = choices.front();
    if (!first.is_object()) return;
    for (const char* part : {"message", "delta"}) {
        auto it = first.find(part);
        if (it == first.end() || !it->is_object()) continue;
        auto annotations = it->find("annotations");
        if (annotations != it->end()) add_annotations(list, *annotations);
    }
}

}  // namespace

void SourceList::add(std::string_view raw_url, std::string_view title) {
    std::string url = clean_url(raw_url);
    if (url.empty()) return;
    for (auto& known : items_) {
        if (known.url == url) {
            if (known.title.empty()) known.title = display_title(title);
            return;
        }
    }
    if (items_.size() >= MAX_SOURCES) return;
    items_.push_back(Source{std::move(url), display_title(title)});
}

void SourceList::merge(const std::vector<Source>& other) {
    for (const auto& source : other) add(source.url, source.title);
}

void SourceList::add_from(std::string_view json_text) {
    const Json document = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return;
    // In the order the fields appear: that is the order in which a reader meets the sources.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.key() == "citations") {
            add_citations(*this, it.value());
        } else if (it.key() == "search_results") {
            add_search_results(*this, it.value());
        } else if (it.key() == "choices") {
            add_choice_annotations(*this, it.value());
        }
    }
}

bool may_carry_sources(std::string_view json_text) {
    // "citations" and "url_citation" share this; "search_results" stands alone.
    return json_text.find("citation") != std::string_view::npos ||
           json_text.find("search_results") != std::string_view::npos;
}

std::string format_sources(const std::vector<Source>& sources) {
    if (sources.empty()) return {};
    std::string out = "**来源**:";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        out += '\n';
        out += std::to_string(i + 1);
        out += ". ";
        if (!sources[i].title.empty()) {
            out += markdown_text(sources[i].title);
            out += " - ";
        }
        out += sources[i].url;
    }
    return out;
}

std::string with_sources(std::string answer, const std::vector<Source>& sources) {
    if (sources.empty()) return answer;
    if (!answer.empty()) answer += "\n\n";
    answer += format_sources(sources);
    return answer;
}

}  // namespace veltrin
