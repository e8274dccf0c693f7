/*
 * Pins the values and the exact error texts of a JSON reader with two entry points. parse accepts
 * any JSON value; decode reads against a Schema, keeps declared fields and skips unknown ones.
 * Both hand back a value or a JsonError, which error_of flattens into one string so that a table
 * can mix successes and failures. The first problem met in reading order is the one reported, so
 * line and column are checked along with the wording.
 */
#include "util/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin::strict_json {
namespace {

using nlohmann::ordered_json;

std::string error_of(const Parsed<ordered_json>& parsed) {
    // The prefix keeps a successful result from being mistaken for an error text. Dumping an
    // ordered value also makes the order of members part of the comparison.
    if (parsed) return "ok: " + parsed->dump();
    return parsed.error().display();
}

// Shapes like the ones the program reads.
const Schema& config_like() {
    // Built once on first use and kept for the whole run, so the returned reference stays valid.
    // The order of fields matters twice: it is the order of elements in the array form and of
    // members in the result. An Optional field may be missing or null and is then left out; a
    // Defaulted one may be missing, but null is a type error, as the stream row below shows.
    static const auto schema =
        Schema::structure("ConfigFile", {
                                            {"api_url", Schema::string(), Presence::Required},
                                            {"api_key", Schema::string(), Presence::Required},
                                            {"analysis_model_id", Schema::string(), Presence::Optional},
                                            {"timeout", Schema::u64(), Presence::Defaulted},
                                            {"stream", Schema::boolean(), Presence::Defaulted},
                                            {"retry_count", Schema::u32(), Presence::Defaulted},
                                            {"max_buffer_size", Schema::u64(), Presence::Optional},
                                        });
    return *schema;
}

const Schema& request_like() {
    // The any schema accepts whatever JSON value comes, nested ones included. Because params and
    // id are Optional, a null there still counts as absent and does not reach the result.
    static const auto schema =
        Schema::structure("JsonRpcRequest", {
                                                {"jsonrpc", Schema::string(), Presence::Required},
                                                {"method", Schema::string(), Presence::Required},
                                                {"params", Schema::any(), Presence::Optional},
                                                {"id", Schema::any(), Presence::Optional},
                                            });
    return *schema;
}

TEST(StrictJsonParse, SyntaxErrorsCarryTheReaderPosition) {
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {R"({"a":1}{})", "trailing characters at line 1 column 8"},
        {"x", "expected value at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {R"("\u12x4")", "invalid escape at line 1 column 6"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e999", "number out of range at line 1 column 5"},
        {"[1, -1e400]", "number out of range at line 1 column 10"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"([1,])", "trailing comma at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"{\n  \"a\": [1,\n    2,,\n", "expected value at line 3 column 7"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes, so a failing row stays readable.
        EXPECT_EQ(error_of(parse(c.input)), c.expected) << ::testing::PrintToString(c.input);
    }
}

// Strings are scanned many bytes at a time: whatever ends a plain run must be found at every offset,
// in a string that is read and in one that is skipped.
TEST(StrictJsonParse, StringStopsAreFoundAtEveryOffset) {
    // The member name is not in the request schema, so its value takes the skipping path. The
    // prefix ends with the opening quote of that value.
    const std::string skipped_prefix = R"({"jsonrpc":"2","method":"m","other":")";
    // Forty lengths put the stop at every position of a block of up to 32 bytes, and beyond it.
    for (std::size_t k = 0; k < 40; ++k) {
        const std::string run(k, 'a');
        // The opening quote takes column 1 and the run takes k more, so the stop stands at k + 2;
        // with k = 3 that is column 5.
        const std::string column = std::to_string(k + 2);
        EXPECT_EQ(error_of(parse('"' + run + '"')), "ok: \"" + run + '"');
        EXPECT_EQ(error_of(parse('"' + run + "\\n\"")), "ok: \"" + run + "\\n\"");
        EXPECT_EQ(error_of(parse('"' + run)),
                  "EOF while parsing a string at line 1 column " + std::to_string(k + 1));
        EXPECT_EQ(
            error_of(parse('"' + run + "\x01\"")),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
        // One column further than for a control character, since the bad byte is noticed when the
        // closing quote has been read.
        EXPECT_EQ(error_of(parse('"' + run + "\xFF\"")),
                  "invalid unicode code point at line 1 column " + std::to_string(k + 3));
        // In a skipped string the control character itself is not counted, so the column is the
        // prefix plus the run, one less than the place of the byte.
        EXPECT_EQ(error_of(decode(skipped_prefix + run + "\x01\"}", request_like())),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                      std::to_string(skipped_prefix.size() + k));
        // A skipped string never becomes a value, so its bytes are not checked for UTF-8 and the
        // record is accepted.
        EXPECT_EQ(error_of(decode(skipped_prefix + run + "\xFF\"}", request_like())),
                  R"(ok: {"jsonrpc":"2","method":"m"})");
    }
}

// The limit counts open brackets: 127 levels pass, and the error comes at the 128th bracket,
// before anything inside it is read.
TEST(StrictJsonParse, NestingDeeperThan127IsRefused) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok).has_value());
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of(parse(deep)), "recursion limit exceeded at line 1 column 128");
    // Far deeper input fails the same way without exhausting the stack.
    EXPECT_EQ(error_of(parse(std::string(1'000'000, '['))), "recursion limit exceeded at line 1 column 128");
}

