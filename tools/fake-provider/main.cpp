// fake-provider: a stand-in chat-completions service for demos and benchmarks.
//
//   fake-provider [--port N] [--delay-ms D] [--stream | --no-stream] [--chunk-bytes B]
//                 [--sub-queries K] [--answer TEXT] [--threads T] [--close]
//                 [--citations citations|search_results|annotations] [--events]
//
// Answers every POST: a split request (the planner's) with a JSON array of sub-questions (K of them, or as
// many as the request asks for), any other request with a short answer. The answer follows the request's
// "stream" flag unless --stream/--no-stream forces a form. The bound port is printed on the first line of
// standard output; the process runs until it receives SIGINT or SIGTERM. With --close, every answer says
// "Connection: close" and its connection is closed, as by providers that answer once per connection.
// With --citations, every search answer names two sources (https://example.com/source-1 and -2, titled
// "来源 1" and "来源 2" where the shape has titles) in that shape: a top-level "citations" array, a
// "search_results" array, or url_citation "annotations" on the message (streamed: on the last delta).
// With --events, every connection opened and closed, request received and reply cut short by its client
// is printed after the port line as one JSON line {"connection":N,"event":"open"|"request"|"cut"|"close",
// "t_us":microseconds since the Unix epoch}, for tests that watch what a client does to its connections.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_provider.h"
#include "support/process.h"

using veltrin::testing::FakeProvider;
using veltrin::testing::RecordedRequest;
using veltrin::testing::Reply;

namespace {

struct Options {
    unsigned port = 0;
    long delay_ms = 0;
    int force_stream = -1;  // -1: follow the request
    std::size_t chunk_bytes = 0;
    long sub_queries = -1;  // -1: as many as asked
    std::string answer = "这是一个模拟的搜索答案。This is a simulated answer.";
    unsigned threads = 2;
    bool close = false;
    std::string citations;  // "", "citations", "search_results" or "annotations"
    bool events = false;
};

[[noreturn]] void usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--delay-ms D] [--stream|--no-stream] [--chunk-bytes B] "
                 "[--sub-queries K] [--answer TEXT] [--threads T] [--close] [--citations SHAPE] [--events]\n",
                 self);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (a == "--port") {
            o.port = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--delay-ms") {
            o.delay_ms = std::stol(value());
        } else if (a == "--stream") {
            o.force_stream = 1;
        } else if (a == "--no-stream") {
            o.force_stream = 0;
        } else if (a == "--chunk-bytes") {
            o.chunk_bytes = std::stoul(value());
        } else if (a == "--sub-queries") {
            o.sub_queries = std::stol(value());
        } else if (a == "--answer") {
            o.answer = value();
        } else if (a == "--threads") {
            o.threads = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--close") {
            o.close = true;
        } else if (a == "--citations") {
            o.citations = value();
            if (o.citations != "citations" && o.citations != "search_results" && o.citations != "annotations")
                usage(argv[0]);
        } else if (a == "--events") {
            o.events = true;
        } else {
            usage(argv[0]);
        }
    }
    return o;
}

// The count the planner asked for: "将查询拆分成 {n} 个子问题…".
long requested_count(const std::string& user) {
    const std::string prefix = "将查询拆分成 ";
    if (!user.starts_with(prefix)) return 3;
    return std::strtol(user.c_str() + prefix.size(), nullptr, 10);
}

std::string query_of(const std::string& user) {
    const std::string label = "查询: ";
    const auto at = user.find(label);
    if (at == std::string::npos) return user;
    const auto end = user.find("\n\n", at);
    return user.substr(at + label.size(),
                       end == std::string::npos ? std::string::npos : end - at - label.size());
}

// The two sources in the chosen shape, merged into `chunk` (a whole answer or one streamed chunk).
void add_sources(nlohmann::json& chunk, const std::string& shape, const char* part) {
    const std::string urls[] = {"https://example.com/source-1", "https://example.com/source-2"};
    const std::string titles[] = {"来源 1", "来源 2"};
    if (shape == "citations") {
        chunk["citations"] = {urls[0], urls[1]};
    } else if (shape == "search_results") {
        chunk["search_results"] = {{{"title", titles[0]}, {"url", urls[0]}},
                                   {{"title", titles[1]}, {"url", urls[1]}}};
    } else {
        nlohmann::json annotations = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            annotations.push_back(
                {{"type", "url_citation"},
                 {"url_citation",
                  {{"start_index", 0}, {"end_index", 1}, {"title", titles[i]}, {"url", urls[i]}}}});
        }
        chunk["choices"][0][part]["annotations"] = std::move(annotations);
    }
}

Reply answer_with_sources(bool stream, const std::string& answer, const std::string& shape) {
    if (!stream) {
        nlohmann::json body = {
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", answer}}}}}}};
        add_sources(body, shape, "message");
        return Reply::status_body(200, body.dump(), "application/json");
    }
    std::string events;
    nlohmann::json first = {{"choices", {{{"index", 0}, {"delta", {{"content", answer}}}}}}};
    events += "data: " + first.dump() + "\n\n";
    nlohmann::json last = {{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}}}}};
    add_sources(last, shape, "delta");
    events += "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
    return Reply::raw_stream(events);
}

std::uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1000U;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    // A fan-out benchmark opens a thousand connections at once.
    veltrin::testing::raise_open_file_limit();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // server threads inherit the mask

    auto handler = [options](const RecordedRequest& request) {
        const RecordedRequest::Chat chat = request.chat();  // the body is parsed once per request
        // The view the reply builders read: only the answer form.
        const bool stream = options.force_stream >= 0 ? options.force_stream == 1 : chat.stream;
        RecordedRequest shaped;
        shaped.body = stream ? R"({"stream":true})" : R"({"stream":false})";
        Reply reply;
        if (RecordedRequest::is_split_message(chat.user_message)) {
            const long n =
                options.sub_queries >= 0 ? options.sub_queries : requested_count(chat.user_message);
            const std::string query = query_of(chat.user_message);
            std::vector<std::string> subs;
            for (long i = 1; i <= n; ++i) subs.push_back("子问题 " + std::to_string(i) + ": " + query);
            reply = Reply::planner(shaped, subs);
        } else {
            reply = options.citations.empty()
                        ? Reply::answer(shaped, options.answer, options.chunk_bytes)
                        : answer_with_sources(stream, options.answer, options.citations);
            reply.delay = std::chrono::milliseconds(options.delay_ms);
        }
        reply.close = options.close;
        return reply;
    };

    FakeProvider provider(handler, options.threads, static_cast<std::uint16_t>(options.port));
    provider.set_recording(false);
    // The port line goes out before any event line: the observer is set under the same lock.
    std::mutex out;
    {
        std::lock_guard lock(out);
        if (options.events) {
            provider.set_observer([&out](std::string_view what, std::size_t connection) {
                const std::uint64_t at = now_us();
                std::lock_guard event_lock(out);
                std::printf("{\"connection\":%zu,\"event\":\"%.*s\",\"t_us\":%llu}\n", connection,
                            static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(at));
                std::fflush(stdout);
            });
        }
        std::printf("%u\n", static_cast<unsigned>(provider.port()));
        std::fflush(stdout);
    }

    int received = 0;
    sigwait(&signals, &received);
    std::fprintf(stderr, "fake-provider: %zu requests on %zu connections, at most %zu at once\n",
                 provider.request_count(), provider.connections_accepted(), provider.max_in_flight());
    return 0;
}
