// fanout_bench: the time of one multi-dimensional search with N sub-queries, each answered after a fixed
// delay, compared with the ideal (split time + one answer delay), and the process's peak RSS.
//
//   fanout_bench [--url URL] [--delay-ms 200] [--sizes 10,100,1000] [--threads 2] [--runs 2] [--stream]
//
// Without --url an in-process fake provider is started (its memory then counts in the RSS); run.sh starts
// the standalone fake-provider instead so that the RSS is the engine's alone.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "engine/search_client.h"
#include "net/asio.h"
#include "support/fake_provider.h"
#include "support/process.h"
#include "util/log.h"

using namespace veltrin;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults hold for any option not given. An empty url makes main start the in-process provider.
// delay_ms sets that provider's delay and is also the delay term of the ideal time, so with --url
// it has to equal the delay the external provider really uses, or the ratio means nothing.
struct Options {
    std::string url;
    long delay_ms = 200;
    std::vector<std::uint32_t> sizes = {10, 100, 1000};
    unsigned threads = 2;
    int runs = 2;
    bool stream = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read a value as an
        // option. As the last argument, an option gets an empty string.
        const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--url") {
            o.url = value();
        } else if (a == "--delay-ms") {
            o.delay_ms = std::stol(value());
        } else if (a == "--threads") {
            o.threads = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--runs") {
            o.runs = std::stoi(value());
        } else if (a == "--stream") {
            o.stream = true;
        } else if (a == "--sizes") {
            // A given list replaces the defaults instead of adding to them: "10,50" leaves exactly
            // 10 and 50.
            o.sizes.clear();
            std::stringstream ss(value());
            for (std::string part; std::getline(ss, part, ',');)
                o.sizes.push_back(static_cast<std::uint32_t>(std::stoul(part)));
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

// Linux reports ru_maxrss in kilobytes. It is a high-water mark that does not fall, so a small
// size listed after a large one still shows the large one's peak; ascending sizes keep the column
// meaningful.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Filled from two sides: drain writes split_ms, events and the two progress times, while
// one_search writes the total and the counts it finds in the result text.
struct Measured {
    double total_ms = 0;
    double split_ms = 0;
    std::size_t blocks = 0;
    std::size_t failures = 0;
    std::size_t events = 0;
    double first_done_ms = -1;  // elapsed_ms of the first and last progress events
    double last_done_ms = -1;
};

// Reads progress events until receive() yields nothing. It holds its own shared_ptr because it is
// spawned detached, so the struct stays alive whichever coroutine finishes first.
asio::awaitable<void> drain(ProgressReceiver receiver, std::shared_ptr<Measured> m) {
    for (;;) {
        std::optional<ProgressEvent> e = co_await receiver.receive();
        if (!e) co_return;
        ++m->events;
        if (e->event == "split_complete") {
            // The number is cut out by position, with no JSON parser: the key with its quotes and
            // colon is 14 characters, and stod stops at the first character that is not part of a
            // number, so "duration_ms":12.5, gives 12.5. The key below is 13 characters long.
            const auto at = e->data.find("\"duration_ms\":");
            m->split_ms = std::stod(e->data.substr(at + 14));
        } else {
            const auto at = e->data.find("\"elapsed_ms\":");
            const double elapsed = std::stod(e->data.substr(at + 13));
            // The negative start value marks that no progress event has come yet, so only the
            // first one sets this; the maximum below keeps a late, smaller value from lowering the
            // last time.
            if (m->first_done_ms < 0) m->first_done_ms = elapsed;
            m->last_done_ms = std::max(m->last_done_ms, elapsed);
        }
    }
}

// Runs one search and measures it. The client is held by reference and has to outlive the
// coroutine, which main ensures by blocking on it.
asio::awaitable<Measured> one_search(const SearchClient& client) {
    auto executor = co_await asio::this_coro::executor;
    auto m = std::make_shared<Measured>();
    auto channel = make_progress_channel(64);
    // The reader is spawned before the search starts, so the channel of 64 has a consumer. It gets
    // this coroutine's own executor, and Measured carries no lock for the two of them.
    asio::co_spawn(executor, drain(std::move(channel.receiver), m), asio::detached);
    std::optional<ProgressSender> sender(std::move(channel.sender));
    const auto started = Clock::now();
    Result<std::string> result = co_await client.search_with_progress("基准测试查询", std::move(sender));
    m->total_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (result) {
        // Each sub-query's heading in the merged text counts as one block. Stepping at by one
        // after a match keeps find from returning the same heading again.
        for (std::size_t at = 0; (at = result->find("## 子查询 ", at)) != std::string::npos; ++at)
            ++m->blocks;
        // The mark has to end its line and be followed by an empty line, so the same word in the
        // middle of a sentence is not counted as a failure.
        for (std::size_t at = 0; (at = result->find(" 失败\n\n", at)) != std::string::npos; ++at)
            ++m->failures;
    } else {
        std::fprintf(stderr, "search failed: %s\n", result.error().display().c_str());
    }
    // A copy is returned, since drain may still share the original. After a failed search the
    // block count is 0, which main reports as a mismatch.
    co_return *m;
}

// CPU time per thread (from /proc), to see whether the single curl thread is the bottleneck.
void print_thread_times() {
    // The kernel gives thread times in clock ticks; this is the number of ticks per second.
    const long ticks = sysconf(_SC_CLK_TCK);
    std::fprintf(stdout, "cpu per thread (ms):");
    // Each entry is one live thread. Its counters run from the thread's start, so the line printed
    // after a later size includes the work of the earlier sizes.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The thread name stands in parentheses and may itself contain spaces or parentheses, so
        // it is taken from the first opening to the last closing one before the rest is split on
        // spaces.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        // Skipping the parenthesis and the space after it puts the stream at field 3, hence the
        // start value. Fields 14 and 15 are user and system time.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        // With 100 ticks per second, 150 user and 50 system ticks print as 2000 ms.
        std::fprintf(stdout, " %s=%ld", name.c_str(), (utime + stime) * 1000 / ticks);
    }
    std::fprintf(stdout, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    testing::raise_open_file_limit();
    log::init();

    std::unique_ptr<testing::FakeProvider> provider;
    std::string url = options.url;
    if (url.empty()) {
        const auto delay = std::chrono::milliseconds(options.delay_ms);
        // Plays both roles of the model: a split request gets a list of n sub-questions, anything
        // else a fixed answer. The delay is captured by value, so the handler does not depend on
        // the local variable.
        provider = std::make_unique<testing::FakeProvider>([delay](const testing::RecordedRequest& r) {
            const auto chat = r.chat();  // one reading of the body
            if (testing::RecordedRequest::is_split_message(chat.user_message)) {
                const auto& user = chat.user_message;
                // The count is read right behind the fixed prefix, whose size is in bytes, and
                // strtol stops at the first non-digit. If the split request's wording changes,
                // this prefix has to change with it.
                const long n = std::strtol(user.c_str() + std::string("将查询拆分成 ").size(), nullptr, 10);
                std::vector<std::string> subs;
                for (long i = 1; i <= n; ++i) subs.push_back("子问题 " + std::to_string(i));
                return testing::Reply::planner(r, subs);
            }
            // Only answers are delayed. The planner replies at once, which is why the ideal adds a
            // single delay to the measured split time.
            return testing::Reply::answer(r, "这是一个模拟的搜索答案。").with_delay(delay);
        });
        provider->set_recording(false);
        url = provider->url();
    }

    // The server's own runtime (one io_context per thread), the search on the first, its sub-queries dealt
    // out over all of them.
    ::setenv("VELTRIN_WORKER_THREADS", std::to_string(std::max(1U, options.threads)).c_str(), 1);
    // Built after the variable is set, with any inherited value overwritten and 0 threads raised
    // to 1. Being declared after the provider and before the clients, it is destroyed after the
    // clients and before the provider.
    app::Runtime runtime;
    const ClientOptions client_options = ClientOptions::on_loops(runtime.loops());

    std::printf("%6s %4s %10s %10s %10s %10s %10s %8s %8s %10s\n", "N", "run", "total_ms", "split_ms",
                "first_ms", "last_ms", "ideal_ms", "ratio", "blocks", "rss_kb");
    for (std::uint32_t n : options.sizes) {
        Config config;
        config.api_url = url;
        config.api_key = "bench";
        config.search_model_id = "bench-model";
        config.system_prompt = "当前时间: {current_time}";
        config.split_prompt = "拆分";
        config.timeout = 60;
        config.stream = options.stream;
        config.filter_thinking = true;
        // The limit follows the size under test, so that the plan may hold as many sub-queries as
        // the row claims.
        config.max_query_plan = n;
        // One client serves all runs of a size, so whatever it keeps from run 1 is there for the
        // later runs, while the next size starts with a new client.
        auto client = SearchClient::create(config, client_options);
        if (!client) {
            std::fprintf(stderr, "%s\n", client.error().display().c_str());
            return 1;
        }
        for (int run = 1; run <= options.runs; ++run) {
            const Measured m = runtime.block_on(one_search(*client));
            // A split of 5 ms and a delay of 200 ms give an ideal of 205 ms; a total of 246 ms
            // then prints a ratio of 1.2.
            const double ideal = m.split_ms + static_cast<double>(options.delay_ms);
            std::printf("%6u %4d %10.1f %10.1f %10.1f %10.1f %10.1f %8.3f %8zu %10ld\n", n, run, m.total_ms,
                        m.split_ms, m.first_done_ms, m.last_done_ms, ideal, m.total_ms / ideal, m.blocks,
                        peak_rss_kb());
            std::fflush(stdout);
            // A row stands for a full fan-out only if all n blocks came back without a failure. A
            // mismatch is reported on stderr, but the run goes on and the exit status stays 0.
            if (m.blocks != n || m.failures != 0)
                std::fprintf(stderr, "N=%u: %zu blocks, %zu failures\n", n, m.blocks, m.failures);
        }
        print_thread_times();
    }
    return 0;
}