TEST(StrictJsonParse, BuildsOrderedValues) {
    auto parsed =
        parse(R"( {"z":1,"a":[true,null,-2,1.5,"\u00e9\ud83d\ude00"],"z":3,"big":18446744073709551615} )");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->dump(), R"({"z":3,"a":[true,null,-2,1.5,"é😀"],"big":18446744073709551615})");
    // The largest 64-bit value must stay an unsigned integer; as a double it would lose its last
    // digits.
    EXPECT_TRUE((*parsed)["big"].is_number_unsigned());
    EXPECT_TRUE((*parsed)["a"][2].is_number_integer());
}

// A scalar of the wrong type is reported at its last byte, an array or object just before its
// opening bracket: {"api_url": 5} gives column 13, but [1] in the same place gives 12. The
// unclosed object with a string timeout shows that the type error comes before the end of input is
// noticed.
TEST(StrictJsonDecode, TypeErrorsUseTheTypedWording) {
    // "Invalid type" means the wrong kind of value, "invalid value" an integer outside the range,
    // such as 4294967296 for u32, one past its maximum. Any number with a fraction or exponent
    // counts as floating point, so 1e3 is refused as 1000.0. The same goes for -0 and for
    // 18446744073709551616, one more than u64 can hold.
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {R"({"api_url": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
        {R"({"timeout": "abc"})", "invalid type: string \"abc\", expected u64 at line 1 column 17"},
        {"{\n \"timeout\": \"abc\"", "invalid type: string \"abc\", expected u64 at line 2 column 17"},
        {R"({"stream": null})", "invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"stream": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
        {R"({"api_url": true})", "invalid type: boolean `true`, expected a string at line 1 column 16"},
        {R"({"api_url": [1]})", "invalid type: sequence, expected a string at line 1 column 12"},
        {R"({"api_url": {}})", "invalid type: map, expected a string at line 1 column 12"},
        {R"({"api_url": null})", "invalid type: null, expected a string at line 1 column 16"},
        {R"({"retry_count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {R"({"retry_count": 4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        {R"({"timeout": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {R"({"timeout": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
        {R"({"timeout": 1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 15"},
        {R"({"timeout": 1e20})", "invalid type: floating point `1e20`, expected u64 at line 1 column 16"},
        {R"({"timeout": 15e-8})", "invalid type: floating point `1.5e-7`, expected u64 at line 1 column 17"},
        {R"({"timeout": 0.001})", "invalid type: floating point `0.001`, expected u64 at line 1 column 17"},
        {R"({"timeout": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
        {R"({"timeout": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32"},
        {R"({"timeout": "a\"b\n\u0001中"})",
         "invalid type: string \"a\\\"b\\n\\u{1}中\", expected u64 at line 1 column 29"},
        {R"("x")", "invalid type: string \"x\", expected struct ConfigFile at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct ConfigFile at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"api_url":"u")", "EOF while parsing an object at line 1 column 14"},
        {R"({"timeout": nul})", "expected ident at line 1 column 16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode(c.input, config_like())), c.expected) << c.input;
    }
}

// A missing field can be known only at the closing brace, so that is its position; blanks after it
// are not counted. A duplicate is known once its key has been read: the second api_url ends at
// column 24, before its value is looked at.
TEST(StrictJsonDecode, MissingAndDuplicateFieldsAreReportedWhereAStreamingDecoderStops) {
    // In the array form the length in the error is the index of the first field that could not be
    // filled, not the number of elements given. After ["u","k",null] the three defaulted fields at
    // indexes 3 to 5 are passed over, and the optional one at index 6 has no element, hence length
    // 6. An eighth element is met where the closing bracket should be, so it counts as trailing
    // characters.
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"{\n  \"api_url\": \"u\",\n  \"timeout\": 5\n}", "missing field `api_key` at line 4 column 1"},
        {R"({"api_key":"k"}  )", "missing field `api_url` at line 1 column 15"},
        {R"({"api_url":"u","api_key":"k","timeout":1,"timeout":2})",
         "duplicate field `timeout` at line 1 column 50"},
        // The first problem in reading order wins: the duplicate comes before the missing field.
        {R"({"api_url":"u","api_url":"v"})", "duplicate field `api_url` at line 1 column 24"},
        // A type error before a syntax error further on is what gets reported.
        {R"({"api_url":1,)", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"(["u"])", "invalid length 1, expected struct ConfigFile with 7 elements at line 1 column 5"},
        // In the array form an optional field still needs its element; defaulted ones may be left out.
        {R"(["u","k"])", "invalid length 2, expected struct ConfigFile with 7 elements at line 1 column 9"},
        {R"(["u","k",null])",
         "invalid length 6, expected struct ConfigFile with 7 elements at line 1 column 14"},
        {R"(["u","k",null,7,true,1,null])",
         R"(ok: {"api_url":"u","api_key":"k","timeout":7,"stream":true,"retry_count":1})"},
        {R"(["u","k",null,7,true,1,null,"extra"])", "trailing characters at line 1 column 29"},
        {R"({"api_url":"u","api_key":"k"} x)", "trailing characters at line 1 column 31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode(c.input, config_like())), c.expected) << c.input;
    }
}

TEST(StrictJsonDecode, RequestLikeRecords) {
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})",
         "duplicate field `method` at line 1 column 45"},
        // White space after the duplicate key is read before the error gets its position.
        {R"({"jsonrpc":"2.0","id":1, "id" :2})", "duplicate field `id` at line 1 column 30"},
        {"{\n  \"jsonrpc\": \"2.0\"\n}", "missing field `method` at line 3 column 1"},
        {R"({"method":"m"})", "missing field `jsonrpc` at line 1 column 14"},
        {R"({"jsonrpc":"2.0","method":"a"} {})", "trailing characters at line 1 column 32"},
        // Unknown members are skipped with syntax checks only, duplicates included.
        {R"({"jsonrpc":"2.0","method":"m","x":1e999,"x":"\uDC00","y":[[[{}]]]})",
         R"(ok: {"jsonrpc":"2.0","method":"m"})"},
        {R"({"jsonrpc":"2.0","method":"m","x":[1,]})", "expected value at line 1 column 38"},
        {R"({"jsonrpc":"2.0","method":"m","x":{"a" 1}})", "expected `:` at line 1 column 40"},
        {R"({"jsonrpc":"2.0","method":"m","x":"a)", "EOF while parsing a string at line 1 column 36"},
        {R"({"jsonrpc":"2.0","method":"m","params":{"b":1,"a":[true,null]},"id":"7"})",
         R"(ok: {"jsonrpc":"2.0","method":"m","params":{"b":1,"a":[true,null]},"id":"7"})"},
        {R"({"id":null,"method":"m","jsonrpc":"x","params":null})", R"(ok: {"jsonrpc":"x","method":"m"})"},
        {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode(c.input, request_like())), c.expected) << c.input;
    }
}

