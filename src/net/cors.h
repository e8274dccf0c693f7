#pragma once

// A cross-origin (CORS) layer.
//  - Every OPTIONS request is a preflight and answered by the layer: 200, empty body, the allowed methods
//    and headers, Vary, and Access-Control-Allow-Origin when the origin is allowed.
//  - Other requests pass on; Access-Control-Allow-Origin (when allowed) and Vary are added to the answer.
// Origins match exactly (case-sensitive). With any_origin the header is "*". Credentials are not allowed.

#include <string>
#include <vector>

#include "net/router.h"

namespace veltrin::net {

struct CorsPolicy {
    bool any_origin = false;
    std::vector<std::string> origins;
    std::vector<std::string> methods = {"GET", "POST", "OPTIONS"};  // joined with "," (no spaces)
    std::vector<std::string> headers;                               // joined with ","
    std::vector<std::string> vary = {"origin", "access-control-request-method",
                                     "access-control-request-headers"};
};

Layer cors_layer(CorsPolicy policy);

}  // namespace veltrin::net
