#pragma once

// The error document of the REST handlers: {"error": message, "code": CODE, "request_id": fresh UUID}.

#include <string>

#include "net/response.h"

namespace veltrin::http {

class ApiError {
public:
    enum class Kind { InvalidRequest, SearchFailed };

    static ApiError invalid_request(std::string message) {
        return {Kind::InvalidRequest, std::move(message)};
    }
    static ApiError search_failed(std::string message) { return {Kind::SearchFailed, std::move(message)}; }

    // "INVALID_REQUEST", "SEARCH_ERROR".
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
