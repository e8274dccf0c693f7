// The toolkit through real sockets: routing and groups, the framework's answers and rejections, limits,
// keep-alive, event streams and shutdown.

#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "net/cors.h"
#include "net/json_body.h"
#include "net/sse.h"
#include "net_test_util.h"

namespace veltrin {
namespace {

using testing::exchange;
using testing::parse;
using testing::RawClient;
using testing::request;
using testing::TestServer;

// The body is copied into the lambda object, not into the coroutine frame, so that object must
// stay alive until the coroutine it started has finished.
net::Handler text(const std::string& body) {
    return
        [body](net::Request&) -> asio::awaitable<net::Response> { co_return net::Response::text(200, body); };
}

// A layer that answers 401 unless the request carries "Authorization: k", and records that it ran.
net::Layer key_layer(const std::shared_ptr<std::atomic<int>>& runs) {
    // The layer and the test each hold the shared counter. It is atomic because server threads
    // increment it while the test thread reads it.
    return [runs](net::Request& req, const net::Handler& next) -> asio::awaitable<net::Response> {
        // Counting comes before the check, so refused requests count as well.
        ++*runs;
        // The comparison is between optionals, so a missing header is unequal to "k" and is
        // refused like a wrong value.
        if (req.header("authorization") != std::optional<std::string_view>("k")) {
            co_return net::Response::empty(401);
        }
        // The rest of the chain runs from here alone; a refusal above returns without starting the
        // handler, and so without reading a body.
        co_return co_await next(req);
    };
}

// A layer that tags the response with its name, to show the order in which layers wrap each other.
net::Layer tag_layer(const std::string& name) {
    return [name](net::Request& req, const net::Handler& next) -> asio::awaitable<net::Response> {
        // The inner chain finishes first and the tag is added on the way out, so an inner layer's
        // tag stands before an outer layer's. That needs add_header to append a second X-Layers
        // line and not replace the first.
        auto res = co_await next(req);
        res.add_header("X-Layers", name);
        co_return res;
    };
}

TEST(Routing, PathsParamsMethodsAndTheFrameworkAnswers) {
    net::Router router;
    // The parameter route is registered before "/static/fixed", so the case that expects "fixed"
    // shows that an exact path wins regardless of registration order.
    router.get("/", text("root"))
        .get("/static/:file",
             [](net::Request& req) -> asio::awaitable<net::Response> {
                 co_return net::Response::text(200, "file=" + std::string(req.param("file")));
             })
        .get("/static/fixed", text("fixed"))
        .post("/echo",
              [](net::Request& req) -> asio::awaitable<net::Response> {
                  // The body is not read before the handler runs, so it has to be awaited before
                  // body() is used.
                  co_await req.read_body();
                  co_return net::Response::text(200, req.body());
              })
        .get("/q",
             [](net::Request& req) -> asio::awaitable<net::Response> {
                 // query_param() decodes and takes the first match, while query() returns the raw
                 // text. For "a=1&session=x%2By+z&session=2" the first part is "x+y z" and the
                 // second is the string as sent.
                 co_return net::Response::text(
                     200, req.query_param("session").value_or("none") + "|" + std::string(req.query()));
             })
        .get("/cookie",
             [](net::Request& req) -> asio::awaitable<net::Response> {
                 auto r = net::Response::text(200, std::string(req.cookie("config_auth").value_or("none")));
                 r.set_cookie({.name = "config_auth",
                               .value = "t",
                               .path = "/",
                               .max_age = std::chrono::seconds(60),
                               .http_only = true});
                 co_return r;
             })
        .get("/go",
             [](net::Request&) -> asio::awaitable<net::Response> {
                 co_return net::Response::redirect("/login");
             })
        .get("/peer", [](net::Request& req) -> asio::awaitable<net::Response> {
            co_return net::Response::text(200, req.peer().address);
        });
    // The router is moved into the server, so all routes and layers have to be in place before
    // this point.
    TestServer server(std::move(router));

    struct Case {
        std::string bytes;
        unsigned status;
        std::string body;
    } cases[] = {
        {request("GET", "/"), 200, "root"},
        {request("GET", "/static/a%20b.css"), 200, "file=a b.css"},
        {request("GET", "/static/fixed"), 200, "fixed"},  // an exact path wins over a parameter
        {request("GET", "/static/"), 404, ""},            // a parameter needs a non-empty segment
        {request("GET", "/static/a/b"), 404, ""},         // one segment only
        {request("GET", "/nothing"), 404, ""},
        {request("GET", "/echo/"), 404, ""},  // exact: no trailing-slash tolerance
        {request("POST", "/echo", "", "hello"), 200, "hello"},
        {request("GET", "/q?a=1&session=x%2By+z&session=2"), 200, "x+y z|a=1&session=x%2By+z&session=2"},
        {request("GET", "/q"), 200, "none|"},
        {request("GET", "/cookie", "Cookie: a=1; config_auth=tok\r\n"), 200, "tok"},
        {request("GET", "/peer"), 200, "127.0.0.1"},
        {request("DELETE", "/"), 405, ""},
        {request("PURGE", "/echo"), 405, ""},
    };
    // Each case uses a fresh connection, so none depends on the one before. A known path asked
    // with a method it lacks gives 405, even for an unusual method such as PURGE, while an unknown
    // path gives 404; both have an empty body.
    for (const auto& c : cases) {
        const auto res = exchange(server.port(), c.bytes);
        EXPECT_EQ(res.status, c.status) << c.bytes;
        EXPECT_EQ(res.body, c.body) << c.bytes;
    }

    const auto not_allowed = exchange(server.port(), request("POST", "/"));
    // parse() lower-cases the whole head, so header values are expected in lower case here and in
    // the checks below. HEAD is listed although only GET was registered, because a GET route
    // answers it too.
    EXPECT_EQ(not_allowed.header("allow"), "get,head");
    EXPECT_EQ(not_allowed.header("content-type"), std::nullopt);

    const auto cookie = exchange(server.port(), request("GET", "/cookie"));
    EXPECT_EQ(cookie.header("set-cookie"), "config_auth=t; httponly; path=/; max-age=60");

    const auto redirect = exchange(server.port(), request("GET", "/go"));
    // A 303 tells the client to fetch the new location with GET, whatever method it used before.
    EXPECT_EQ(redirect.status, 303U);
    EXPECT_EQ(redirect.header("location"), "/login");

    // HEAD is answered by the GET handler with the length but without the body.
    RawClient head(server.port());
    // The two requests are sent together and the raw bytes are inspected. read_response() would
    // not do here: it trusts Content-Length, so after the HEAD answer it would take four bytes of
    // the next response as a body.
    head.send(request("HEAD", "/") + request("GET", "/"));
    EXPECT_TRUE(head.read_until("root"));
    const std::string both = head.received();
    // Equal first and last positions mean that "root" occurs once in the bytes received so far.
    EXPECT_EQ(both.find("root"), both.rfind("root"));
    EXPECT_NE(RawClient::lower(both).find("content-length: 4\r\n"), std::string::npos);
}

// A listener on "::" takes IPv4 clients too; the kernel names them ::ffff:a.b.c.d, and every rule that
// compares client addresses must see them as the IPv4 address they are.
TEST(Routing, ADualStackListenerNamesAnIpv4PeerByItsIpv4Address) {
    net::Router router;
    router.get("/peer", [](net::Request& req) -> asio::awaitable<net::Response> {
        co_return net::Response::text(200, req.peer().address);
    });
    TestServer server(std::move(router), {}, 2, "::");
    for (const auto& [connect_to, seen] :
         std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}) {
        RawClient client(server.port(), std::chrono::seconds(5), connect_to);
        client.send(request("GET", "/peer"));
        const auto res = parse(client.read_response());
        EXPECT_EQ(res.status, 200U) << connect_to;
        EXPECT_EQ(res.body, seen) << connect_to;
    }
}

TEST(Routing, GroupLayersWrapTheirRoutesTheir405AndTheLastGroupsNotFound) {
    auto key_runs = std::make_shared<std::atomic<int>>(0);
    net::Router console;
    console.get("/", text("console"));
    net::Router health;
    health.get("/health", text("ok"));
    net::Router api;
    api.post("/api/search", text("searched"));
    // The key check is added before the merge, so it covers the API group's routes and not those
    // of the console and health groups.
    api.layer(key_layer(key_runs));
    net::Router app;
    // The merge order matters: the group merged last supplies the not-found answer for the whole
    // router. With the API group last, an unknown path passes the key check first and gives 401
    // without a key and 404 with one.
    app.merge(std::move(console)).merge(std::move(health)).merge(std::move(api));
    // Layers added after the merge wrap the merged groups as a whole, which is why even a 401 from
    // the key check carries both tags.
    app.layer(tag_layer("inner")).layer(tag_layer("outer"));
    TestServer server(std::move(app));

    struct Case {
        std::string method, target;
        bool key;
        unsigned status;
        // Whether the key layer is expected to run for this request, whatever it then decides.
        bool key_checked;
    } cases[] = {
        {"GET", "/api/search", false, 401, true},  // the key check comes before the 405
        {"GET", "/api/search", true, 405, true},
        {"POST", "/api/search", false, 401, true},
        {"POST", "/api/search", true, 200, true},
        {"POST", "/", false, 405, false},  // console group: no key check
        {"GET", "/", false, 200, false},
        {"GET", "/health", false, 200, false},
        {"GET", "/favicon.ico", false, 401, true},  // no route: the API group's not-found answer
        {"GET", "/favicon.ico", true, 404, true},
    };
    for (const auto& c : cases) {
        // The counter keeps growing through the loop, so each case looks at the difference: one
        // run if its group has the key check, none otherwise.
        const int before = key_runs->load();
        const auto res =
            exchange(server.port(), request(c.method, c.target, c.key ? "Authorization: k\r\n" : ""));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " key=" << c.key;
        EXPECT_EQ(key_runs->load() - before, c.key_checked ? 1 : 0) << c.method << " " << c.target;
        // Layers added later wrap the earlier ones: the outer one sees the response last.
        EXPECT_NE(res.head.find("x-layers: inner\r\nx-layers: outer\r\n"), std::string::npos) << res.head;
    }
}

// A per-route layer knows the pattern it was made for: never the requested path, and "" for the not-found
// answer; a route's 405 answer passes through its own route's layer.
TEST(Routing, PerRouteLayersAreMadeOncePerPatternAndSeeTheirOwnRoutesOnly) {
    net::Router router;
    router.get("/health", text("ok"))
        .get("/static/:file", text("file"))
        .post("/api/search", text("searched"));
    std::vector<std::string> made;
    // The factory runs during this call, not on the first request, so the list can be checked
    // before a server exists. Capturing it by reference works because the list outlives the
    // router's set-up.
    router.layer_per_route([&made](std::string_view pattern) -> net::Layer {
        made.emplace_back(pattern);
        // The not-found pattern is empty, so it gets a visible tag that the header check can look
        // for.
        return tag_layer(pattern.empty() ? std::string("(none)") : std::string(pattern));
    });
    // One call per route in the order of registration, followed by the empty pattern for the
    // not-found answer.
    EXPECT_EQ(made, (std::vector<std::string>{"/health", "/static/:file", "/api/search", ""}));
    TestServer server(std::move(router));

    const struct {
        std::string method, target;
        unsigned status;
        std::string tag;
    } cases[] = {
        {"GET", "/health", 200, "/health"},
        {"GET", "/static/app.css?v=2", 200, "/static/:file"},
        {"GET", "/static/other.js", 200, "/static/:file"},
        {"GET", "/api/search", 405, "/api/search"},
        {"POST", "/api/search", 200, "/api/search"},
        {"GET", "/no/such/path", 404, "(none)"},
    };
    for (const auto& c : cases) {
        const auto res = exchange(server.port(), request(c.method, c.target));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        // The tag is the pattern, not the requested path: app.css and other.js both give
        // "/static/:file", and the query string plays no part in the match. The trailing line
        // break in the search text keeps a longer tag from matching.
        EXPECT_NE(res.head.find("x-layers: " + c.tag + "\r\n"), std::string::npos) << c.target << "\n"
                                                                                   << res.head;
    }
}

TEST(Routing, MergingTheSameMethodAndPathTwiceIsAnError) {
    net::Router a;
    a.get("/x", text("a"));
    net::Router b;
    b.get("/x", text("b"));
    // A clash is reported while the routes are being set up, so neither handler silently replaces
    // the other. The same holds below for a route added twice to one router.
    EXPECT_THROW(a.merge(std::move(b)), std::logic_error);
    net::Router c;
    c.get("/y", text("c"));
    EXPECT_THROW(c.get("/y", text("again")), std::logic_error);
}

TEST(Cors, PreflightIsAnsweredByTheLayerAndOtherAnswersGetTheHeaders) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    net::Router router;
    router.get("/x", text("x"));
    router.layer(key_layer(runs));
    // Added after the key check, the CORS layer is the outer one. A browser sends its preflight
    // without credentials, so the preflight has to be answered before the key check can refuse it.
    router.layer(net::cors_layer(
        {.origins = {"http://localhost"}, .headers = {"content-type", "authorization", "x-request-id"}}));
    TestServer server(std::move(router));

