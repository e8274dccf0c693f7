#include "engine/content_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

TEST(FilterThinkingContent, RemovesBlocksCollapsesBlankLinesAndTrims) {
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"<think>plan\n\nmore</think>\n\n\nAnswer", "Answer"},
        {"<thinking>x</thinking>A", "A"},
        // Opening and closing forms may be mixed.
        {"<think>x</thinking>A", "A"},
        {"<thinking>x</think>A", "A"},
        // The shortest match: the first closing tag ends the block, nesting is not understood.
        {"<think>a<think>b</think>c</think>d", "c</think>d"},
        {"<think>unclosed <thinking>b</thinking> tail", "tail"},
        {"<think>x</think><think>y</think>z", "z"},
        {"a<think>1</think>b<thinking>2</thinking>c", "abc"},
        // Without a closing tag nothing is removed; only the ends are trimmed.
        {"  <think>abc  ", "<think>abc"},
        {"x<think>a</think", "x<think>a</think"},
        {"<thinker>a</think>", "<thinker>a</think>"},
        {"<think >a</think>", "<think >a</think>"},
        // Case-sensitive.
        {"<THINK>x</THINK>y", "<THINK>x</THINK>y"},
        {"<Think>x</think>y", "<Think>x</think>y"},
        // Blank-line runs: line feed, any Unicode white space, line feed (as long as possible).
        {"a\n \t\nb", "a\n\nb"},
        {"a\n \xE3\x80\x80\n\t\nb", "a\n\nb"},
        {"a\n\nb", "a\n\nb"},
        {"a\n\n\n\n\nb", "a\n\nb"},
        {"a\nb", "a\nb"},
        {"a\n  b", "a\n  b"},
        {"a\n \n  b", "a\n\n  b"},
        {"a\r\n\r\nb", "a\r\n\nb"},
        {"a\n\xC2\xA0\xE2\x80\xA8\n\xC2\x85\nb", "a\n\nb"},
        {"a\n\xE2\x80\x8B\nb", "a\n\xE2\x80\x8B\nb"},  // U+200B is not white space
        {"a\n\nb\n \nc", "a\n\nb\n\nc"},
        // Trimming is Unicode-aware.
        {"\xE3\x80\x80 answer\xC2\xA0\n", "answer"},
        {"", ""},
        {"<think>only</think>", ""},
        {" \n\t ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_thinking_content(c.input), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(FilterThinkingContent, KeepsInvalidBytes) {
    EXPECT_EQ(filter_thinking_content("\xFF<think>\xFE</think>\x80"), "\xFF\x80");
}

// Regression guard for the linear scan: many unclosed tags must not be searched once per tag.
TEST(FilterThinkingContent, LongInputsOfUnclosedTagsAndWhiteSpaceStayIntact) {
    std::string unclosed;
    for (int i = 0; i < 200000; ++i) unclosed += "<think>";
    EXPECT_EQ(filter_thinking_content(unclosed), unclosed);

    const std::string blank = "a\n" + std::string(500000, ' ') + "\nb";
    EXPECT_EQ(filter_thinking_content(blank), "a\n\nb");
}

}  // namespace
}  // namespace veltrin
