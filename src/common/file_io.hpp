// Files in and out, the careful way every reader and writer of ours uses:
// reads open regular files only and stop at a size bound; writes go to a
// temporary name beside the target and are renamed into place, so a reader
// never sees half a file and a symbolic link at the target is replaced, never
// written through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk {

// Size bounds of whole-file reads, by what the file holds.
inline constexpr std::uint64_t kMaxDeckBytes = std::uint64_t{16} << 20;   // decks, legacy JSON configs
inline constexpr std::uint64_t kMaxJsonBytes = std::uint64_t{1} << 30;    // metadata, manifests, sidecars
inline constexpr std::uint64_t kMaxFontBytes = std::uint64_t{64} << 20;   // TrueType fonts

// Writes every byte, retrying short writes and interrupted calls; a failure is
// the system's error ("No space left on device (os error 28)").
Result<void> write_all(int fd, std::string_view bytes);

// An open file descriptor, closed when dropped.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// An open regular file and its size when it was opened.
struct RegularFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// Opens a file for reading only if it is a regular file (symbolic links
// followed). Anything else is refused at once without blocking or reading:
// "not a regular file (a FIFO)", "(a directory)", "(a character device)" ...
// Other failures are the system's error.
Result<RegularFile> open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes` bytes; a larger
// file is refused before it is read: "the file is {} bytes, more than the {}
// bytes allowed".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Reads exactly `n` bytes (less only at the end of the file); the count read.
Result<std::size_t> read_full(int fd, void* dst, std::size_t n);

// A new file written under a temporary name in the target's directory and
// renamed over the target by `commit`. Dropped without a commit, the temporary
// file is removed and the target is left as it was.
class AtomicFile {
public:
    // Creates the temporary file (mode 0666, or `mode`, before the umask).
    static Result<AtomicFile> create(const std::filesystem::path& target, unsigned mode = 0666);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    Result<void> write(std::string_view bytes);
    // Flushes the data to the device, closes the file and renames it over the
    // target; every failure is the system's error and leaves the target alone.
    Result<void> commit();

    const std::filesystem::path& target() const { return target_; }
    // The temporary file, for a library that writes by path (HDF5): it was made
    // by this object (never a link), and it is what `commit` renames.
    const std::filesystem::path& temp_path() const { return temp_; }

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    FileDescriptor fd_;
    bool committed_ = false;
};

// Replaces the file at `path` whole with `bytes` through an AtomicFile.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace tarvosk
