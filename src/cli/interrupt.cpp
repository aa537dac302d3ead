/*
 * Shares process-wide state between the signal handler and the guards: an atomic that holds the
 * last signal number, a nesting depth, and the actions that were installed before. Constructors
 * and destructors of `InterruptGuard` must pair up. Only the step from depth 0 to 1 installs the
 * handlers, and only the step back to 0 restores them. `received` polls the atomic without
 * clearing it.
 */
#include "cli/interrupt.hpp"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <string>

namespace tarvosk::cli {

namespace {

// Zero means no signal; any other value is the number the handler stored. The static_assert below
// makes sure storing it from a signal handler needs no lock.
std::atomic<int> g_signal{0};
// Guards alive: only the outermost installs and restores the handlers.
int g_depth = 0;
static_assert(std::atomic<int>::is_always_lock_free);

// Filled by the outermost constructor and written back by the outermost destructor.
struct sigaction g_old_int{};
struct sigaction g_old_term{};

// The handler does nothing but store the number. Relaxed order is enough because readers only need
// the value itself.
extern "C" void on_stop_signal(int signal) { g_signal.store(signal, std::memory_order_relaxed); }

}  // namespace

InterruptGuard::InterruptGuard() {
    if (g_depth++ > 0) return;
    g_signal.store(0);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    // An empty mask blocks no other signals while the handler runs.
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second signal takes the default action
    sigaction(SIGINT, &action, &g_old_int);
    sigaction(SIGTERM, &action, &g_old_term);
}

InterruptGuard::~InterruptGuard() {
    // Inner destructors only decrement, leaving the handlers and any recorded signal in place.
    if (--g_depth > 0) return;
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
}

// With `SA_RESETHAND` a second signal takes the default action instead of reaching the handler, so
// the value seen here is the first signal received.
std::optional<int> InterruptGuard::received() {
    const int s = g_signal.load(std::memory_order_relaxed);
    if (s == 0) return std::nullopt;
    return s;
}

// Any signal other than these two is shown by its number, for example "signal 1".
std::string signal_name(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return fmt::format("signal {}", signal);
}

}  // namespace tarvosk::cli