// 4294967295 and 18446744073709551615 are the largest u32 and u64 and must still be accepted. The
// unknown zzz, the null analysis_model_id and the absent max_buffer_size all leave no trace, while
// stream stays because false is a present value.
TEST(StrictJsonDecode, KeepsOnlyPresentFieldsInDeclaredOrder) {
    auto decoded = decode(R"({"retry_count":4294967295,"zzz":[1],"api_key":"k","api_url":"u","stream":false,
                             "analysis_model_id":null,"timeout":18446744073709551615})",
                          config_like());
    // Stops the test on an error, since the value is dereferenced right after.
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(
        decoded->dump(),
        R"({"api_url":"u","api_key":"k","timeout":18446744073709551615,"stream":false,"retry_count":4294967295})");
}

// Elements may mix both forms of the struct within one sequence. A struct error inside an element
// is placed as at the top level: [[]] fails at the inner closing bracket, column 3. An object in
// place of the whole sequence gives column 0, because nothing has been consumed yet.
TEST(StrictJsonDecode, SequencesOfStructsAcceptObjectsAndArrays) {
    const auto schema = Schema::sequence(
        Schema::structure("SubQuery", {{"subquestion", Schema::string(), Presence::Required}}));
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {R"([["q1"], {"subquestion":"q2","reason":"r"}])",
         R"(ok: [{"subquestion":"q1"},{"subquestion":"q2"}])"},
        {"[]", "ok: []"},
        {"[[]]", "invalid length 0, expected struct SubQuery with 1 element at line 1 column 3"},
        {R"([["a","b"]])", "trailing characters at line 1 column 7"},
        {R"(["a"])", "invalid type: string \"a\", expected struct SubQuery at line 1 column 4"},
        {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"subquestion":null}])", "invalid type: null, expected a string at line 1 column 20"},
        {R"([{}])", "missing field `subquestion` at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode(c.input, *schema)), c.expected) << c.input;
    }
}

