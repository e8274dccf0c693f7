#pragma once

// Every setting's default and range, written once. The two sources differ on purpose in a few defaults:
// the environment (Config) keeps a single sub-query and a 60 s timeout, while a file (ConfigFile) written
// by the console starts with ten sub-queries and 180 s. The console page's own fallbacks repeat some of
// these in its script; a unit test holds the page to this header.

#include <cstdint>
#include <string_view>

namespace veltrin::config_defaults {

inline constexpr std::uint64_t BYTES_PER_MEGABYTE = 1048576;

// Shared by both sources.
inline constexpr bool STREAM = true;
inline constexpr bool FILTER_THINKING = true;
inline constexpr std::uint32_t RETRY_COUNT = 1;
inline constexpr std::uint32_t ANALYSIS_RETRY_COUNT = 1;
inline constexpr std::uint32_t SEARCH_RETRY_COUNT = 0;
inline constexpr std::string_view LOG_LEVEL = "INFO";
inline constexpr std::uint64_t MAX_BODY_SIZE = 10 * BYTES_PER_MEGABYTE;
inline constexpr std::uint64_t MAX_BUFFER_SIZE = 10 * BYTES_PER_MEGABYTE;
inline constexpr std::uint64_t MAX_QUERY_LENGTH = 10000;
inline constexpr std::uint64_t SSE_HEARTBEAT_SECONDS = 30;
inline constexpr std::uint64_t MAX_SSE_CONNECTIONS = 100;
inline constexpr std::uint64_t MCP_CHANNEL_CAPACITY = 100;
inline constexpr std::uint64_t SESSION_TIMEOUT_SECONDS = 1800;

// The environment's own.
inline constexpr std::uint64_t ENV_TIMEOUT_SECONDS = 60;
inline constexpr std::uint32_t ENV_MAX_QUERY_PLAN = 1;

// The file's own, for keys it lacks.
inline constexpr std::uint64_t FILE_TIMEOUT_SECONDS = 180;
inline constexpr std::uint32_t FILE_MAX_QUERY_PLAN = 10;
// A server started from a file cannot change the heartbeat; it sends one every 5 s.
inline constexpr std::uint64_t FILE_SSE_HEARTBEAT_SECONDS = 5;
// The search model the console's form shows when there is no usable file yet.
inline constexpr std::string_view FALLBACK_SEARCH_MODEL_ID = "search-model";

// Inclusive ranges of the numeric settings, for every source.
inline constexpr std::uint64_t TIMEOUT_SECONDS_MIN = 1;
inline constexpr std::uint64_t TIMEOUT_SECONDS_MAX = 300;
inline constexpr std::uint64_t QUERY_PLAN_MIN = 1;
inline constexpr std::uint64_t QUERY_PLAN_MAX = 1000;
inline constexpr std::uint64_t RETRY_COUNT_MIN = 0;
inline constexpr std::uint64_t RETRY_COUNT_MAX = 5;
inline constexpr std::uint64_t SIZE_BYTES_MIN = 1 * BYTES_PER_MEGABYTE;
inline constexpr std::uint64_t SIZE_BYTES_MAX = 100 * BYTES_PER_MEGABYTE;
inline constexpr std::uint64_t QUERY_LENGTH_MIN = 100;
inline constexpr std::uint64_t QUERY_LENGTH_MAX = 100000;

}  // namespace veltrin::config_defaults
