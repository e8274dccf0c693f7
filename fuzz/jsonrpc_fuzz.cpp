// Arbitrary lines through JSON-RPC request decoding and both dispatchers. Beyond not crashing: a decoded
// request must decode again to the same values after being written out, and every answer must be one
// compact JSON object with "jsonrpc", the request's id, and exactly one of "result" and "error".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/jsonrpc.h"
#include "mcp/mcp_methods.h"
#include "mcp/stdio_handler.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

// Odd-length queries fail, so both answer shapes of a tool call are reached.
class OddFailsEngine final : public veltrin::SearchEngine {
public:
    veltrin::asio::awaitable<veltrin::Result<veltrin::SearchAnswer>> search_with(
        std::string query, veltrin::SearchOptions) const override {
        if (query.size() % 2 == 1) co_return tl::unexpected(veltrin::SearchError::protocol("odd"));
        co_return veltrin::SearchAnswer{std::move(query), {}};
    }
};

void check_answer(const veltrin::JsonRpcResponse& response, const veltrin::JsonRpcRequest& request) {
    const std::string text = veltrin::serialize(response);
    if (text.find('\n') != std::string::npos) std::abort();
    const auto back = nlohmann::ordered_json::parse(text);
    if (!back.is_object() || back.size() != 3) std::abort();
    auto it = back.begin();
    if (it.key() != "jsonrpc" || *it != "2.0") std::abort();
    ++it;
    if (it.key() != "id" || nlohmann::json(*it) != request.id.value_or(nullptr)) std::abort();
    ++it;
    if (it.key() != "result" && it.key() != "error") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        veltrin::log::configure(veltrin::log::Level::Off, false);
        return true;
    }();
    (void)quiet;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // The stdio server refuses invalid UTF-8 before decoding; HTTP bodies get the same reader.
    auto request = veltrin::decode_request(line);
    if (!request) {
        if (request.error().display().empty()) std::abort();
        return 0;
    }
    if (!veltrin::utf8::is_valid(line)) return 0;

    nlohmann::ordered_json again = {{"jsonrpc", request->jsonrpc}, {"method", request->method}};
    if (request->params) again["params"] = *request->params;
    if (request->id) again["id"] = *request->id;
    auto redecoded = veltrin::decode_request(veltrin::json_text::compact(again));
    if (!redecoded || redecoded->jsonrpc != request->jsonrpc || redecoded->method != request->method ||
        redecoded->params != request->params || redecoded->id != request->id) {
        std::abort();
    }

    check_answer(veltrin::handle_mcp_request(*request), *request);

    static const veltrin::Config config = [] {
        veltrin::Config c;
        c.search_model_id = "fuzz-model";
        c.max_query_plan = 3;
        return c;
    }();
    static const OddFailsEngine search{};
    veltrin::asio::io_context context;
    auto future = veltrin::asio::co_spawn(context, veltrin::handle_stdio_request(*request, config, search),
                                          veltrin::asio::use_future);
    context.run();
    auto handled = future.get();
    if (handled) check_answer(*handled, *request);
    return 0;
}
