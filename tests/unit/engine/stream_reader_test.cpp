/*
 * Feeds StreamReader made-up event-stream bodies and checks the answer it collects or the error it
 * reports. chunk() builds one usable data line, and read_in_pieces() cuts a body up, passes the
 * pieces to feed() in order, stops at the first error and otherwise returns finish(). Tests that
 * need exact split points or limits drive a reader by hand, feeding first and calling finish()
 * last.
 */
#include "engine/stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_lines.h"
#include "util/log.h"

namespace veltrin {
namespace {

constexpr std::uint64_t MIB = 1048576;

// The content goes into the JSON as it is, without escaping, so it must hold no quote, backslash
// or line feed.
std::string chunk(std::string_view content) {
    return R"(data: {"choices":[{"delta":{"content":")" + std::string(content) + "\"}}]}\n";
}

// Feeds `body` in pieces of `size` bytes and returns the answer or the first error.
Result<std::string> read_in_pieces(std::string_view body, std::size_t size, std::uint64_t max = 10 * MIB) {
    StreamReader reader(max);
    // A size of 0 would never advance, so callers pass at least 1; substr cuts the last piece
    // short.
    for (std::size_t pos = 0; pos < body.size(); pos += size) {
        auto fed = reader.feed(body.substr(pos, size));
        if (!fed) return tl::unexpected(fed.error());
    }
    return reader.finish();
}

TEST(StreamReader, CollectsDeltaContentAcrossAnyChunking) {
    // The text after [DONE] is expected too: that line is skipped and does not end the stream.
    const std::string body =
        ": comment\nevent: message\n\n" + chunk("你") + "\r\n" + chunk("好") + "data: [DONE]\n" + chunk("!");
    for (std::size_t size = 1; size <= body.size(); ++size) {
        EXPECT_EQ(read_in_pieces(body, size), Result<std::string>("你好!")) << "chunk size " << size;
    }
}

TEST(StreamReader, DecodesOneUtf8StreamAcrossChunks) {
    StreamReader reader(10 * MIB);
    const std::string line = chunk("\xE4\xBD\xA0");  // 你
    const std::size_t split = line.find('\xE4') + 1;
    ASSERT_TRUE(reader.feed(line.substr(0, split)));
    ASSERT_TRUE(reader.feed(line.substr(split)));
    EXPECT_EQ(reader.finish(), "你");
}

TEST(StreamReader, SkipsLinesThatAreNotUsableChunks) {
    // An unusable line adds nothing and is no error. The expected texts show the rules: the prefix
    // is lower-case with a space after the colon, only the first choice counts, and a repeated
    // content key or an empty message object beside the delta spoils the line.
    struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ""},
        {"Data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", ""},
        {"data:  {\"choices\":[{\"delta\":{\"content\":\"x\"}}]} \r\n", "x"},
        {"data:  [DONE] \r\n" + chunk("after"), "after"},
        {"data: {\"error\":{\"message\":\"overloaded\"}}\n" + chunk("ok"), "ok"},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"message\":{}}]}\n", ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"message\":{\"content\":\"m\"}}]}\n", "x"},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"x\",\"content\":\"y\"}}]}\n", ""},
        {"data: {\"choices\":{}}\n", ""},
        {"data: {\"choices\":[]}\n", ""},
        {"data: {\"choices\":[{\"delta\":{}}]}\n", ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n", ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"delta\":{\"content\":\"2nd\"}}]}\n", ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"usage\":{\"x\":1}}\n", "a"},
        {"data: not json\n", ""},
        {"{\"choices\":[{\"message\":{\"content\":\"plain\"}}]}", ""},
        // A last line without a line feed is never used.
        {chunk("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_in_pieces(c.body, c.body.size()), Result<std::string>(c.expected)) << c.body;
    }
}

TEST(StreamReader, TotalLimitAllowsExactlyMaxBufferSize) {
    // 16 lines of 64 KiB each: exactly 1 MiB of content, each line below the line limit.
    const std::string piece(65536, 'x');
    std::string body;
    // 16 x 65536 = 1048576 bytes of content. The JSON around it makes the body longer than that,
    // so the total must count content only.
    for (int i = 0; i < 16; ++i) body += chunk(piece);
    auto exact = read_in_pieces(body, 16384, MIB);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->size(), MIB);

    auto over = read_in_pieces(body + chunk("y"), 16384, MIB);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), SearchError::protocol("响应内容过大，超过 1 MB 限制"));
}

TEST(StreamReader, ChunkLimitCountsThePendingLinePlusTheNewText) {
    // max 100: chunk limit 100, line limit 10.
    StreamReader ok(100);
    ASSERT_TRUE(ok.feed("data:"));                      // 5 bytes pending
    ASSERT_TRUE(ok.feed(std::string(94, 'a') + "\n"));  // 5 + 95 = 100: allowed
    StreamReader over(100);
    ASSERT_TRUE(over.feed("data:"));
    auto failed = over.feed(std::string(95, 'a') + "\n");  // 101
    ASSERT_FALSE(failed);
    // 100 bytes come out as 0 because the message gives whole megabytes.
    EXPECT_EQ(failed.error(), SearchError::protocol("单次响应缓冲区过大，超过 0 MB 限制"));
    // The reader stays failed.
    EXPECT_EQ(over.feed("x").error(), failed.error());

    StreamReader mib(MIB);
    // Bare line feeds carry no content, so the error comes from the chunk limit and not from the
    // total.
    EXPECT_EQ(mib.feed(std::string(MIB + 1, '\n')).error(),
              SearchError::protocol("单次响应缓冲区过大，超过 1 MB 限制"));
}

TEST(StreamReader, DropsAnOverlongPartialLineWithAWarning) {
    log::configure(log::Level::Warn, false);
    ::testing::internal::CaptureStderr();
    StreamReader reader(100);                                  // line limit 10
    // The results are kept in variables and checked later: an ASSERT here would leave the test
    // with stderr still captured and the log level still at Warn.
    const bool first = reader.feed("0123456789").has_value();  // exactly 10: kept
    const bool second = reader.feed("A").has_value();          // 11: dropped with a warning
    const bool third = reader.feed("\n" + chunk("ok")).has_value();
    const std::string answer = reader.finish();
    auto parsed = testing::parse_log(::testing::internal::GetCapturedStderr());
    log::configure(log::Level::Info, false);

    EXPECT_TRUE(first && second && third);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(testing::messages_at(parsed, "WARN"),
              std::vector<std::string>{"行缓冲区过大（11字节），可能缺少换行符，清空缓冲区"});
}

TEST(StreamReader, ReplacesInvalidBytesAndNeverLosesLines) {
    StreamReader reader(10 * MIB);
    ASSERT_TRUE(reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"));
    ASSERT_TRUE(reader.feed("b\"}}]}\n"));
    // The literal is split because \xBD followed directly by b would be read as one longer hex
    // escape.
    EXPECT_EQ(reader.finish(),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace veltrin
