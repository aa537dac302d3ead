// The lock of a run or sweep directory: an advisory flock on DIR/.tarvosk.lock,
// held by the one process that works in the directory (a run, a sweep, a
// resume of either) and released by the kernel when that process ends, however
// it ends. The file names its holder (process, host, time taken) for the
// message of a process that is refused, and is removed when the lock is let go.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::run_dir {

inline constexpr const char* kLockFileName = ".tarvosk.lock";

class DirectoryLock {
public:
    // Takes the lock of the existing directory `dir` without waiting. Held
    // elsewhere: "{what} {dir:?} is in use by another tarvosk process (pid N on
    // HOST since TIME)". On a file system without locks the result holds no
    // lock (a warning says so) rather than refusing every run there.
    static Result<DirectoryLock> acquire(const std::filesystem::path& dir, std::string_view what);

    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() { release(); }

    // Removes the lock file (while still holding it, so nobody can take a lock
    // on a file that is about to vanish) and lets go. Idempotent.
    void release();

private:
    DirectoryLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace tarvosk::run_dir
