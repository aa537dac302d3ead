/*
 * Computes input-file digests and the host name for metadata.json. sha256_file streams a regular
 * file through an OpenSSL SHA-256 context in 1 MiB reads and returns the digest as lower-case hex.
 * hostname asks the kernel for the name, then trims and checks it.
 */
#include "run_dir/provenance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/utf8.hpp"

namespace tarvosk::run_dir {

Result<std::string> sha256_file(const std::filesystem::path& path) {
    // Read failures are wrapped with the path. Failures of the digest engine itself get their own
    // message instead.
    const auto context = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Cannot read {} for SHA-256", debug(path))));
    };
    auto file = open_regular_file(path);
    if (!file) return context(std::move(file.error()));
    // The context is freed by EVP_MD_CTX_free on every return path.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        return fail(fmt::format("SHA-256 of {} failed", debug(path)));
    }
    // In pieces: a field file can be gigabytes.
    std::vector<char> buffer(std::size_t{1} << 20);
    while (true) {
        auto got = read_full(file->fd.get(), buffer.data(), buffer.size());
        if (!got) return context(std::move(got.error()));
        // A read that returns 0 bytes ends the loop; an empty file goes straight to finalisation.
        if (*got == 0) break;
        if (EVP_DigestUpdate(md.get(), buffer.data(), *got) != 1) {
            return fail(fmt::format("SHA-256 of {} failed", debug(path)));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
        return fail(fmt::format("SHA-256 of {} failed", debug(path)));
    }
    std::string hex;
    hex.reserve(length * 2);
    // Each digest byte becomes two lower-case hex digits, so a 32-byte SHA-256 gives 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// gethostname() returns the kernel's host name, the same text the hostname
// command prints, without starting a process.
std::string hostname() {
    // The buffer is zero-filled and gethostname is told it is one byte shorter than it is, so the
    // last byte stays NUL even when the name is truncated without a terminator.
    char buffer[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
    std::string_view name(buffer);
    const auto first = name.find_first_not_of(" \t\n\r\f\v");
    // A name made only of white space gives an empty string, not "unknown".
    if (first == std::string_view::npos) return "";
    const auto last = name.find_last_not_of(" \t\n\r\f\v");
    name = name.substr(first, last - first + 1);
    // The UTF-8 check is applied to the name after trimming.
    if (!is_utf8(name)) return "unknown";
    return std::string(name);
}

}  // namespace tarvosk::run_dir