    const auto preflight = exchange(server.port(), request("OPTIONS", "/x", "Origin: http://localhost\r\n"));
    EXPECT_EQ(preflight.status, 200U);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "get,post,options");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,authorization,x-request-id");
    EXPECT_EQ(preflight.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    // The preflight never got as far as the key layer.
    EXPECT_EQ(runs->load(), 0);

    const auto allowed =
        exchange(server.port(), request("GET", "/x", "Origin: http://localhost\r\nAuthorization: k\r\n"));
    EXPECT_EQ(allowed.status, 200U);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost");
    const auto other = exchange(server.port(), request("GET", "/x", "Origin: http://localhost:8080\r\n"));
    EXPECT_EQ(other.status, 401U);  // still served, without the origin header
    EXPECT_EQ(other.header("access-control-allow-origin"), std::nullopt);
    // Vary is sent even when the origin is not allowed, so that a shared cache does not serve this
    // answer to an origin that is.
    EXPECT_TRUE(other.header("vary").has_value());
}

TEST(JsonBody, RejectionsCarryTheirStatusAndText) {
    auto schema = strict_json::Schema::structure("SearchRequest", {{"query", strict_json::Schema::string()}});
    net::Router router;
    router.post("/s", [schema](net::Request& req) -> asio::awaitable<net::Response> {
        auto body = co_await net::json_body(req, *schema);
        // On failure json_body() yields a finished response that already has its status and text,
        // and the handler passes it on as it is.
        if (!body) co_return std::move(body.error());
        co_return net::Response::text(200, (*body)["query"].get<std::string>());
    });
    // The bodies in the table below fit into 64 bytes; the 80-byte one at the end does not.
    router.limit_body(64);
    TestServer server(std::move(router));
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        std::string headers, body;
        unsigned status;
        std::string text;
    } cases[] = {
        {json, R"({"query":"q"})", 200, "q"},
        {"Content-Type: Application/JSON; charset=utf-8\r\n", R"({"query":"q"})", 200, "q"},
        {"Content-Type: application/vnd.api+json\r\n", R"({"query":"q"})", 200, "q"},
        {"", R"({"query":"q"})", 415, "Expected request with `Content-Type: application/json`"},
        {"Content-Type: text/plain\r\n", R"({"query":"q"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {json, "x", 400, "Failed to parse the request body as JSON: expected value at line 1 column 1"},
        {json, "", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {json, R"({"query":"q"} x)", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 15"},
        {json, "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `query` at line 1 column "
         "2"},
        {json, R"({"query":5})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a "
         "string at line 1 column 10"},
    };
    // A wrong content type gives 415, text that is not valid JSON 400, and valid JSON of the wrong
    // shape 422. Columns count from 1: in {"query":5} the 5 is the tenth character, and in
    // {"query":"q"} x the stray x is the fifteenth.
    for (const auto& c : cases) {
        const auto res = exchange(server.port(), request("POST", "/s", c.headers, c.body));
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.text) << c.body;
        if (c.status != 200) EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }

    // A chunked body that turns out longer than the limit reaches the handler unreadable.
    const std::string big(80, 'x');
    RawClient chunked(server.port());
    // Chunk sizes are hexadecimal, so "50" announces the 80 bytes of the body. No total length is
    // declared, so the excess over 64 shows only while the body is being read.
    chunked.send("POST /s HTTP/1.1\r\nHost: t\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n50\r\n" + big +
                 "\r\n0\r\n\r\n");
    const auto res = parse(chunked.read_response());
    EXPECT_EQ(res.status, 413U);
    // The text comes from json_body() and so has a prefix that the answer to an oversized
    // Content-Length, checked in the next test, does not have.
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Limits, DeclaredBodyOverTheLimitIsRefusedBeforeAnyLayer) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    net::Router router;
    router.post("/p", [](net::Request& req) -> asio::awaitable<net::Response> {
        co_await req.read_body();
        co_return net::Response::text(200, std::to_string(req.body().size()));
    });
    router.layer(key_layer(runs)).limit_body(100);
    TestServer server(std::move(router));

    // The limit is inclusive: exactly 100 bytes pass, while the 101 declared below are refused.
    const auto at_limit =
        exchange(server.port(), request("POST", "/p", "Authorization: k\r\n", std::string(100, 'a')));
    EXPECT_EQ(at_limit.status, 200U);
    EXPECT_EQ(at_limit.body, "100");
    EXPECT_EQ(runs->load(), 1);

    // Both kinds of client are tried: one that would send its body straight away and one that
    // waits for a go-ahead.
    for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
        RawClient c(server.port());
        // Only the header: the answer must come without the body being sent.
        c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n" + expect + "\r\n");
        const auto res = parse(c.read_response());
        EXPECT_EQ(res.status, 413U) << expect;
        EXPECT_EQ(res.body, "length limit exceeded");
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        // The refused body may still be on its way, and on an open connection its bytes would be
        // taken for the next request.
        EXPECT_TRUE(c.read_to_end()) << "the connection closes after a 413";
    }
    // The single run belongs to the request at the limit; a higher count would mean that a refused
    // request got past the size check.
    EXPECT_EQ(runs->load(), 1) << "no layer ran for the refused requests";
}

