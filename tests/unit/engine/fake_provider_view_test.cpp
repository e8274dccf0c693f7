// The fake provider's view of a chat request, which the other tests' assertions rest on: the fast typed
// reading and the library-based one it falls back to give the same fields for every kind of body.

#include <gtest/gtest.h>

#include "support/fake_provider.h"

namespace veltrin {
namespace {

using testing::RecordedRequest;

TEST(FakeProviderView, ChatFieldsOfEveryKindOfBody) {
    struct Case {
        const char* body;
        const char* model;
        const char* system;
        const char* user;
        bool stream;
    } cases[] = {
        // Read by the typed reader.
        {R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],"stream":true})",
         "m", "s", "u", true},
        {R"({"messages":[{"role":"user"},{"role":"user","content":null},{"role":"user","content":"second"}]})",
         "", "", "second", false},
        {R"({"messages":[{"role":"user","content":"first"},{"role":"user","content":"again"}],"stream":null,
             "temperature":0.2,"extra":{"a":[1,2]}})",
         "", "", "first", false},
        {R"({"model":null,"messages":null})", "", "", "", false},
        // Left to the library's reading: other types, a duplicate key, not an object, not JSON.
        {R"({"messages":[{"role":"user","content":[1]},{"role":"user","content":"text"}],"stream":"yes"})",
         "", "", "text", false},
        {R"({"model":"a","model":"b","messages":[{"role":"user","content":"u"}]})", "b", "", "u", false},
        {R"(["model"])", "", "", "", false},
        {R"({"model":)", "", "", "", false},
        {"", "", "", "", false},
    };
    for (const auto& c : cases) {
        RecordedRequest request;
        request.body = c.body;
        const RecordedRequest::Chat chat = request.chat();
        EXPECT_EQ(chat.model, c.model) << c.body;
        EXPECT_EQ(chat.system_message, c.system) << c.body;
        EXPECT_EQ(chat.user_message, c.user) << c.body;
        EXPECT_EQ(chat.stream, c.stream) << c.body;
        EXPECT_EQ(request.user_message(), c.user) << c.body;
    }
}

}  // namespace
}  // namespace veltrin
