#pragma once

// The pages a search provider names beside its answer. OpenAI-compatible search providers use one of three
// shapes: a top-level "citations" array of URLs, a top-level "search_results" array of objects with "url"
// and "title", or "annotations" of type "url_citation" on the first choice's message (or on a streamed
// chunk's delta). Reading them never fails an answer: whatever is not well-formed is skipped, and the list
// is bounded however much a provider sends.
//
// Hosts show tool results as Markdown, and a provider's page titles and URLs are text from anywhere: the
// list carries them inert. A URL is kept only when it is http(s), shows as what it is (no blanks, controls,
// direction marks or invisible characters, no character references) and cannot break out of a link
// (parentheses, brackets and angle brackets of its path are percent-encoded; a host holding one drops it).
// A title is kept as one line without direction controls, and written Markdown-escaped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

struct Source {
    std::string url;    // cleaned as above
    std::string title;  // one line, cleaned as above but not escaped; "" when the provider gave none

    friend bool operator==(const Source&, const Source&) = default;
};

// Bounds of one answer's list: a provider that sends ten thousand citations costs no more than this.
inline constexpr std::size_t MAX_SOURCES = 50;
inline constexpr std::size_t MAX_SOURCE_URL_BYTES = 2048;
// Titles are cut to this many bytes (on a character boundary); they are display text only.
inline constexpr std::size_t MAX_SOURCE_TITLE_BYTES = 300;

// The sources of one answer, deduplicated by URL, in order of first appearance.
class SourceList {
public:
    // Reads the citation fields of one JSON document: a non-streamed answer or one streamed chunk. Text
    // that is not JSON, fields of another shape, URLs that are not http(s) strings or are too long: skipped.
    void add_from(std::string_view json_text);
    // Adds one source unless its URL (as cleaned) is already listed (a missing title is then filled in),
    // unusable, or the list is full.
    void add(std::string_view url, std::string_view title);

    const std::vector<Source>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    // Takes over `other`'s sources after its own, with the same rules.
    void merge(const std::vector<Source>& other);

private:
    std::vector<Source> items_;
};

// A cheap look at a JSON text: false when it cannot hold any citation field, so that most streamed chunks
// are never read a second time.
bool may_carry_sources(std::string_view json_text);

// The list as it ends a result text:
//   **来源**:
//   1. {title} - {url}
//   2. {url}
// with each title Markdown-escaped (ordinary titles read as they are) and no line feed after the last
// line; "" for no sources.
std::string format_sources(const std::vector<Source>& sources);

// `answer` followed by a blank line and format_sources(), or `answer` unchanged when there are none.
std::string with_sources(std::string answer, const std::vector<Source>& sources);

}  // namespace veltrin