// A request refused on its headers never has its body read: a client without credentials can declare a
// large body and is answered without sending (or the server holding) a byte of it.
TEST(Limits, ABodyIsReadOnlyWhenTheHandlerAsksForIt) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto reads = std::make_shared<std::atomic<int>>(0);
    net::Router router;
    router.post("/p", [reads](net::Request& req) -> asio::awaitable<net::Response> {
        co_await req.read_body();
        // Incremented after the body has been read, so it counts completed reads and not calls of
        // the handler.
        ++*reads;
        co_return net::Response::text(200, std::to_string(req.body().size()));
    });
    router.post("/ignore", text("ignored"));
    // 10 * 1024 * 1024 is 10485760, above the 10000000 bytes declared below, so the size check
    // lets those requests through and the key layer is what refuses them.
    router.layer(key_layer(runs)).limit_body(10 * 1024 * 1024);
    TestServer server(std::move(router));

    for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
        RawClient c(server.port());
        c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n" + expect + "\r\n");
        // read_response() returns an interim 1xx answer as a response of its own, so a "100
        // Continue" sent ahead of the 401 would turn up in this string.
        const std::string answer = c.read_response();
        EXPECT_EQ(parse(answer).status, 401U) << expect;
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << "no go-ahead for a refused body";
        EXPECT_TRUE(c.read_to_end()) << "a body left unread closes the connection";
    }
    EXPECT_EQ(reads->load(), 0);

    // A short body the handler did not need is dropped and the connection serves the next request.
    RawClient kept(server.port());
    // The handler never asks for these 11 bytes. They still have to be taken off the connection,
    // or the next request would be parsed starting with them.
    kept.send(request("POST", "/ignore", "Authorization: k\r\n", "unused body"));
    EXPECT_EQ(parse(kept.read_response()).body, "ignored");
    // This request carries a different body on the same connection; the answer "5" shows that
    // nothing of the earlier body leaked into it.
    kept.send(request("POST", "/p", "Authorization: k\r\n", "12345"));
    EXPECT_EQ(parse(kept.read_response()).body, "5");
}

