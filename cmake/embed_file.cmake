# Turns one text file into a C++ source holding its bytes, with every line ending written as CR LF
# (the served form of the console pages, whatever line ends the file has in the source tree).
# Run in script mode:
#   cmake -DINPUT=page.html -DOUTPUT=page_html.cpp -DSYMBOL=embedded_page_html -P embed_file.cmake
# The generated source defines `std::string_view veltrin::detail::SYMBOL()`.
foreach(var INPUT OUTPUT SYMBOL)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
    endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Every byte is now "0xNN,", so these replacements cannot straddle two bytes.
string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
# Sixteen bytes a line (CMake's regular expressions have no {n} repetition).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")

file(RELATIVE_PATH source "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
file(WRITE "${OUTPUT}" "// Generated from ${source} by cmake/embed_file.cmake: edit that file instead.
#include <string_view>

namespace veltrin::detail {
namespace {
// A final NUL keeps the array non-empty for an empty file; it is not part of the text.
constexpr unsigned char BYTES[] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(BYTES), sizeof(BYTES) - 1}; }

}  // namespace veltrin::detail
")