// Data means that the text could be read but does not fit the schema, Syntax that the text itself
// is broken. The first problem decides, so a duplicate method followed by a missing brace is still
// Data. Nesting beyond the limit and a lone surrogate in a kept string count as Syntax.
TEST(StrictJsonDecode, ErrorsSayWhetherTheTextOrItsShapeIsWrong) {
    using Kind = JsonError::Kind;
    struct {
        std::string input;
        Kind kind;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":1})", Kind::Data},
        {R"({"jsonrpc":"2.0"})", Kind::Data},
        {R"({"jsonrpc":"2.0","method":"a","method":"b"})", Kind::Data},
        // The shape error is met first; the text breaking off after it does not change what it is.
        {R"({"jsonrpc":"2.0","method":"a","method":"b")", Kind::Data},
        {R"(["2.0"])", Kind::Data},
        {"[]", Kind::Data},
        {"17", Kind::Data},
        {R"({"jsonrpc":"2.0","method":"a","id":[1,}})", Kind::Syntax},
        {R"({"jsonrpc":"2.0","method":"a"} x)", Kind::Syntax},
        {R"({"jsonrpc":"2.0","method":"a",})", Kind::Syntax},
        {R"({"jsonrpc":"2.0","method":"\ud800"})", Kind::Syntax},
        {R"({"jsonrpc":"2.0","method")", Kind::Syntax},
        {R"({"jsonrpc":"2.0","method":"a","params":)" + std::string(200, '['), Kind::Syntax},
        {"", Kind::Syntax},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(c.input, request_like());
        // The error exists only when decoding failed, so a row that succeeds must stop the test
        // before the kind is read.
        ASSERT_FALSE(decoded) << c.input;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.input << ": " << decoded.error().display();
    }
    // Without a schema every error is one of syntax.
    for (const char* input : {"[1,]", "{\"a\" 1}", "\"\\x\""}) {
        const auto parsed = parse(input);
        ASSERT_FALSE(parsed) << input;
        EXPECT_EQ(parsed.error().kind, Kind::Syntax) << input;
    }
}

TEST(StrictJsonDecode, ArbitraryBytesNeverCrash) {
    std::string input;
    // 7919 is odd, so its multiples run through all 256 byte values before they repeat, and 4000
    // bytes contain every value several times. The largest product is about 31.7 million and fits
    // in an int.
    for (int i = 0; i < 4000; ++i) input += static_cast<char>((i * 7919) % 256);
    // Windows of 40 bytes start 13 apart and so overlap, which lets the readers begin at many
    // different bytes. Near the end substr returns fewer than 40.
    for (std::size_t n = 0; n < input.size(); n += 13) {
        (void)parse(input.substr(n, 40));
        (void)decode(input.substr(n, 40), request_like());
    }
    // Results are dropped on purpose: reaching this point is the whole check, whatever the readers
    // returned.
    SUCCEED();
}

}  // namespace
}  // namespace veltrin::strict_json
