#pragma once

// The texts of the request log: which requests are logged quietly (DEBUG) and the two lines per request.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::http {

// Health checks, polling and the busiest API paths log at DEBUG; everything else at INFO.
bool is_quiet_path(std::string_view method, std::string_view path);

// The values no log line may show, as the server knows them now: the settings' keys (replaced on reload)
// and the console password (seen whenever the console reads it). Read once per logged request.
class LogSecrets {
public:
    using Values = std::vector<std::string>;
    void set_settings_values(Values values);
    void set_admin_password(std::string password);
    // Every non-empty value, longest first, so that a secret holding another is hidden whole.
    std::shared_ptr<const Values> current() const;

private:
    void rebuild();  // under the lock
    mutable std::mutex mutex_;
    Values settings_values_;
    std::string admin_password_;
    std::shared_ptr<const Values> current_ = std::make_shared<const Values>();
};

// The request target with the value of every query parameter named key (after decoding the name, in any
// letter case) replaced by "***", and of every one named session cut to its first eight characters: keys
// travel in the query for "/sse" and "/http", a session id is the credential of "/mcp", and neither may
// reach a log line. Parameters are separated by '&' or ';'. Then every occurrence of one of `secrets`
// anywhere in the target, written plainly or with any of its bytes percent-encoded (or a space as '+'),
// is replaced by "***", whatever parameter (or path) carries it.
std::string redact_secret_params(std::string_view target, const std::vector<std::string>& secrets = {});

// "请求: GET /health", the target redacted as above and cut short (it comes from the client).
std::string request_line(std::string_view method, std::string_view target,
                         const std::vector<std::string>& secrets = {});
// "响应: 200 OK 0.01s": the status, its reason phrase, seconds with two decimals.
std::string response_line(unsigned status, std::string_view reason, double seconds);

}  // namespace veltrin::http
