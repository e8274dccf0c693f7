#pragma once

// The error document of the REST handlers: {"error": message, "code": CODE, "request_id": fresh UUID}.

#include <string>

#include "net/response.h"

namespace veltrin::http {

class ApiError {
public:
    enum class Kind {
        InvalidRequest,
        Unauthorized,
        SearchFailed,
        SseConnectionLimit,
        PayloadTooLarge,
        Internal
    };

    static ApiError invalid_request(std::string message) {
        return {Kind::InvalidRequest, std::move(message)};
    }
    static ApiError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
    static ApiError search_failed(std::string message) { return {Kind::SearchFailed, std::move(message)}; }
    static ApiError sse_connection_limit() {
        return {Kind::SseConnectionLimit, "Maximum SSE connections reached"};
    }
    static ApiError payload_too_large() { return {Kind::PayloadTooLarge, "Request body exceeds size limit"}; }
    static ApiError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "INVALID_REQUEST", "UNAUTHORIZED", "SEARCH_ERROR", "SSE_CONNECTION_LIMIT", "PAYLOAD_TOO_LARGE",
    // "INTERNAL_ERROR".
    const char* code() const;
    unsigned status() const;

    // The answer: the kind's status, application/json, the document with a new request id.
    net::Response to_response() const;

private:
    ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace veltrin::http
