#pragma once

// An exclusive advisory lock on a whole file (flock), held by an open descriptor. The lock goes away
// when the descriptor is closed, also when the process dies, so a crashed server never leaves a lock
// behind.

#include <filesystem>
#include <tl/expected.hpp>

#include "platform/files.h"

namespace veltrin::platform {

class FileLock {
public:
    enum class Outcome { Locked, HeldElsewhere };

    // Opens `path` for writing, creating it (mode 0600) or truncating it. Nothing is locked yet.
    static tl::expected<FileLock, OsError> open(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // closes the file, which releases a lock still held

    // Takes the exclusive lock without waiting. HeldElsewhere when another open file description holds it.
    tl::expected<Outcome, OsError> try_lock();
    // Releases the lock (the file stays open).
    void unlock();
    bool locked() const { return locked_; }

    // True while the path still names the file this lock was opened on. A lock on a file that someone
    // has deleted (or replaced) in the meantime protects nothing.
    bool still_at(const std::filesystem::path& path) const;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace veltrin::platform
