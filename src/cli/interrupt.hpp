// A run stops cleanly on SIGINT or SIGTERM (Ctrl-C, or a sweep stopping its
// child): the first signal only sets a flag that the batch driver checks between
// steps, so the run can record "interrupted" in metadata.json before it exits
// with status 1. The handlers reset themselves, so a second signal ends the
// process at once.
#pragma once

#include <optional>
#include <string_view>

namespace tarvosk::cli {

class InterruptGuard {
public:
    // Installs the handlers (and clears any earlier signal); the destructor
    // restores the previous ones. A guard made while another lives changes
    // nothing, so a signal received under the outer one is kept.
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // The signal received since the guard was installed, if any.
    static std::optional<int> received();
};

// "SIGINT", "SIGTERM", or "signal {n}".
std::string signal_name(int signal);

}  // namespace tarvosk::cli
