#pragma once

// File-system steps with the failure reported as an operating-system error code, so callers can
// word the message their own way. Blocking; meant for start-up and occasional console requests.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace veltrin::platform {

struct OsError {
    int code = 0;
    // The system's description followed by the code, e.g. "Permission denied (os error 13)".
    std::string text() const;
};

// True when something exists at `path` (following symbolic links); false also when it cannot be stat'ed.
bool path_exists(const std::filesystem::path& path);

// The whole file as bytes.
tl::expected<std::string, OsError> read_file(const std::filesystem::path& path);

// Creates or truncates `path` (mode 0600 when created) and writes all of `bytes`.
tl::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `folder` and any missing parents. Folders created here get mode 0700 (the folder holds keys
// and a password); folders that already exist are left as they are.
tl::expected<void, OsError> create_private_directories(const std::filesystem::path& folder);

// Replaces `target` with `bytes` so that a reader sees either the old or the new file, never a mix:
// the bytes go to a new temporary file beside it (mode 0600), which is flushed to disk and then renamed
// over `target`. On failure the temporary file is removed and `target` is untouched.
tl::expected<void, OsError> replace_file_atomically(const std::filesystem::path& target,
                                                    std::string_view bytes);

}  // namespace veltrin::platform
