/*
 * Turns a failed REST call into its HTTP answer: the kind alone picks code and status, and the
 * message goes out as given.
 */
#include "http/api_error.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/uuid.h"

namespace veltrin::http {

const char* ApiError::code() const {
    return kind_ == Kind::InvalidRequest ? "INVALID_REQUEST" : "SEARCH_ERROR";
}

unsigned ApiError::status() const { return kind_ == Kind::InvalidRequest ? 400 : 500; }

net::Response ApiError::to_response() const {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["error"] = message_;
    document["code"] = code();
    // Drawn per call, so two responses built from one error differ here.
    document["request_id"] = uuid_v4();
    return net::Response::json(status(), json_text::compact(document));
}

}  // namespace veltrin::http
