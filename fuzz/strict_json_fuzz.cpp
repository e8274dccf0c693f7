// Arbitrary bytes through the strict JSON reader, generic and schema-guided. A value that parses must
// hold valid UTF-8 only, and must read back to itself after writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "util/strict_json.h"

namespace {

using veltrin::strict_json::Presence;
using veltrin::strict_json::Schema;

const Schema& mixed_schema() {
    static const auto schema = Schema::sequence(
        Schema::structure("Item", {
                                      {"name", Schema::string(), Presence::Required},
                                      {"size", Schema::u64(), Presence::Defaulted},
                                      {"count", Schema::u32(), Presence::Optional},
                                      {"on", Schema::boolean(), Presence::Defaulted},
                                      {"tags", Schema::sequence(Schema::string()), Presence::Optional},
                                  }));
    return *schema;
}

void check_round_trip(const nlohmann::ordered_json& value) {
    // dump() throws on invalid UTF-8; the reader must never produce any.
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    auto again = veltrin::strict_json::parse(text);
    if (!again || *again != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = veltrin::strict_json::parse(text)) {
        check_round_trip(*value);
    } else if (value.error().line == 0 || value.error().message.empty()) {
        std::abort();
    }
    if (auto request = veltrin::strict_json::decode(text, veltrin::detail::request_schema()))
        check_round_trip(*request);
    if (auto items = veltrin::strict_json::decode(text, mixed_schema())) check_round_trip(*items);
    return 0;
}
