// Which Transfer-Encoding fields leave no doubt about where a request's body ends.

#include "net/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrin {
namespace {

TEST(TransferEncoding, OnlyASingleChunkedCodingInHttp11WithoutContentLengthIsAccepted) {
    const struct {
        std::vector<std::string_view> fields;
        bool content_length;
        unsigned version;
        bool acceptable;
    } cases[] = {
        {{}, false, 11, true},  // no Transfer-Encoding at all
        {{}, true, 11, true},
        {{}, false, 10, true},
        {{"chunked"}, false, 11, true},
        {{"Chunked"}, false, 11, true},
        {{"CHUNKED"}, false, 11, true},
        {{" \tchunked\t "}, false, 11, true},
        {{", chunked ,"}, false, 11, true},  // empty list elements are skipped
        {{"", "chunked"}, false, 11, true},
        {{"chunked"}, false, 12, true},
        {{"chunked"}, true, 11, false},   // beside Content-Length
        {{"chunked"}, false, 10, false},  // HTTP/1.0 has no transfer codings
        {{"identity"}, false, 11, false},
        {{"xchunked"}, false, 11, false},
        {{"chunkedx"}, false, 11, false},
        {{"chunk ed"}, false, 11, false},
        {{"chunked;q=1"}, false, 11, false},
        {{"\"chunked\""}, false, 11, false},
        {{"gzip"}, false, 11, false},
        {{"gzip, chunked"}, false, 11, false},  // a coding this server does not undo
        {{"chunked, identity"}, false, 11, false},
        {{"chunked, gzip"}, false, 11, false},
        {{"chunked, chunked"}, false, 11, false},
        {{"chunked", "chunked"}, false, 11, false},
        {{"identity", "chunked"}, false, 11, false},
        {{"chunked", "identity"}, false, 11, false},
        {{""}, false, 11, false},  // a field with no coding
        {{" , "}, false, 11, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto field : c.fields) shown += "[" + std::string(field) + "]";
        EXPECT_EQ(net::transfer_encoding_acceptable(c.fields, c.content_length, c.version), c.acceptable)
            << shown << " content-length=" << c.content_length << " version=" << c.version;
    }
}

}  // namespace
}  // namespace veltrin