TEST(Limits, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
    net::Router router;
    router.post("/p", [](net::Request& req) -> asio::awaitable<net::Response> {
        co_await req.read_body();
        co_return net::Response::text(200, req.body());
    });
    TestServer server(std::move(router));
    RawClient c(server.port());
    // The head is sent without the five body bytes, as a client does that waits for permission.
    // The go-ahead is tied to read_body(): the previous test gets none when the handler is not
    // reached.
    c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // An interim answer has no body, so read_response() stops at the blank line and leaves the
    // final response for the second call.
    EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    const auto res = parse(c.read_response());
    EXPECT_EQ(res.status, 200U);
    EXPECT_EQ(res.body, "hello");
}

TEST(Connections, KeepAliveServesSeveralRequestsAndHttp10Closes) {
    net::Router router;
    router.get("/", text("x"));
    TestServer server(std::move(router));
    {
        RawClient c(server.port());
        // All three requests go over the same socket, so an answer to the second or third proves
        // that the connection stayed open.
        for (int i = 0; i < 3; ++i) {
            c.send(request("GET", "/"));
            EXPECT_EQ(parse(c.read_response()).body, "x");
        }
        // Pipelined requests are answered in order.
        c.send(request("GET", "/") + request("GET", "/"));
        // Both answers may arrive in one read; read_response() removes one whole response and
        // keeps the remaining bytes for the next call.
        EXPECT_EQ(parse(c.read_response()).status, 200U);
        EXPECT_EQ(parse(c.read_response()).status, 200U);
        c.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(parse(c.read_response()).status, 200U);
        // HTTP/1.1 keeps a connection open by default, so the close has to be asked for, as the
        // request above does.
        EXPECT_TRUE(c.read_to_end());
    }
    RawClient old(server.port());
    // HTTP/1.0 closes by default: no Connection header is needed, and a missing Host header is
    // accepted as well.
    old.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(old.read_to_end());
    EXPECT_EQ(parse(old.received()).body, "x");
}

