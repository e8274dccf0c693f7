/*
 * Checks how text is shortened for the log without splitting a UTF-8 character.
 */
#include "util/log_clip.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

// The limit counts bytes of the text and leaves out the marker, which gives the full original
// length. With a limit of 2 not even one three-byte character fits, so the marker stands alone.
TEST(ClipForLog, ShortFieldsStayAndLongOnesAreCutAtACharacterBoundaryWithTheirLength) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string shown;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd…(5 bytes)"},
        // "搜" is three bytes: a cut inside it backs off to its start.
        {"ab搜索", 4, "ab…(8 bytes)"},
        {"搜索", 3, "搜…(6 bytes)"},
        {"搜索", 2, "…(6 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_for_log(c.text, c.limit), c.shown) << c.text << ' ' << c.limit;
}

TEST(SessionIdForLog, ShowsTheFirstEightCharacters) {
    EXPECT_EQ(session_id_for_log("0b5f7c1e-5d0e-4e49-9f7a-3b1c2d4e5f60"), "0b5f7c1e…");
    EXPECT_EQ(session_id_for_log("abc"), "abc");
}

}  // namespace
}  // namespace veltrin
