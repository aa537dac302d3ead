/*
 * Fills the whole span from getrandom, advancing past each partial read and retrying a call
 * interrupted by a signal. Any other failure is returned with context, and an empty span succeeds
 * without a call.
 */
#include "random/entropy.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tarvosk::random {

Result<void> fill_from_entropy(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error().context("Failed to read the system entropy source"));
        }
        done += std::size_t(n);
    }
    return {};
}

}  // namespace tarvosk::random
