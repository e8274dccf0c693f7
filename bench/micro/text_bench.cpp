// Throughput of the text paths that see whole answers: the streamed-answer reader, the thinking filter
// on adversarial input, and the strict JSON reader on request-sized documents.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release \
//         -DVELTRIN_BUILD_BENCH=ON && ninja -C build-bench text_bench && ./build-bench/bench/micro/text_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "engine/content_filter.h"
#include "engine/stream_reader.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace {

// Sets the amount of delta text in the streamed body and the least size that repeated() must
// reach.
constexpr std::size_t TEN_MB = 10 * 1024 * 1024;

// A 10 MB streamed answer as a provider sends it: one "data: " line per small delta of mixed text.
const std::string& streamed_body() {
    // Built on the first call and shared by both stream benchmarks, which fetch it before their
    // timed loops.
    static const std::string body = [] {
        std::string out;
        std::size_t content = 0;
        // Only delta bytes count towards the limit, not the JSON around them. A delta is 34 to 36
        // bytes, so stopping 64 short keeps the content under TEN_MB, while the whole body grows
        // to roughly 57 million bytes.
        for (int i = 0; content < TEN_MB - 64; ++i) {
            const std::string delta = fmt::format("片段{}: some words, 中文内容 ", i % 1000);
            // Doubled braces are fmt escapes for literal ones. The delta goes in unescaped, which
            // stays valid JSON only while its text has no quotes, backslashes or control
            // characters.
            out += fmt::format(
                R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                R"("model":"m","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})"
                "\n\n",
                delta);
            content += delta.size();
        }
        out += "data: [DONE]\n\n";
        return out;
    }();
    return body;
}

void BM_StreamReader10MBIn16KiBChunks(benchmark::State& state) {
    const std::string& body = streamed_body();
    constexpr std::size_t CHUNK = 16 * 1024;
    for (auto _ : state) {
        // A fresh reader per iteration keeps state from carrying over; its argument, 67108864,
        // exceeds the length of the whole body.
        veltrin::StreamReader reader(64 * 1024 * 1024);
        for (std::size_t pos = 0; pos < body.size(); pos += CHUNK) {
            // Chunks are cut by byte count, so a boundary can fall inside a line or a multi-byte
            // character. substr shortens the last chunk to what is left.
            auto fed = reader.feed(std::string_view(body).substr(pos, CHUNK));
            benchmark::DoNotOptimize(fed);
        }
        benchmark::DoNotOptimize(reader.finish());
    }
    // The rate covers the whole body, JSON wrapping included, not just the 10 MB of content.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_StreamReader10MBIn16KiBChunks)->Unit(benchmark::kMillisecond);

void BM_Utf8StreamDecode10MB(benchmark::State& state) {
    const std::string& body = streamed_body();
    for (auto _ : state) {
        veltrin::utf8::StreamDecoder decoder;
        for (std::size_t pos = 0; pos < body.size(); pos += 16 * 1024) {
            benchmark::DoNotOptimize(decoder.feed(std::string_view(body).substr(pos, 16 * 1024)));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Utf8StreamDecode10MB)->Unit(benchmark::kMillisecond);

// Appends whole units until total is reached, so the result may overshoot: "<think>" gives 1497966
// copies, 10485762 bytes. The unit must not be empty, or the loop would never end.
std::string repeated(std::string_view unit, std::size_t total) {
    std::string out;
    // The overshoot is always less than one unit, so this reservation rules out reallocation.
    out.reserve(total + unit.size());
    while (out.size() < total) out += unit;
    return out;
}

void run_filter(benchmark::State& state, const std::string& input) {
    for (auto _ : state) benchmark::DoNotOptimize(veltrin::filter_thinking_content(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Filter10MBUnclosedThinkTags(benchmark::State& state) {
    // Static because the library may call the function several times while settling the iteration
    // count.
    static const std::string input = repeated("<think>", TEN_MB);
    run_filter(state, input);
}
BENCHMARK(BM_Filter10MBUnclosedThinkTags)->Unit(benchmark::kMillisecond);

void BM_Filter10MBAlmostTags(benchmark::State& state) {
    // No '>' occurs anywhere, even where two copies meet, so no tag is ever completed.
    static const std::string input = repeated("<think</think <thinking", TEN_MB);
    run_filter(state, input);
}
BENCHMARK(BM_Filter10MBAlmostTags)->Unit(benchmark::kMillisecond);

void BM_Filter10MBWhiteSpaceRun(benchmark::State& state) {
    // The three escaped bytes are U+3000, the ideographic space. The letters at both ends make the
    // run interior rather than leading or trailing.
    static const std::string input = "a\n" + repeated(" \t\xE3\x80\x80", TEN_MB) + "b";
    run_filter(state, input);
}
BENCHMARK(BM_Filter10MBWhiteSpaceRun)->Unit(benchmark::kMillisecond);

void BM_Filter10MBLineFeeds(benchmark::State& state) {
    static const std::string input = repeated("x\n \n", TEN_MB);
    run_filter(state, input);
}
BENCHMARK(BM_Filter10MBLineFeeds)->Unit(benchmark::kMillisecond);

void BM_Filter10MBClosedBlocks(benchmark::State& state) {
    static const std::string input = repeated("<think>reasoning</think>answer text\n\n", TEN_MB);
    run_filter(state, input);
}
BENCHMARK(BM_Filter10MBClosedBlocks)->Unit(benchmark::kMillisecond);

void BM_StrictJsonDecodeRequest(benchmark::State& state) {
    using veltrin::strict_json::Presence;
    using veltrin::strict_json::Schema;
    // Built once, outside the timed loop, so only decoding is measured.
    static const auto schema =
        Schema::structure("JsonRpcRequest", {
                                                {"jsonrpc", Schema::string(), Presence::Required},
                                                {"method", Schema::string(), Presence::Required},
                                                {"params", Schema::any(), Presence::Optional},
                                                {"id", Schema::any(), Presence::Optional},
                                            });
    const std::string text =
        R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":"量子计算的最新进展是什么？"}}})";
    for (auto _ : state) benchmark::DoNotOptimize(veltrin::strict_json::decode(text, *schema));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictJsonDecodeRequest);

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
