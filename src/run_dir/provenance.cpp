#include "run_dir/provenance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/format.hpp"
#include "common/utf8.hpp"

namespace tarvosk::run_dir {

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    std::string data;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Error err = last_os_error();
            ::close(fd);
            return fail(std::move(err));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (!data)
        return fail(std::move(data.error()).context(fmt::format("Cannot read {} for SHA-256", debug(path))));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data->data(), data->size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return fail(fmt::format("SHA-256 of {} failed", debug(path)));
    }
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// gethostname() returns the kernel's host name, the same text the hostname
// command prints, without starting a process.
std::string hostname() {
    char buffer[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
    std::string_view name(buffer);
    const auto first = name.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return "";
    const auto last = name.find_last_not_of(" \t\n\r\f\v");
    name = name.substr(first, last - first + 1);
    if (!is_utf8(name)) return "unknown";
    return std::string(name);
}

}  // namespace tarvosk::run_dir
