#pragma once

// Helpers of the engine tests: capturing the log lines the engine
// writes to standard error, and a configuration pointing at a fake provider.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "net/asio.h"
#include "support/log_lines.h"
#include "support/run_blocking.h"
#include "util/log.h"

namespace veltrin::testing {

// Redirects file descriptor 2 into a temporary file while alive, with the logger set to `level` and no
// colours, so a test can read back exactly the lines the engine wrote.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Debug) {
        std::fflush(stderr);
        char name[] = "/tmp/veltrin-engine-log-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        saved_ = dup(2);
        dup2(fd_, 2);
        log::configure(level, false);
    }
    ~LogCapture() {
        restore();
        close(fd_);
        unlink(path_.c_str());
        log::configure(log::Level::Info, false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ParsedLog parsed() const { return parse_log(text()); }
    std::vector<std::string> at(std::string_view level) const { return messages_at(parsed(), level); }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// A configuration that talks to `url`: non-streamed, no filtering, no retries, direct searches.
inline Config test_config(const std::string& url) {
    Config c;
    c.api_url = url;
    c.api_key = "sk-test";
    c.search_model_id = "search-model";
    c.system_prompt = "你是搜索助手";
    c.split_prompt = "拆分助手";
    c.timeout = 10;
    c.stream = false;
    c.filter_thinking = false;
    c.analysis_retry_count = 0;
    c.search_retry_count = 0;
    c.max_query_plan = 1;
    return c;
}

}  // namespace veltrin::testing
