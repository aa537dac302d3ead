#include "run_dir/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::run_dir {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk::run_dir";
// A holder that removes the file between our open and our lock makes us try
// again with a new file; a few rounds are plenty.
constexpr int kAttempts = 8;
constexpr std::size_t kMaxHolderBytes = 512;

bool same_file(int fd, const fs::path& path) {
    struct stat a = {};
    struct stat b = {};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "pid 1234 on node7 since 2025-01-31T08:15:02Z" from the holder's line
// "1234 node7 2025-01-31T08:15:02Z"; a generic text when the holder has not
// written it yet.
std::string holder_text(int fd) {
    char buffer[kMaxHolderBytes];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    std::string_view line(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return "it holds the directory's lock";
    return fmt::format("pid {} on {} since {}", line.substr(0, first),
                       line.substr(first + 1, second - first - 1), line.substr(second + 1));
}

bool locks_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const fs::path& dir, std::string_view what) {
    const fs::path path = dir / kLockFileName;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0) {
            return fail(last_os_error().context(fmt::format("Cannot lock {} {}", what, debug(dir))));
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                return fail(fmt::format("{} {} is in use by another tarvosk process ({})", what, debug(dir),
                                        holder_text(fd.get())));
            }
            if (locks_unsupported(err)) {
                log::warn(kTarget, "{} {} cannot be locked ({}): nothing keeps a second process out of it",
                          what, debug(dir), os_error(err).message());
                ::unlink(path.c_str());
                return DirectoryLock(-1, {});
            }
            return fail(os_error(err).context(fmt::format("Cannot lock {} {}", what, debug(dir))));
        }
        // The previous holder removes the file just before it lets go: a lock
        // on a file no longer at the path is worth nothing.
        if (!same_file(fd.get(), path)) continue;
        const std::string line =
            fmt::format("{} {} {}\n", ::getpid(), hostname(), clock::rfc3339_utc_seconds_z(clock::now()));
        if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), line)) {
            log::debug(kTarget, "Cannot record the holder in {}", debug(path));
        }
        return DirectoryLock(fd.release(), path);
    }
    return fail(fmt::format("Cannot lock {} {}: its lock file keeps changing", what, debug(dir)));
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

void DirectoryLock::release() {
    if (fd_ < 0) return;
    if (same_file(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvosk::run_dir
