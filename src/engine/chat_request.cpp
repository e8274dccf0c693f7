/*
 * Assembles the URL and JSON body of a chat call and turns what comes back into text or a
 * SearchError. The functions keep no state between calls. read_json_response handles an answer's
 * body by way of decode_chat_response, while error_from_status handles a bad status, taking its
 * wording from status_message and sending the server's own text to the log only.
 */
#include "engine/chat_request.h"

#include <algorithm>

#include "engine/chat_response.h"
#include "util/charset.h"
#include "util/json_text.h"
#include "util/log.h"

namespace veltrin {

namespace {

constexpr std::string_view CHAT_PATH = "/v1/chat/completions";
constexpr std::string_view TIME_PLACEHOLDER = "{current_time}";

}  // namespace

std::string build_chat_url(std::string_view api_url) {
    std::string url(api_url);
    if (api_url.ends_with(CHAT_PATH)) return url;
    // A base ending in "/api/" becomes "/api/v1/chat/completions": substr(1) drops the path's own
    // slash, which would otherwise be doubled.
    if (api_url.ends_with('/')) return url + std::string(CHAT_PATH.substr(1));
    return url + std::string(CHAT_PATH);
}

// Written straight into one string rather than built as a tree first: this runs for every chat call,
// and with the REST answer (written the same way) it saves 13 % of the server's instructions per REST
// search (bench/README.md).
std::string build_chat_request_body(std::string_view model, std::string_view system_content,
                                    std::string_view user_message, bool stream) {
    std::string out;
    // Only an estimate: escaping can lengthen the values, and the string then grows by itself.
    out.reserve(96 + model.size() + system_content.size() + user_message.size());
    out += R"({"model":)";
    json_text::append_string(out, model);
    out += R"(,"messages":[{"role":"system","content":)";
    json_text::append_string(out, system_content);
    out += R"(},{"role":"user","content":)";
    json_text::append_string(out, user_message);
    out += stream ? R"(}],"stream":true})" : R"(}],"stream":false})";
    return out;
}

std::string render_system_prompt(std::string_view prompt, std::string_view now) {
    std::string out;
    out.reserve(prompt.size() + 32);
    std::size_t at = 0;
    for (;;) {
        const auto hit = prompt.find(TIME_PLACEHOLDER, at);
        if (hit == std::string_view::npos) break;
        out.append(prompt.substr(at, hit - at));
        out.append(now);
        // The search goes on behind the placeholder in the prompt, so inserted text is never
        // searched. In "A {current_time} B" the hit is at 2 and the next search starts at 16.
        at = hit + TIME_PLACEHOLDER.size();
    }
    out.append(prompt.substr(at));
    return out;
}

Result<std::string> read_json_response(std::string_view body) {
    ChatResponse response;
    if (auto decoded = decode_chat_response(body, response); !decoded) {
        return tl::unexpected(
            SearchError::http("error decoding response body: " + decoded.error().display()));
    }
    // Only the first choice counts: if it has no message, one in a later choice does not help. An
    // empty content string passes and is returned as empty text.
    if (!response.has_choice || !response.message_content) {
        return tl::unexpected(SearchError::protocol("响应格式错误"));
    }
    return std::move(*response.message_content);
}

std::string_view status_message(long status) {
    switch (status) {
        case 400:
            return "请求参数错误，请检查查询内容";
        case 401:
            return "认证失败，请检查 API_KEY 是否正确";
        case 403:
            return "访问被拒绝，请检查 API_KEY 权限";
        case 404:
            return "API 端点不存在，请检查 API_URL 配置";
        case 408:
            return "请求超时，请稍后重试";
        case 413:
            return "请求体过大，请减少查询内容";
        case 429:
            return "请求过于频繁，建议稍后重试或切换 API 渠道";
        default:
            break;
    }
    // 502 has no case above and is caught by this range; 402 has none either and gets the general
    // text below.
    if (status >= 500 && status <= 599) return "服务暂时不可用，请稍后重试";
    return "请求失败，请稍后重试";
}

SearchError error_from_status(long status, std::string_view body, bool body_read,
                              std::string_view content_type) {
    // Without a readable body nothing is logged here, and the returned error alone carries the
    // status.
    if (body_read) log::error("API 错误 (HTTP {}): {}", status, charset::decode_body(body, content_type));
    return SearchError::api(static_cast<std::uint16_t>(status), std::string(status_message(status)));
}

bool is_retry_log_status(const SearchError& error) {
    return error.kind() == SearchError::Kind::Api &&
           std::find(RETRY_LOG_STATUSES.begin(), RETRY_LOG_STATUSES.end(), error.code()) !=
               RETRY_LOG_STATUSES.end();
}

}  // namespace veltrin
