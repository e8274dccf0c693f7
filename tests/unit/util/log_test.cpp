#include "util/log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veltrin::log {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(std::int64_t seconds, std::int64_t millis) {
    return system_clock::time_point{std::chrono::seconds(seconds) + std::chrono::milliseconds(millis)};
}

TEST(LogTimestamp, IsUtcPlusEightWithTheThirdDigitDropped) {
    struct {
        std::int64_t seconds;
        std::int64_t millis;
        const char* expected;
    } cases[] = {
        // 2025-06-01 06:03:07.129 UTC
        {1748757787, 129, "2025-06-01  14:03:07.12"},
        // 23:59:59.999 UTC is already the next day at UTC+8, and .999 is cut, never carried.
        {1748822399, 999, "2025-06-02  07:59:59.99"},
        {0, 5, "1970-01-01  08:00:00.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::format_timestamp(utc(c.seconds, c.millis)), c.expected) << c.seconds;
    }
}

TEST(LogLine, PlainFormatRightAlignsTheLevel) {
    const auto when = utc(1748757787, 120);
    EXPECT_EQ(detail::format_line(when, Level::Info, "配置验证通过", false),
              "2025-06-01  14:03:07.12  INFO 配置验证通过");
    EXPECT_EQ(detail::format_line(when, Level::Warn, "w", false), "2025-06-01  14:03:07.12  WARN w");
    EXPECT_EQ(detail::format_line(when, Level::Error, "e", false), "2025-06-01  14:03:07.12 ERROR e");
    EXPECT_EQ(detail::format_line(when, Level::Debug, "d", false), "2025-06-01  14:03:07.12 DEBUG d");
    EXPECT_EQ(detail::format_line(when, Level::Trace, "t", false), "2025-06-01  14:03:07.12 TRACE t");
}

TEST(LogLine, ColourDimsTheTimestampAndColoursTheLevel) {
    EXPECT_EQ(detail::format_line(utc(0, 0), Level::Error, "x", true),
              "\x1b[2m1970-01-01  08:00:00.00\x1b[0m \x1b[31mERROR\x1b[0m x");
}

TEST(LogLine, ControlCharactersInValuesCannotForgeLinesOrDriveTheTerminal) {
    struct {
        std::string_view message;
        std::string_view shown;
    } cases[] = {
        {"直接搜索: 北京天气", "直接搜索: 北京天气"},
        {"a\tb", "a\tb"},
        {"q\n2025-06-01  14:03:07.12 ERROR forged", "q\\n2025-06-01  14:03:07.12 ERROR forged"},
        {"body\r\n", "body\\r\\n"},
        {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
        {std::string_view("nul\0del\x7f", 8), "nul\\u{0}del\\u{7f}"},
        {"csi \xc2\x9b"
         "31m, nbsp \xc2\xa0, caf\xc3\xa9",
         "csi \\u{9b}31m, nbsp \xc2\xa0, caf\xc3\xa9"},
        {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
        {"not utf-8 \xff\xfe", "not utf-8 \xff\xfe"},
    };
    const auto when = utc(1748757787, 120);
    for (const auto& c : cases) {
        EXPECT_EQ(detail::format_line(when, Level::Info, c.message, false),
                  "2025-06-01  14:03:07.12  INFO " + std::string(c.shown))
            << c.message;
    }
}

TEST(LogFilter, DirectiveSyntax) {
    struct {
        const char* text;
        std::optional<Level> expected;
    } cases[] = {
        {"info", Level::Info},
        {"WARN", Level::Warn},
        {"debug", Level::Debug},
        {"off", Level::Off},
        {"warn,veltrin=trace", Level::Trace},
        {"veltrin=debug", Level::Debug},
        {"error,other_crate=trace", Level::Error},
        {"other_crate=trace", Level::Off},
        {"veltrin", Level::Trace},
        {"", std::nullopt},
        {"veltrin=loud", std::nullopt},
        {"=info", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::parse_filter(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace veltrin::log
