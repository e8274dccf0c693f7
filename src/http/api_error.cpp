#include "http/api_error.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/uuid.h"

namespace veltrin::http {

const char* ApiError::code() const {
    switch (kind_) {
        case Kind::InvalidRequest:
            return "INVALID_REQUEST";
        case Kind::Unauthorized:
            return "UNAUTHORIZED";
        case Kind::SearchFailed:
            return "SEARCH_ERROR";
        case Kind::SseConnectionLimit:
            return "SSE_CONNECTION_LIMIT";
        case Kind::PayloadTooLarge:
            return "PAYLOAD_TOO_LARGE";
        case Kind::Internal:
            return "INTERNAL_ERROR";
    }
    return "INTERNAL_ERROR";
}

unsigned ApiError::status() const {
    switch (kind_) {
        case Kind::InvalidRequest:
            return 400;
        case Kind::Unauthorized:
            return 401;
        case Kind::SseConnectionLimit:
            return 503;
        case Kind::PayloadTooLarge:
            return 413;
        case Kind::SearchFailed:
        case Kind::Internal:
            return 500;
    }
    return 500;
}

net::Response ApiError::to_response() const {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["error"] = message_;
    document["code"] = code();
    document["request_id"] = uuid_v4();
    return net::Response::json(status(), json_text::compact(document));
}

}  // namespace veltrin::http
