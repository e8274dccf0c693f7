/*
 * Owns one descriptor and places a non-blocking flock on it. The file is opened first and locked
 * second; a still_at check after locking tells whether the path still leads to the locked file. A
 * move leaves -1 and an unlocked flag behind, so one object closes the descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veltrin::platform {

tl::expected<FileLock, OsError> FileLock::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(OsError{errno});
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor gives up the lock held through it before the other one is
        // taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

tl::expected<FileLock::Outcome, OsError> FileLock::try_lock() {
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return Outcome::Locked;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Outcome::HeldElsewhere;
        return tl::unexpected(OsError{errno});
    }
}

void FileLock::unlock() {
    if (locked_) ::flock(fd_, LOCK_UN);
    locked_ = false;
}

bool FileLock::still_at(const std::filesystem::path& path) const {
    struct stat open_file {};
    struct stat named {};
    if (::fstat(fd_, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace veltrin::platform
