#include "util/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/ascii.h"
#include "util/time_format.h"
#include "util/write_blocking.h"

namespace veltrin::log {
namespace {

std::atomic<Level> g_threshold{Level::Info};
std::atomic<bool> g_colour{true};

// The target our events carry in the directive syntax.
constexpr std::string_view TARGET = "veltrin";

constexpr std::array<std::string_view, 5> LEVEL_NAMES = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> LEVEL_COLOURS = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                           "\x1b[31m"};

std::optional<Level> parse_level(std::string_view text) {
    const std::string lower = ascii::lower(text);
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

bool is_c1_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// Bytes that may begin something to escape: C0 controls but the tab, DEL, and 0xC2, the first byte of the C1
// controls (U+0080-U+009F) in UTF-8.
constexpr std::array<bool, 256> MAY_ESCAPE = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = c != '\t';
    table[0x7F] = true;
    table[0xC2] = true;
    return table;
}();

// The position of the next byte escape_controls escapes, from `from`; the size when there is none.
std::size_t next_to_escape(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (MAY_ESCAPE[c] && (c != 0xC2 || is_c1_at(s, i))) return i;
    }
    return s.size();
}

// Appends `message` as escape_controls shows it.
void append_escaped_controls(std::string& out, std::string_view message) {
    std::size_t copied = 0;
    std::size_t at = next_to_escape(message, 0);
    while (at < message.size()) {
        out.append(message.substr(copied, at - copied));
        const auto c = static_cast<unsigned char>(message[at]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 0xC2) {  // a C1 control: its second byte is the code point
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[at + 1]));
            ++at;
        } else {
            out += fmt::format("\\u{{{:x}}}", c);
        }
        copied = ++at;
        at = next_to_escape(message, at);
    }
    out.append(message.substr(copied));
}

// One line at a time: a long line may go out in several writes, which another line must not come between.
std::mutex g_write;

}  // namespace

Level threshold() { return g_threshold.load(std::memory_order_relaxed); }

void configure(Level level, bool colour) {
    g_threshold.store(level, std::memory_order_relaxed);
    g_colour.store(colour, std::memory_order_relaxed);
}

bool init() {
    Level level = Level::Info;
    if (const char* filter = std::getenv("VELTRIN_LOG")) {
        level = detail::parse_filter(filter).value_or(Level::Info);
    }
    const char* no_colour = std::getenv("NO_COLOR");
    configure(level, no_colour == nullptr || *no_colour == '\0');
    return true;
}

void write(Level level, std::string_view message) {
    std::string line = detail::format_line(std::chrono::system_clock::now(), level, message,
                                           g_colour.load(std::memory_order_relaxed));
    line.push_back('\n');
    // Straight to fd 2 (stderr is unbuffered, so nothing of the stream's waits before it). Nowhere to log
    // to: the line is dropped, as the stream would have dropped it.
    const std::lock_guard lock(g_write);
    [[maybe_unused]] const bool written = write_blocking(STDERR_FILENO, line);
}

namespace detail {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
    const auto secs = floor<seconds>(since_epoch);
    const auto millis = (since_epoch - secs).count();
    return date_time(sys_seconds{secs} + hours{8}, "  ") + fmt::format(".{:02}", millis / 10);
}

std::string escape_controls(std::string_view message) {
    std::string out;
    append_escaped_controls(out, message);
    return out;
}

std::optional<Level> parse_filter(std::string_view directives) {
    // A bare level sets the default; "target=level" applies when the target is a prefix of ours.
    // The most specific (longest) matching target wins, as in the usual directive syntax.
    std::optional<Level> bare;
    std::optional<Level> targeted;
    std::size_t best_len = 0;
    bool any = false;
    while (true) {
        const auto comma = directives.find(',');
        std::string_view part = ascii::trim_blanks(directives.substr(0, comma));
        if (!part.empty()) {
            any = true;
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A bare word is either a level or a target enabled at every level.
                if (auto level = parse_level(part)) {
                    bare = level;
                } else if (TARGET.starts_with(part) && part.size() >= best_len) {
                    targeted = Level::Trace;
                    best_len = part.size();
                }
            } else {
                std::string_view target = ascii::trim_blanks(part.substr(0, eq));
                auto level = parse_level(ascii::trim_blanks(part.substr(eq + 1)));
                if (!level || target.empty()) return std::nullopt;
                if (TARGET.starts_with(target) && target.size() >= best_len) {
                    targeted = level;
                    best_len = target.size();
                }
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    if (targeted) return targeted;
    // Only directives for other targets: nothing of ours is enabled.
    return bare.value_or(Level::Off);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                        bool colour) {
    const auto index = static_cast<std::size_t>(level);
    std::string line;
    line.reserve(message.size() + 48);
    if (colour) line += "\x1b[2m";
    line += format_timestamp(when);
    line += colour ? "\x1b[0m " : " ";
    if (colour) line += LEVEL_COLOURS[index];
    line += LEVEL_NAMES[index];
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_escaped_controls(line, message);
    return line;
}

}  // namespace detail
void task_failure(std::string_view task, const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error("{}异常结束: {}", task, e.what());
    } catch (...) {
        error("{}异常结束", task);
    }
}

}  // namespace veltrin::log
