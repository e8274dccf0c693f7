#include "engine/chat_request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace veltrin {

namespace {

constexpr std::string_view CHAT_PATH = "/v1/chat/completions";
constexpr std::string_view TIME_PLACEHOLDER = "{current_time}";

const strict_json::Schema& chat_response_schema() {
    using strict_json::Field;
    using strict_json::Presence;
    using strict_json::Schema;
    static const auto schema = [] {
        auto message = Schema::structure("Message", {Field{"content", Schema::string(), Presence::Required}});
        auto delta = Schema::structure("Delta", {Field{"content", Schema::string(), Presence::Optional}});
        auto choice = Schema::structure("Choice", {Field{"message", message, Presence::Optional},
                                                   Field{"delta", delta, Presence::Optional}});
        return Schema::structure("ChatResponse",
                                 {Field{"choices", Schema::sequence(choice), Presence::Required}});
    }();
    return *schema;
}

}  // namespace

std::string build_chat_url(std::string_view api_url) {
    std::string url(api_url);
    if (api_url.ends_with(CHAT_PATH)) return url;
    if (api_url.ends_with('/')) return url + std::string(CHAT_PATH.substr(1));
    return url + std::string(CHAT_PATH);
}

std::string build_chat_request_body(std::string_view model, std::string_view system_content,
                                    std::string_view user_message, bool stream) {
    nlohmann::ordered_json system = nlohmann::ordered_json::object();
    system["role"] = "system";
    system["content"] = system_content;
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    user["role"] = "user";
    user["content"] = user_message;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array();
    body["messages"].push_back(std::move(system));
    body["messages"].push_back(std::move(user));
    body["stream"] = stream;
    return json_text::compact(body);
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
        at = hit + TIME_PLACEHOLDER.size();
    }
    out.append(prompt.substr(at));
    return out;
}

Result<std::string> read_json_response(std::string_view body) {
    auto decoded = strict_json::decode(body, chat_response_schema());
    if (!decoded) {
        return tl::unexpected(
            SearchError::http("error decoding response body: " + decoded.error().display()));
    }
    const auto& choices = (*decoded)["choices"];
    if (choices.empty() || !choices.front().contains("message")) {
        return tl::unexpected(SearchError::protocol("响应格式错误"));
    }
    return choices.front()["message"]["content"].get<std::string>();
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
    if (status >= 500 && status <= 599) return "服务暂时不可用，请稍后重试";
    return "请求失败，请稍后重试";
}

SearchError error_from_status(long status, std::string_view body, bool body_read) {
    if (body_read) log::error("API 错误 (HTTP {}): {}", status, utf8::lossy(body));
    return SearchError::api(static_cast<std::uint16_t>(status), std::string(status_message(status)));
}

bool is_retry_log_status(const SearchError& error) {
    return error.kind() == SearchError::Kind::Api &&
           std::find(RETRY_LOG_STATUSES.begin(), RETRY_LOG_STATUSES.end(), error.code()) !=
               RETRY_LOG_STATUSES.end();
}

}  // namespace veltrin
