/*
 * Pins the JSON-RPC layer in both directions: how a response becomes one line of text and how a
 * line becomes a request or a decoding error. Responses are compared as whole strings, since
 * member order and number spelling are part of what is promised. One test joins both directions by
 * decoding an id and writing it back in a response. The decoding tests then separate what is
 * tolerated, such as unknown members, from what is refused, and fix the wording and position of
 * the errors.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "util/json_text.h"

namespace veltrin {
namespace {

using nlohmann::json;

// The envelope keeps the order jsonrpc, id, then result or error, while objects inside the result
// have sorted keys. Sorting the envelope too would put error before id. A missing id is written as
// null, not left out.
TEST(JsonRpcResponse, WritesMembersInDeclaredOrderCompactly) {
    struct Case {
        JsonRpcResponse response;
        std::string text;
    } cases[] = {
        {JsonRpcResponse::failure(json(7), -32601, "Method not found: ping"),
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: ping"}})"},
        {JsonRpcResponse::failure(std::nullopt, -32603, "协议错误: 未知方法: notifications/initialized"),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"协议错误: 未知方法: notifications/initialized"}})"},
        {JsonRpcResponse::success(json("abc"), json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}),
         R"({"jsonrpc":"2.0","id":"abc","result":{"a":{"b":3,"y":2},"z":1}})"},
        {JsonRpcResponse::success(json(1.5), json::object()), R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
        // Control characters are escaped in lower case; "/" and non-ASCII are not.
        {JsonRpcResponse::success(json(-1), json("a/b\x01\n天")),
         R"({"jsonrpc":"2.0","id":-1,"result":"a/b\u0001\n天"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize(c.response), c.text);
    }
}

TEST(JsonRpcResponse, InvalidUtf8IsReplacedRatherThanFailing) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one escape.
    const auto response = JsonRpcResponse::success(json(1), json("a\xff"
                                                                 "b"));
    // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8. The JSON library's
    // default is to throw on such input, which would leave the client without a response.
    EXPECT_EQ(serialize(response),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a\xEF\xBF\xBD"
              "b\"}");
}

// Integers beyond 64 bits become doubles and lose digits: 123456789012345678901 returns as
// 1.2345678901234568e20. Plain notation reaches from 0.00001 up to 1e15 with at least one decimal;
// 1e-6 and 1e16 switch to an exponent without a plus sign or padding. The sign of -0 survives, and
// floats nested in an array or object follow the same rules.
TEST(JsonRpcResponse, EchoesFloatIdsInShortestFormWithBareExponent) {
    struct Case {
        const char* id;
        const char* written;
    } cases[] = {
        {"1e-7", "1e-7"},
        {"123456789012345678901", "1.2345678901234568e20"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"1e16", "1e16"},
        {"1e15", "1000000000000000.0"},
        {"0.0001", "0.0001"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"1e2", "100.0"},
        {"-0", "-0.0"},
        {"1.0", "1.0"},
        {"[2.5e-10,{\"b\":3e30,\"a\":1}]", "[2.5e-10,{\"a\":1,\"b\":3e30}]"},
    };
    for (const auto& c : cases) {
        // The id is spliced in unquoted, so the decoder sees the exact spelling in the table and
        // not a number already converted by the compiler.
        const std::string line = std::string(R"({"jsonrpc":"2.0","method":"x","id":)") + c.id + "}";
        auto request = decode_request(line);
        ASSERT_TRUE(request) << c.id << ": " << request.error().display();
        EXPECT_EQ(serialize(JsonRpcResponse::failure(request->id, -32603, "m")),
                  std::string(R"({"jsonrpc":"2.0","id":)") + c.written +
                      R"(,"error":{"code":-32603,"message":"m"}})")
            << c.id;
    }
}

TEST(JsonRpcResponse, CarriesExactlyOneOfResultAndError) {
    // A null result still counts as a result: the member is written and is not mistaken for an
    // absent one.
    const auto ok = JsonRpcResponse::success(json(1), json(nullptr));
    EXPECT_EQ(serialize(ok), R"({"jsonrpc":"2.0","id":1,"result":null})");
    const auto failed = JsonRpcResponse::failure(json(1), -32000, "x");
    EXPECT_FALSE(failed.result.has_value());
    EXPECT_EQ(serialize(failed), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"x"}})");
}

TEST(JsonRpcRequest, DecodesAnyIdAndParamsAndIgnoresUnknownMembers) {
    // Decoding does not judge the protocol version, so "1.0" passes and is kept as given. Blanks
    // around the object and the unknown member "extra" are accepted too.
    auto request = decode_request(
        R"(  {"jsonrpc":"1.0","method":"tools/call","params":{"name":"veltrin","z":[1,{"b":1,"a":2}]},)"
        R"("id":"req-1","extra":{"deep":[true]}}  )");
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->jsonrpc, "1.0");
    EXPECT_EQ(request->method, "tools/call");
    ASSERT_TRUE(request->params);
    EXPECT_EQ(json_text::compact(*request->params), R"({"name":"veltrin","z":[1,{"a":2,"b":1}]})");
    EXPECT_EQ(request->id, json("req-1"));

    // An explicit null means the same as an absent member, for the id and for params. Falsy values
    // are not absent: id 0 stays an id and an empty array still counts as params. The last case
    // ends in a carriage return, which JSON treats as white space, so a line with a CRLF ending
    // decodes.
    struct Case {
        std::string text;
        std::optional<json> id;
        bool has_params;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"m"})", std::nullopt, false},
        {R"({"jsonrpc":"2.0","method":"m","id":null,"params":null})", std::nullopt, false},
        {R"({"jsonrpc":"2.0","method":"m","id":0,"params":[]})", json(0), true},
        {R"({"jsonrpc":"2.0","method":"m","id":{"x":1}})", json{{"x", 1}}, false},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":-7}\r", json(-7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_request(c.text);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(decoded->id, c.id);
        EXPECT_EQ(decoded->params.has_value(), c.has_params);
    }
}

TEST(JsonRpcRequest, DecodingErrorsNameTheProblemAndItsPosition) {
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    // Columns count from 1 and point at the last character read. A missing field is noticed at the
    // closing brace, column 24 of a 24-character text, and a duplicate at the closing quote of the
    // repeated key, before its value is read. init is 46 characters long, so a stray "x" is at
    // column 47, and a second object after a blank at 48.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
        {R"({"method":"x"})", "missing field `jsonrpc` at line 1 column 14"},
        {"{\n  \"jsonrpc\": \"2.0\"\n}", "missing field `method` at line 3 column 1"},
        {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})",
         "duplicate field `method` at line 1 column 45"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"a"})", "duplicate field `id` at line 1 column 28"},
        {init + " " + init, "trailing characters at line 1 column 48"},
        {init + "x", "trailing characters at line 1 column 47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_request(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().display(), c.error);
    }
}

TEST(JsonRpcRequest, WrongMemberTypesAreDecodingErrors) {
    // Covers wrong member types, top-level values that are not objects, a truncated object and a
    // byte that is not UTF-8. Only the refusal is checked here, not the wording.
    for (const char* text :
         {R"({"jsonrpc":2,"method":"m"})", R"({"jsonrpc":"2.0","method":null})",
          R"({"jsonrpc":"2.0","method":["m"]})", R"([])", R"("x")", R"(null)", "{", "\xff"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_request(text));
    }
}

}  // namespace
}  // namespace veltrin
