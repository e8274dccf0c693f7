/*
 * Exercises two steps of reading a text body: finding the charset in a content type, then turning
 * the raw bytes into UTF-8 with it. The first test calls the parameter reader alone; the second
 * goes through decode_body, where a missing or unusable charset falls back to UTF-8 instead of
 * failing.
 */
#include "util/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrin::charset {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// The parameter name matches in any case, spaces around the value and its quotes are dropped, and
// the value keeps its own case. A name without an equals sign counts as no charset.
TEST(Charset, ParameterOfAContentType) {
    struct {
        std::string_view content_type;
        std::optional<std::string> charset;
    } cases[] = {
        {"text/plain; charset=iso-8859-1", "iso-8859-1"},
        {"text/html;charset=\"GBK\"", "GBK"},
        {"text/plain; format=flowed; CharSet = utf-8 ", "utf-8"},
        {"application/json", std::nullopt},
        {"", std::nullopt},
        {"text/plain; charset", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parameter(c.content_type), c.charset) << c.content_type;
}

// In the row ending in a lone \xb2, the first two bytes form one GBK character and the last is a
// lead byte without its partner, so it becomes a single U+FFFD.
TEST(Charset, BodiesAreDecodedByTheDeclaredCharset) {
    struct {
        std::string_view content_type;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"text/plain; charset=iso-8859-1", "caf\xe9 indisponible", "café indisponible"},
        {"text/plain; charset=ISO-8859-1", "\xe9t\xe9", "été"},
        {"text/plain; charset=gbk", "\xb2\xbb\xbf\xc9\xd3\xc3", "不可用"},
        {"text/plain; charset=GB2312", "\xb2\xbb\xbf\xc9\xd3\xc3", "不可用"},
        {"text/html; charset=windows-1252", "\x80 5", "€ 5"},
        {"text/plain; charset=koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
        // UTF-8 by default, and when the declared charset is unknown or not a charset name at all.
        {"text/plain", "caf\xc3\xa9", "café"},
        {"text/plain; charset=utf-8", "caf\xc3\xa9 \xff", "café " + FFFD},
        {"text/plain; charset=no-such-charset", "caf\xc3\xa9", "café"},
        {"text/plain; charset=\"latin1//TRANSLIT\"", "caf\xc3\xa9", "café"},
        {"text/plain", "caf\xe9", "caf" + FFFD},
        // Bytes the declared charset cannot decode become U+FFFD, the rest is kept.
        {"text/plain; charset=gbk",
         "a\xff"
         "b",
         "a" + FFFD + "b"},
        {"text/plain; charset=gbk", "\xb2\xbb\xb2", "不" + FFFD},
        {"text/plain; charset=iso-8859-1", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace veltrin::charset
