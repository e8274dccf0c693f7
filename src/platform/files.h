#pragma once

// File-system steps with the failure reported as an operating-system error code, so callers can
// word the message their own way. Blocking; meant for start-up and occasional console requests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace veltrin::platform {

struct OsError {
    int code = 0;
    // Set when the failure has no errno of its own (code is then 0).
    std::string what = {};
    // The system's description followed by the code, e.g. "Permission denied (os error 13)", or `what`.
    std::string text() const;
};

// True when something exists at `path` (following symbolic links); false also when it cannot be stat'ed.
bool path_exists(const std::filesystem::path& path);

// The permission bits (mode & 07777) of what `path` names, following symbolic links; nullopt when it
// cannot be stat'ed.
std::optional<std::uint32_t> permission_bits(const std::filesystem::path& path);

// The whole file as bytes, when it is a regular file of at most `max_bytes` (a symbolic link is
// followed). Anything else is refused without waiting or reading on: a directory (EISDIR), a FIFO or a
// device ("not a regular file": opening a FIFO would wait for a writer, /dev/zero never ends), or a
// larger file (EFBIG).
tl::expected<std::string, OsError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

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

// Removes the temporary files that replace_file_atomically(target) left beside `target` in processes that
// ended before they could rename or remove them (killed during a save). A file named with the id of a live
// process is kept: that process may be writing it now. Call before this process replaces `target` itself:
// a file named with this process's own id is then a leftover of an earlier process that had the same id.
// Returns the names of the files removed; failures (an unreadable folder, a file already gone) are skipped.
std::vector<std::string> remove_stale_temporary_files(const std::filesystem::path& target);

namespace detail {
// The process id in the name of a temporary file of replace_file_atomically() for a target named
// `target_name`: ".{target_name}.{pid}.{16 hexadecimal digits}.tmp". Nullopt for any other name.
std::optional<std::uint32_t> temporary_file_writer(std::string_view file_name, std::string_view target_name);

// The flush to disk that replace_file_atomically() makes before its rename (::fsync). Tests swap in one
// that fails, as a failing disk does, to show that the old file survives. Returns the previous one.
using FlushFunction = int (*)(int fd);
FlushFunction exchange_flush(FlushFunction flush);
}  // namespace detail

}  // namespace veltrin::platform
