/*
 * Covers the logger from the inside out: the timestamp, the whole line with its level and
 * escaping, the write to stderr, and the parsing of the level filter. Formatting and parsing are
 * called directly with fixed input. The write test instead puts a pipe in place of descriptor 2,
 * which the whole process shares, and has to restore it before it ends.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace veltrin::log {
namespace {

using std::chrono::system_clock;

// Takes seconds since the Unix epoch, so expected strings can be worked out by hand: 0 s and 5 ms
// is 08:00:00.00 at UTC+8.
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

// Levels are padded on the left to five characters, so INFO and WARN follow two spaces and the
// messages line up.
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
        // The row holding a NUL gives its length of 8 explicitly, since a view made from a plain
        // literal would end at the NUL.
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

// Threads logging at once into a pipe whose reader is slow: a line longer than the pipe takes goes out in
// several writes, and no other thread's line may land between them.
TEST(LogWrite, LinesFromConcurrentThreadsArriveWholeThroughAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 must be the one write end left, or the reader would never see the end of the
    // pipe.
    close(fds[1]);
    configure(Level::Info, false);

    std::string received;
    std::thread reader([&] {
        char buffer[1024];
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // slower than the writers
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // At 200 KiB a line exceeds the usual 64 KiB capacity of a Linux pipe, so it cannot go out in
    // one piece. Neither body contains a space, which the splitting below relies on.
    const std::string long_body(200 * 1024, 'L');
    const std::string short_body(40, 's');
    constexpr int LONG_LINES = 10;
    std::atomic<bool> long_done{false};
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        for (int i = 0; i < LONG_LINES; ++i) info("{}", long_body);
        long_done = true;
    });
    // Short lines all the while the long ones are being drained; if they alone get through for a long
    // time, the long lines are being held back.
    std::atomic<bool> held_back{false};
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            // The cap of 20000 lines per thread ends the test even if the long lines never get
            // through.
            for (int i = 0; !long_done; ++i) {
                if (i == 20000) {
                    held_back = true;
                    return;
                }
                info("{}", short_body);
            }
        });
    }
    // Writers finish first, while stderr still leads to the pipe. Restoring it then closes the
    // pipe's write end, which lets the reader return; joining the reader before that would hang.
    for (auto& w : writers) w.join();
    dup2(saved, 2);  // the last write end closes: the reader sees the end
    close(saved);
    reader.join();
    close(fds[0]);

    std::size_t lines = 0;
    std::size_t longs = 0;
    for (std::size_t at = 0; at < received.size();) {
        const std::size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(received.data() + at, end - at);
        // The timestamp and level contain spaces but the body does not, so the body starts after
        // the last one. A mixed line would equal neither body.
        const std::string_view body = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(body == long_body || body == short_body) << "line " << lines << " is mixed";
        longs += body == long_body ? 1 : 0;
        ++lines;
        at = end + 1;
    }
    EXPECT_FALSE(held_back) << "a stream of short lines held the long ones back";
    EXPECT_GT(lines, static_cast<std::size_t>(LONG_LINES));
    EXPECT_EQ(longs, static_cast<std::size_t>(LONG_LINES));
}

// A directive naming veltrin outranks the bare level, and directives for other targets are
// ignored. If those are all there is, the result is Off; a bare target name means Trace. Nothing
// usable gives nullopt.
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
