/*
 * Exercises UTF-8 repair, validation, white space, trimming, run scanning and truncation on both
 * well-formed and broken byte strings. One shared table of inputs and repaired outputs drives the
 * whole-string tests and the streaming tests. The streaming tests take the whole-string result as
 * their reference, so a wrong table entry shows up in the first test, not in the split test. A
 * stream decoder carries an unfinished character from one call to the next, which is why every
 * decoding sequence compared with that reference ends with finish().
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/ascii.h"

namespace veltrin::utf8 {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

std::string r(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += FFFD;
    return out;
}

// An entry whose two strings are equal also states that the input is valid UTF-8, so new entries
// must keep that reading true.
struct LossyCase {
    std::string input;
    std::string expected;
};

// Maximal-subpart substitution as the Unicode standard specifies it (Table 3-8 and friends).
const std::vector<LossyCase>& lossy_cases() {
    static const std::vector<LossyCase> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // The standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
        {"\xC0\xAF", r(2)},          // overlong lead bytes are never valid
        {"\xE0\x80\x80", r(3)},      // overlong three-byte form
        {"\xED\xA0\x80", r(3)},      // a surrogate
        {"\xF4\x90\x80\x80", r(4)},  // above U+10FFFF
        {"\xF5\x80", r(2)},          // invalid lead byte
        {"\xE4\xBD", r(1)},          // truncated at the end: one replacement
        {"\xE4\xBDx", r(1) + "x"},   // truncated before an ASCII byte
        {"\xF0\x9F\x98", r(1)},      // truncated four-byte form
        {"\xFF\xFE", r(2)},
        {"a\x80", "a" + r(1)},
    };
    return cases;
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    for (const auto& c : lossy_cases()) {
        EXPECT_EQ(lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
        // Repair leaves valid text unchanged and alters anything else, so comparing the two
        // columns gives the expected validity without a third one.
        EXPECT_EQ(is_valid(c.input), c.input == c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(Utf8, StreamingDecodeEqualsWholeDecodeForEverySplit) {
    for (const auto& c : lossy_cases()) {
        // The case appears twice so that a broken sequence is tried before a lead byte and before
        // ASCII. For the truncated E4 BD, the first copy must become one replacement without
        // swallowing the E4 that starts the next character.
        const std::string input = "x" + c.input + "\xE4\xBD\xA0" + c.input + "y";
        const std::string whole = lossy(input);
        for (std::size_t a = 0; a <= input.size(); ++a) {
            // Starting b at a covers empty pieces too: a == b makes the middle one empty, and b ==
            // size the last. Two cuts can also spread one character over three calls.
            for (std::size_t b = a; b <= input.size(); ++b) {
                StreamDecoder decoder;
                std::string out = decoder.feed(input.substr(0, a));
                out += decoder.feed(input.substr(a, b - a));
                out += decoder.feed(input.substr(b));
                out += decoder.finish();
                ASSERT_EQ(out, whole) << ::testing::PrintToString(input) << " split at " << a << "," << b;

                // The view form, whether it answers with the chunk itself or with its storage.
                StreamDecoder viewing;
                // The non-empty start value catches a decode() that appends to the storage instead
                // of replacing its contents.
                std::string storage = "stale";
                std::string viewed;
                for (const std::string& piece :
                     {input.substr(0, a), input.substr(a, b - a), input.substr(b)}) {
                    // The result may point into the piece or into storage, so it is copied out
                    // before the next call reuses storage.
                    viewed += viewing.decode(piece, storage);
                }
                viewed += viewing.finish();
                ASSERT_EQ(viewed, whole) << ::testing::PrintToString(input) << " split at " << a << "," << b;
            }
        }
        StreamDecoder bytewise;
        std::string out;
        // With one byte per call, a four-byte character has to be remembered across three calls
        // before it can come out.
        for (const char ch : input) out += bytewise.feed(std::string_view(&ch, 1));
        out += bytewise.finish();
        EXPECT_EQ(out, whole) << ::testing::PrintToString(input);
    }
}

TEST(Utf8, StreamingDecoderHoldsBackAnIncompleteCharacter) {
    StreamDecoder decoder;
    EXPECT_EQ(decoder.feed("a\xE4"), "a");
    EXPECT_EQ(decoder.feed("\xBD"), "");
    EXPECT_EQ(decoder.feed("\xA0"), "\xE4\xBD\xA0");
    EXPECT_EQ(decoder.feed("\xE5\xA5"), "");
    // E5 A5 is a single cut-short sequence, so the two held bytes give one replacement, not two.
    // The first finish() also clears them, so the second returns nothing.
    EXPECT_EQ(decoder.finish(), FFFD);
    EXPECT_EQ(decoder.finish(), "");
}

TEST(Utf8, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
    const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> found;
    // The scan runs in ascending order, which lets the result be compared directly with the sorted
    // list. It also passes through the surrogate range, where the predicate must answer false.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_white_space(c)) found.push_back(c);
    }
    EXPECT_EQ(found, expected);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtTheEnds) {
    struct {
        std::string input, both, start, end;
    } cases[] = {
        {"", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\xE3\x80\x80\t\n\xC2\xA0x\xE2\x80\x80\r", "x", "x\xE2\x80\x80\r", "\xE3\x80\x80\t\n\xC2\xA0x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
        {"\xE4\xBD\xA0 ", "\xE4\xBD\xA0", "\xE4\xBD\xA0 ", "\xE4\xBD\xA0"},
        {" \xC2\x85 ", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.input), c.both) << ::testing::PrintToString(c.input);
        EXPECT_EQ(trim_start(c.input), c.start) << ::testing::PrintToString(c.input);
        EXPECT_EQ(trim_end(c.input), c.end) << ::testing::PrintToString(c.input);
    }
}

TEST(Utf8, TrimLeavesInvalidBytesInPlace) {
    // Only the outer spaces go; the stray byte stops the trim from both sides and is kept rather
    // than replaced.
    EXPECT_EQ(trim(" \x80 "), "\x80");
    EXPECT_EQ(trim(" \xA0"), "\xA0");  // a lone continuation byte is not NO-BREAK SPACE
}

// A run of multi-byte characters ends at ASCII, at a malformed or cut-short sequence, or at the end.
TEST(Utf8, MultibyteRunEndsAtAsciiOrAtABadSequence) {
    // Both numbers are byte offsets from the start of the text, so a run from 1 in "a北" ends at 4,
    // not 3. An end equal to pos means that no run starts there.
    struct Case {
        std::string text;
        std::size_t pos, end;
    } cases[] = {
        {"北京a", 0, 6}, {"北京", 0, 6},       {"a北", 0, 0},          {"a北", 1, 4},
        {"é😀\"", 0, 6}, {"北\xe4\xba", 0, 3}, {"\xed\xa0\x80", 0, 0}, {"\xff北", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::multibyte_run_end(c.text, c.pos), c.end) << c.text;
}

TEST(Utf8, CountsScalarsLowersAsciiAndCutsOnBoundaries) {
    EXPECT_EQ(scalar_count(""), 0u);
    EXPECT_EQ(scalar_count("abc"), 3u);
    EXPECT_EQ(scalar_count("\xE4\xBD\xA0\xE5\xA5\xBD!"), 3u);
    EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80"), 1u);

    EXPECT_EQ(ascii::lower("TRUE"), "true");
    EXPECT_EQ(ascii::lower("AnY \xC3\x84"), "any \xC3\x84");  // non-ASCII untouched

    // The literal is split because b is a hex digit: written together, \xA0b would be read as one
    // escape.
    const std::string text =
        "a\xE4\xBD\xA0"
        "b";  // 1 + 3 + 1 bytes
    EXPECT_EQ(truncate_on_boundary(text, 0), "");
    EXPECT_EQ(truncate_on_boundary(text, 1), "a");
    // Limits 2 and 3 fall inside the character that occupies bytes 1 to 3, so the cut moves back
    // to 1; limit 4 is the first that keeps it whole.
    EXPECT_EQ(truncate_on_boundary(text, 2), "a");
    EXPECT_EQ(truncate_on_boundary(text, 3), "a");
    EXPECT_EQ(truncate_on_boundary(text, 4), "a\xE4\xBD\xA0");
    EXPECT_EQ(truncate_on_boundary(text, 5), text);
    EXPECT_EQ(truncate_on_boundary(text, 99), text);
}

}  // namespace
}  // namespace veltrin::utf8
