#pragma once

// A fixture for configuration tests: every AI_* variable and HOME are saved and cleared, HOME points
// at a fresh temporary folder, and everything is restored afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/log_lines.h"
#include "support/process.h"
#include "util/log.h"

extern char** environ;

namespace veltrin::testing {

// Runs `fn` with standard error captured and returns the log lines it wrote.
template <typename Fn>
ParsedLog capture_log(Fn&& fn) {
    ::testing::internal::CaptureStderr();
    std::forward<Fn>(fn)();
    return parse_log(::testing::internal::GetCapturedStderr());
}

class ConfigEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        saved_.emplace_back("HOME", current("HOME"));
        for (const std::string& name : ai_variables()) saved_.emplace_back(name, current(name.c_str()));
        for (const std::string& name : ai_variables()) ::unsetenv(name.c_str());
        home_ = std::make_unique<TempDir>();
        set("HOME", home_->str());
        log::configure(log::Level::Info, false);
    }

    void TearDown() override {
        for (const std::string& name : ai_variables()) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        home_.reset();
    }

    static void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    static void unset(const std::string& name) { ::unsetenv(name.c_str()); }

    // The three variables without which loading from the environment stops.
    static void set_required() {
        set("AI_API_URL", "https://api.example.test/v1");
        set("AI_API_KEY", "sk-test");
        set("AI_SEARCH_MODEL_ID", "search-model");
    }

    const std::filesystem::path& home() const { return home_->path(); }

private:
    static std::optional<std::string> current(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    static std::vector<std::string> ai_variables() {
        std::vector<std::string> names;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (!text.starts_with("AI_")) continue;
            names.emplace_back(text.substr(0, text.find('=')));
        }
        return names;
    }

    std::unique_ptr<TempDir> home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace veltrin::testing
