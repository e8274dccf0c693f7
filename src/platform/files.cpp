#include "platform/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <random>
#include <system_error>

#include "platform/process.h"
#include "util/write_blocking.h"

namespace veltrin::platform {
namespace {

tl::unexpected<OsError> last_error() { return tl::unexpected(OsError{errno}); }

// Closes the descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result: on some file systems a deferred write error surfaces here.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// The writer's id is in the name so that a later start can tell a killed writer's leftover from a file
// that a live process is still writing (remove_stale_temporary_files).
std::string temporary_name(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".{}.{}.{:016x}.tmp", target.filename().string(), ::getpid(), random());
}

constexpr std::size_t RANDOM_DIGITS = 16;

}  // namespace

std::string OsError::text() const {
    if (!what.empty()) return what;
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::uint32_t> permission_bits(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(info.st_mode & 07777);
}

tl::expected<std::string, OsError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked before any read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (S_ISDIR(info.st_mode)) return tl::unexpected(OsError{EISDIR});
    if (!S_ISREG(info.st_mode)) return tl::unexpected(OsError{0, "not a regular file"});
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return tl::unexpected(OsError{EFBIG});
    std::string bytes;
    char chunk[16384];
    for (;;) {
        // The size may change while reading: the bound holds for what is actually read.
        if (bytes.size() > max_bytes) return tl::unexpected(OsError{EFBIG});
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

tl::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return last_error();
    if (!write_blocking(fd.get(), bytes)) return last_error();
    if (fd.close() != 0) return last_error();
    return {};
}

tl::expected<void, OsError> create_private_directories(const std::filesystem::path& folder) {
    // Leaf first, parents only when the leaf's parent is missing: existing folders are never touched,
    // and a file in the way is reported with the error of the step that met it.
    if (folder.empty()) return {};
    const auto is_directory = [&folder] {
        struct stat info {};
        return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    int error = errno;
    if (error != ENOENT) {
        if (is_directory()) return {};
        return tl::unexpected(OsError{error});
    }
    const auto parent = folder.parent_path();
    if (parent == folder) return tl::unexpected(OsError{error});
    if (auto created = create_private_directories(parent); !created) return created;
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    error = errno;
    if (is_directory()) return {};
    return tl::unexpected(OsError{error});
}

std::optional<std::uint32_t> detail::temporary_file_writer(std::string_view file_name,
                                                           std::string_view target_name) {
    const std::string prefix = "." + std::string(target_name) + ".";
    constexpr std::string_view SUFFIX = ".tmp";
    if (target_name.empty() || !file_name.starts_with(prefix) || !file_name.ends_with(SUFFIX)) {
        return std::nullopt;
    }
    std::string_view middle = file_name.substr(prefix.size());
    middle.remove_suffix(SUFFIX.size());
    const auto dot = middle.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = middle.substr(0, dot);
    const std::string_view random = middle.substr(dot + 1);
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (random.size() != RANDOM_DIGITS || !std::all_of(random.begin(), random.end(), is_hex)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (error != std::errc{} || end != pid.data() + pid.size()) return std::nullopt;
    return value;
}

std::vector<std::string> remove_stale_temporary_files(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string target_name = target.filename().string();
    std::vector<std::string> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path path = it->path();
        const std::string name = path.filename().string();
        const auto writer = detail::temporary_file_writer(name, target_name);
        if (!writer) continue;
        if (*writer != current_process_id() && process_alive(*writer)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

namespace {
std::atomic<detail::FlushFunction> flush_function{&::fsync};
}  // namespace

detail::FlushFunction detail::exchange_flush(FlushFunction flush) { return flush_function.exchange(flush); }

tl::expected<void, OsError> replace_file_atomically(const std::filesystem::path& target,
                                                    std::string_view bytes) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::filesystem::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
        temporary = folder / temporary_name(target);
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return last_error();
    }
    if (raw < 0) return tl::unexpected(OsError{EEXIST});
    Fd fd(raw);

    const auto fail = [&temporary] {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return tl::unexpected(OsError{saved});
    };
    // Exactly 0600 whatever the umask; the file holds API keys and the console password.
    if (::fchmod(fd.get(), 0600) != 0) return fail();
    if (!write_blocking(fd.get(), bytes)) return fail();
    if (flush_function.load()(fd.get()) != 0) return fail();
    if (fd.close() != 0) return fail();
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail();

    // Make the rename itself durable. The new file is already in place, so a failure here is not
    // reported: the caller's data is written and visible.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace veltrin::platform