TEST(Connections, MalformedRequestsGetAnAnswerOrAClosedConnection) {
    net::Router router;
    router.get("/", text("x"));
    router.post("/p", text("p"));
    router.post("/read", [](net::Request& req) -> asio::awaitable<net::Response> {
        co_await req.read_body();
        co_return net::Response::text(200, req.body());
    });
    // The small header limit makes the field of 2000 characters in the table exceed it, which
    // gives 431 instead of 400.
    TestServer server(std::move(router), {.header_limit = 1024});
    struct Case {
        std::string bytes;
        unsigned status;      // 0: closed without an answer
        bool leaves = false;  // the client stops sending after these bytes
    } cases[] = {
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/9.9\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
        {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
        // The client leaves mid-body: a handler that reads the body gets no answer out.
        {"POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 0, true},
        // One that does not need the body answers without waiting for it.
        {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 200, true},
        {std::string("\x00\xff\x01garbage\r\n\r\n", 14), 400},
    };
    // The last entry gives its length, 14, because it starts with a zero byte at which a plain C
    // string would end: three raw bytes, seven letters and four line-end characters.
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.bytes);
        // This closes the sending direction alone, so the server sees the end of the input while
        // the client can still receive an answer.
        if (c.leaves) client.shutdown_send();
        // The connection is expected to end in every case, including the 200: only three of its
        // ten declared body bytes arrived, so no next request could be found on it.
        EXPECT_TRUE(client.read_to_end()) << c.bytes;
        // parse() leaves the status at 0 when there is no complete head, which is how "closed
        // without an answer" matches the table.
        const auto res = parse(client.received());
        EXPECT_EQ(res.status, c.status) << c.bytes;
    }
    // A body longer than its Content-Length: the extra bytes are read as the next request.
    RawClient longer(server.port());
    // Content-Length 2 covers "ab"; reading goes on at "GARBAGE", which is no valid request line,
    // so a 400 and the close follow the 200.
    longer.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nabGARBAGE\r\n\r\n");
    EXPECT_EQ(parse(longer.read_response()).status, 200U);
    EXPECT_EQ(parse(longer.read_response()).status, 400U);
    EXPECT_TRUE(longer.read_to_end());
    // The server still serves.
    EXPECT_EQ(exchange(server.port(), request("GET", "/")).body, "x");
}

