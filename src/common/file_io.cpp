#include "common/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace tarvosk {

namespace {

// The kind of a file that is not a regular file, for the refusal message.
std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

Error not_regular(mode_t mode) { return Error(fmt::format("not a regular file ({})", kind_of(mode))); }

std::atomic<unsigned> temp_counter{0};

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
    // Look before opening: opening a FIFO blocks until a writer comes, and
    // opening a device can have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
    // O_NONBLOCK: should the path be swapped for a FIFO in between, the open
    // still returns at once and the check below refuses it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return fail(last_os_error());
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> read_full(int fd, void* dst, std::size_t n) {
    auto* out = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, out + done, std::min<std::size_t>(n - done, std::size_t{1} << 30));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_regular_file(path);
    if (!file) return fail(std::move(file.error()));
    const auto too_large = [&](std::uint64_t size) {
        return fail(fmt::format("the file is {} bytes, more than the {} bytes allowed", size, max_bytes));
    };
    if (file->size > max_bytes) return too_large(file->size);
    // Read one byte more than the size: a file that grew since is still
    // read whole, up to the bound.
    std::string data(static_cast<std::size_t>(file->size) + 1, '\0');
    std::size_t have = 0;
    while (true) {
        auto got = read_full(file->fd.get(), data.data() + have, data.size() - have);
        if (!got) return fail(std::move(got.error()));
        have += *got;
        if (have < data.size()) break;
        if (have > max_bytes) return too_large(have);
        data.resize(std::min<std::uint64_t>(data.size() * 2, max_bytes + 1));
    }
    data.resize(have);
    return data;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, unsigned mode) {
    // A directory at the target (".", "out/") would only fail at the rename.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    const std::filesystem::path dir = target.parent_path();
    const std::string name = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temp =
            dir / fmt::format(".{}.{}-{}.tmp", name, static_cast<long>(::getpid()), temp_counter++);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return AtomicFile(target, std::move(temp), fd);
        if (errno != EEXIST || attempt >= 100) return fail(last_os_error());
    }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (committed_) return;
    fd_.reset();
    ::unlink(temp_.c_str());
    committed_ = true;
}

Result<void> AtomicFile::write(std::string_view bytes) {
    if (auto r = write_all(fd_.get(), bytes); !r) {
        discard();
        return r;
    }
    return {};
}

Result<void> AtomicFile::commit() {
    if (committed_) return fail("the file was already closed");
    // fsync first: a file system that reserves space late reports a full disk
    // here, and the rename never publishes data that is not on the device.
    const auto fail_with_errno = [&]() -> Result<void> {
        Error err = last_os_error();
        discard();
        return fail(std::move(err));
    };
    if (::fsync(fd_.get()) != 0 && errno != EINVAL && errno != EROFS) return fail_with_errno();
    if (::close(fd_.release()) != 0) return fail_with_errno();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail_with_errno();
    committed_ = true;
    return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    auto file = AtomicFile::create(path, mode);
    if (!file) return fail(std::move(file.error()));
    if (auto r = file->write(bytes); !r) return r;
    return file->commit();
}

}  // namespace tarvosk
