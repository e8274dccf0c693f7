/*
 * Checks the two functions that move bytes over a descriptor: LineReader::next_line, which cuts
 * input into lines, and write_all, which writes a whole buffer. next_line answers in two layers: a
 * failed Result is an error, and a good one holding an empty optional is the end of input. The
 * tests therefore check both layers before they dereference twice. Temporary files supply input
 * that is complete from the start, while pipes let a test decide when bytes arrive and which
 * operation fails.
 */
#include "mcp/stdio_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrin {
namespace {

// A regular file holding `bytes`, opened for reading at its start; standard input is often one.
class FileInput {
public:
    // LineReader works on the descriptor, so the bytes must have left stdio's buffer and the
    // offset must be back at 0 before it reads.
    explicit FileInput(const std::string& bytes) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        std::rewind(file_);
    }
    ~FileInput() { std::fclose(file_); }
    int fd() const { return fileno(file_); }

private:
    std::FILE* file_;
};

// Every line until end of input, or the error that stopped the reading.
Result<std::vector<std::string>> read_all(int fd) {
    // One reader serves the whole input, because it may already have read past the line it hands
    // out.
    LineReader reader(fd);
    std::vector<std::string> lines;
    for (;;) {
        auto line = reader.next_line();
        if (!line) return tl::unexpected(line.error());
        // The end of input, not a blank line: that arrives as an optional holding an empty string.
        if (!*line) return lines;
        lines.push_back(std::move(**line));
    }
}

// A final line feed closes a line and does not open another: "a\nb\n" gives two lines, while "\n\n
// \n" keeps its blank ones. Of two carriage returns before a line feed, one stays in the text.
TEST(LineReader, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    // Longer than three buffers, so the line has to be put together from several reads, and the
    // odd 17 keeps its end away from a buffer boundary.
    const std::string long_line(3 * LineReader::BUFFER_SIZE + 17, 'x');
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"\n\n \n", {"", "", " "}},
        {"a\r\r\n", {"a\r"}},
        // Without a line feed there is nothing to take a carriage return from.
        {"a\r", {"a\r"}},
        {"\r\n", {""}},
        {"天气\n", {"天气"}},
        {long_line + "\r\n" + long_line, {long_line, long_line}},
    };
    for (const auto& c : cases) {
        // Shortened because the long inputs would flood the failure message.
        SCOPED_TRACE(c.input.substr(0, 20));
        FileInput input(c.input);
        auto lines = read_all(input.fd());
        ASSERT_TRUE(lines) << lines.error().display();
        EXPECT_EQ(*lines, c.lines);
    }
}

// The cases are a byte that never occurs in UTF-8, a three-byte character lacking its last byte,
// an encoded surrogate, and an overlong form of "/". The last two have well-formed bit patterns,
// so a check of lead and continuation bytes alone would let them through.
TEST(LineReader, InvalidUtf8EndsReadingAfterTheGoodLines) {
    // A character cut by the end of input is as invalid as a stray byte.
    for (const std::string bad : {"\xff", "\xe5\xa4", "\xed\xa0\x80", "\xc0\xaf"}) {
        FileInput input("ok\n" + bad + "x\nlater\n");
        LineReader reader(input.fd());
        auto first = reader.next_line();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, "ok");
        auto second = reader.next_line();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), SearchError::io("InvalidData", "stream did not contain valid UTF-8"));
        EXPECT_EQ(second.error().display(), "IO 错误: stream did not contain valid UTF-8");
    }
}

TEST(LineReader, ReadsLinesFromAPipeAsTheyArrive) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    LineReader reader(fds[0]);
    ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
    // Must return although the pipe is still open and holds only "tw" besides; a reader that
    // insisted on a full buffer would hang here.
    auto one = reader.next_line();
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(**one, "one");
    // Completes the rest kept from the first read: "tw" and "o" become "two".
    ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
    ::close(fds[1]);
    auto two = reader.next_line();
    ASSERT_TRUE(two && *two);
    EXPECT_EQ(**two, "two");
    // The write end is closed by now, so this reports the end instead of waiting for more.
    auto end = reader.next_line();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    ::close(fds[0]);
}

TEST(LineReader, NonBlockingInputIsWaitedForRatherThanAnError) {
    // Another process sharing our standard input may have switched it to non-blocking mode.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Adds the flag to those already set rather than replacing them.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    LineReader reader(fds[0]);
    // Starts empty, so has_value() below shows that the thread did store a result.
    std::optional<Result<std::optional<std::string>>> got;
    // Reads on a thread of its own so that it can meet the empty pipe before the write. If the
    // write comes first, the expected line is the same.
    std::thread consumer([&] { got = reader.next_line(); });
    ASSERT_EQ(::write(fds[1], "late\n", 5), 5);
    // `got` is written by the other thread and may be read only after the join.
    consumer.join();
    ASSERT_TRUE(got.has_value());
    const Result<std::optional<std::string>>& line = *got;
    ASSERT_TRUE(line) << line.error().display();
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, "late");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(LineReader, ReadFailureIsAnOsError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Reading from the write end fails with EBADF.
    LineReader reader(fds[1]);
    auto line = reader.next_line();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), SearchError::Kind::Io);
    EXPECT_EQ(line.error().display(), "IO 错误: Bad file descriptor (os error 9)");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(WriteAll, ClosedReaderIsABrokenPipe) {
    // Without this the signal would end the process before write_all could return its error. The
    // setting holds for the whole process and is not undone.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto written = write_all(fds[1], "{}\n");
    ASSERT_FALSE(written);
    // The third argument is the system's error number, which display() appends as "(os error 32)";
    // the UTF-8 error above has none and shows only its text.
    EXPECT_EQ(written.error(), SearchError::io("BrokenPipe", "Broken pipe", EPIPE));
    EXPECT_EQ(written.error().display(), "IO 错误: Broken pipe (os error 32)");
    ::close(fds[1]);
}

TEST(WriteAll, WritesLargeBuffersCompletely) {
    std::FILE* file = std::tmpfile();
    const std::string big(1 << 20, 'y');
    ASSERT_TRUE(write_all(fileno(file), big));
    std::rewind(file);
    // One byte larger than what was written, so the count from fread reveals surplus output as
    // well as missing bytes.
    std::string back(big.size() + 1, '\0');
    EXPECT_EQ(std::fread(back.data(), 1, back.size(), file), big.size());
    std::fclose(file);
}

}  // namespace
}  // namespace veltrin