// Request smuggling: a Transfer-Encoding that two readers could frame differently must not let bytes of
// the body be taken for a second request. Each such request gets 400 and a closed connection.
TEST(Connections, AnyTransferEncodingButAFinalSingleChunkedIs400AndNothingIsReadOn) {
    // Counts how often the request hidden in the body reaches a handler; it stays at zero for a
    // message the server refuses.
    auto smuggled = std::make_shared<std::atomic<int>>(0);
    net::Router router;
    router.post("/p", [](net::Request& req) -> asio::awaitable<net::Response> {
        co_await req.read_body();
        co_return net::Response::text(200, "body=" + req.body());
    });
    router.get("/smuggled", [smuggled](net::Request&) -> asio::awaitable<net::Response> {
        ++*smuggled;
        co_return net::Response::text(200, "smuggled");
    });
    TestServer server(std::move(router));
    // The body: a chunked "x", then a whole request that a reader seeing no body would answer next.
    const std::string body = "1\r\nx\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    // The Content-Length of 5 in some rows would cover just "1", a line end, "x" and a carriage
    // return, so the two headers would put the end of the body in different places.
    const struct {
        std::string version;
        std::string fields;
        unsigned status;
    } cases[] = {
        {"1.1", "Transfer-Encoding: identity\r\n", 400},
        {"1.1", "Transfer-Encoding: xchunked\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked, identity\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked, gzip\r\n", 400},
        {"1.1", "Transfer-Encoding: gzip, chunked\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked;ext=1\r\n", 400},
        {"1.1", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"1.1", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", 400},
        {"1.1", "Transfer-Encoding:\r\n", 400},
        {"1.0", "Transfer-Encoding: chunked\r\n", 400},
        {"1.1", "Transfer-Encoding: chunked\r\n", 200},
        {"1.1", "Transfer-Encoding: Chunked\r\n", 200},
        {"1.1", "Transfer-Encoding:  chunked \r\n", 200},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        // The head, the chunked body and the hidden request leave in one write, so the hidden
        // request is normally waiting when the server decides about the first.
        client.send("POST /p HTTP/" + c.version + "\r\nHost: t\r\n" + c.fields + "\r\n" + body);
        const auto first = parse(client.read_response());
        EXPECT_EQ(first.status, c.status) << c.version << " " << c.fields;
        if (c.status == 200) {
            // The handler sees the decoded chunk "x" without the size lines around it.
            EXPECT_EQ(first.body, "body=x") << c.fields;
            // Correctly framed, the bytes after the body are the client's next request.
            EXPECT_EQ(parse(client.read_response()).body, "smuggled") << c.fields;
            continue;
        }
        EXPECT_EQ(first.header("connection"), "close") << c.fields;
        EXPECT_TRUE(client.read_to_end()) << c.fields;
        // read_response() has already removed the 400, so anything left here would be an answer to
        // the hidden request.
        EXPECT_EQ(client.received(), "") << c.version << " " << c.fields;
    }
    EXPECT_EQ(smuggled->load(), 3);  // only the three correctly framed ones
}

TEST(Connections, SlowAndIdleClientsAreDroppedAtTheirDeadlines) {
    net::Router router;
    router.get("/", text("x"));
    // The three deadlines cover the wait for a request, for the rest of a head and for the rest of
    // a body. At 100 ms they are far below the client's own read limit of 5 seconds, so a true
    // read_to_end() means that the server closed the connection and not that the client gave up.
    TestServer server(std::move(router), {.idle_timeout = std::chrono::milliseconds(100),
                                          .header_timeout = std::chrono::milliseconds(100),
                                          .body_timeout = std::chrono::milliseconds(100)});
    {
        RawClient idle(server.port());
        EXPECT_TRUE(idle.read_to_end());  // never sends anything
    }
    {
        RawClient trickle(server.port());
        trickle.send("GET / HT");  // and never the rest
        EXPECT_TRUE(trickle.read_to_end());
    }
    {
        RawClient slow_body(server.port());
        // Two of ten declared bytes arrive, and "/" has no POST route. What is checked is that the
        // connection ends, not which answer comes first.
        slow_body.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
        EXPECT_TRUE(slow_body.read_to_end());
    }
    {
        RawClient kept(server.port());
        kept.send(request("GET", "/"));
        EXPECT_EQ(parse(kept.read_response()).body, "x");
        // The idle deadline also applies between requests, so a keep-alive connection is closed
        // when no further request follows.
        EXPECT_TRUE(kept.read_to_end());  // idle after a request
    }
}

TEST(Handlers, AThrowingHandlerGets500AndTheConnectionGoesOn) {
    net::Router router;
    router.get("/boom", [](net::Request&) -> asio::awaitable<net::Response> {
        throw std::runtime_error("bug");
        // Never reached, but its co_return is what makes the lambda a coroutine: the exception is
        // then thrown when the handler's result is awaited, not when the handler is called.
        co_return net::Response::empty(200);
    });
    router.get("/", text("x"));
    TestServer server(std::move(router));
    RawClient c(server.port());
    c.send(request("GET", "/boom"));
    EXPECT_EQ(parse(c.read_response()).status, 500U);
    // Sent on the same connection: an exception costs the client that one answer and leaves the
    // framing intact, so the next request is served as usual.
    c.send(request("GET", "/"));
    EXPECT_EQ(parse(c.read_response()).body, "x");
}

}  // namespace
}  // namespace veltrin
