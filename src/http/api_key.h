#pragma once

// The API-key rules of the HTTP service, free of any server type: which paths need a key, where the key
// may come from, and what is logged. The middleware applies them to real requests.

#include <optional>
#include <string>
#include <string_view>

#include "util/log.h"

namespace veltrin::http {

enum class KeyPathClass {
    Exempt,   // console, health, static files, "/mcp", "/.well-known/…": no check, no log line
    Sse,      // "/sse": header or key= query parameter
    McpHttp,  // "/http": header or key= query parameter
    General,  // everything else: header only
};

// By the raw (not decoded) path; an empty path counts as "/". Prefixes are plain byte prefixes.
KeyPathClass classify_key_path(std::string_view path);

struct KeyVerdict {
    bool pass = false;
    // The line to log; none when `message` is empty.
    log::Level level = log::Level::Info;
    std::string message;
};

// The decision for one request. `authorization` is the first Authorization header, `query` the query
// string without '?' (nullopt when the target has none), `expected` the configured key. The header is
// decided first: when it is present with a usable value, the query is not looked at. Only the first
// key= piece of the query counts, compared as written (not percent-decoded).
KeyVerdict judge_api_key(KeyPathClass path_class, std::optional<std::string_view> authorization,
                         std::optional<std::string_view> query, std::string_view expected);

// Equality that takes the same time for every pair of texts of the given lengths, so the time of a
// refusal does not tell how much of a guessed key was right.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace veltrin::http
