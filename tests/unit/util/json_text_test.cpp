/*
 * Pins the text that the JSON writer produces: compact and indented layouts, number formats,
 * escaping, and what happens to bytes that are not UTF-8. Where the nlohmann library already gives
 * the wanted result, its own dump serves as the reference. The lossy writers replace bad bytes,
 * while pretty_strict returns either the text or an error.
 */
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/utf8.h"

namespace veltrin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonText, CompactKeepsTheValueOrderAndLeavesTextUnescaped) {
    ordered_json record = ordered_json::object();
    // The byte 0x7F stays raw because JSON requires escapes just for the quote, the backslash and
    // characters below 0x20; 0x01 in the array does need one.
    record["z"] = "北京/天气\x7f";
    record["a"] = json::array({1, -2, true, nullptr, "\n\x01"});
    EXPECT_EQ(json_text::compact(record), "{\"z\":\"北京/天气\x7f\",\"a\":[1,-2,true,null,\"\\n\\u0001\"]}");
    // A sorted object comes out in ascending byte order whatever the insertion order.
    json sorted = json::object();
    // The expected order follows the first bytes: Z is 0x5A, c is 0x63, and é starts with 0xC3.
    sorted["été"] = 1;
    sorted["Zeta"] = 2;
    sorted["capabilities"] = json::object();
    EXPECT_EQ(json_text::compact(sorted), R"({"Zeta":2,"capabilities":{},"été":1})");
}

// The switch to an exponent lies between 1e15, written out with a trailing .0, and 1e16. An
// exponent has neither a plus sign nor a padding zero, and a whole number keeps .0 so that it
// still reads back as a float.
TEST(JsonText, FloatsUseTheShortestFormWithABareExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {100.0, "100.0"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e30, "1e30"},
        {-0.0, "-0.0"},
        {0.001, "0.001"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456789.125, "123456789.125"},
        {1.2345678901234568e20, "1.2345678901234568e20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text::format_float(c.value), c.text) << c.text;
        EXPECT_EQ(json_text::compact(json(c.value)), c.text) << c.text;
    }
    // JSON has no literal for infinity, so null takes its place.
    EXPECT_EQ(json_text::compact(json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonText, PrettyMatchesTheUsualTwoSpaceLayout) {
    ordered_json record = ordered_json::object();
    record["api_url"] = "https://例子.example";
    record["timeout"] = 60;
    record["empty_list"] = ordered_json::array();
    record["empty_object"] = ordered_json::object();
    record["nested"] = ordered_json{{"a", ordered_json::array({1, 2})}};
    const std::string expected = record.dump(2, ' ', false);
    EXPECT_EQ(json_text::pretty(record), expected);
    EXPECT_EQ(json_text::pretty_strict(record), expected);
}

TEST(JsonText, InvalidUtf8IsReplacedOrRefused) {
    ordered_json record = ordered_json::object();
    record["k"] = std::string("a\xff");
    EXPECT_EQ(json_text::compact(record), "{\"k\":\"a\xEF\xBF\xBD\"}");
    EXPECT_EQ(json_text::pretty(record), "{\n  \"k\": \"a\xEF\xBF\xBD\"\n}");
    const auto refused = json_text::pretty_strict(record);
    ASSERT_FALSE(refused);
    // The index counts bytes from 0: the letter a is at 0 and 0xFF at 1.
    EXPECT_EQ(refused.error(), "invalid UTF-8 byte at index 1: 0xFF");
}

// Bad bytes anywhere in a string (after escapes and valid characters, cut short at the end, a surrogate, an
// overlong form) give the same lossy text as decoding first and escaping after.
TEST(JsonText, InvalidUtf8AnywhereInAStringIsReplacedLikeTheLossyDecoding) {
    const std::string cases[] = {
        "\n\"北京\xff",   "北京\xe4\xba",   "\xed\xa0\x80x", "\xc0\xaf\"",
        "😀\xf0\x9f\x98", "ok\t\x80\x80ok", "\xe4\xba\n",
    };
    for (const auto& text : cases) {
        // Starting from a bracket shows that append_string adds to what the buffer already holds.
        std::string direct = "[";
        json_text::append_string(direct, text);
        std::string decoded = "[";
        json_text::append_string(decoded, utf8::lossy(text));
        EXPECT_EQ(direct, decoded) << text;
        EXPECT_TRUE(utf8::is_valid(direct)) << text;
    }
}

}  // namespace
}  // namespace veltrin

namespace veltrin {
namespace {

// The writer escapes strings itself; for valid text it must agree with the library byte for byte.
TEST(JsonText, StringsAreEscapedAsTheLibraryDoes) {
    std::string every_control;
    for (char c = 0; c < 0x20; ++c) every_control += c;
    const std::string cases[] = {
        "", "plain", "\"quoted\" \\ back", "/slash\x7f", every_control, "北京 é 😀", "tail\\", "\"",
    };
    for (const auto& text : cases) {
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        // The same text serves as key and as value, so both escaping paths are compared with the
        // library.
        doc[text] = text;
        doc["list"] =
            nlohmann::ordered_json::array({text, 1, -2, 18446744073709551615ULL, true, false, nullptr});
        EXPECT_EQ(json_text::compact(doc), doc.dump()) << text;
    }
}

}  // namespace
}  // namespace veltrin
