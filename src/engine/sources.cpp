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

// A URL that can stand on one line of the list and be followed by a reader: http(s), no blanks, no
// control characters.
bool usable_url(std::string_view url) {
    if (url.empty() || url.size() > MAX_SOURCE_URL_BYTES) return false;
    if (!starts_with_ascii_case(url, "http://") && !starts_with_ascii_case(url, "https://")) return false;
    if (!utf8::is_valid(url) || utf8::has_control_character(url)) return false;
    return std::none_of(url.begin(), url.end(), [](char c) { return c == ' '; });
}

// One line of display text: control characters (line feeds included) become blanks, the ends are trimmed
// and the rest is cut on a character boundary.
std::string display_title(std::string_view title) {
    if (!utf8::is_valid(title)) return {};
    std::string out;
    out.reserve(std::min(title.size(), MAX_SOURCE_TITLE_BYTES));
    for (std::size_t i = 0; i < title.size();) {
        std::size_t length = 0;
        const char32_t c = utf8::decode_at(title, i, length);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += ' ';
        } else {
            out.append(title.substr(i, length));
        }
        i += length;
    }
    const std::string_view trimmed = utf8::trim(out);
    return std::string(utf8::truncate_on_boundary(trimmed, MAX_SOURCE_TITLE_BYTES));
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

void SourceList::add(std::string_view url, std::string_view title) {
    if (!usable_url(url)) return;
    for (auto& known : items_) {
        if (known.url == url) {
            if (known.title.empty()) known.title = display_title(title);
            return;
        }
    }
    if (items_.size() >= MAX_SOURCES) return;
    items_.push_back(Source{std::string(url), display_title(title)});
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
            out += sources[i].title;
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
