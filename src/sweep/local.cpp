// The local executor: every point a child `run` of this executable, at most
// `max_parallel` at a time, the manifest rewritten after every transition. The
// sweep waits with SIGCHLD, SIGINT and SIGTERM blocked and taken one at a time
// by sigwaitinfo, so an interrupt can never slip in between a check and a wait.
#include <fmt/format.h>
#include <signal.h>

#include <map>
#include <system_error>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "sweep/execute.hpp"
#include "sweep/process.hpp"

namespace tarvosk::sweep {

namespace {

constexpr std::string_view kTarget = "tarvosk::sweep";

// Blocks SIGCHLD, SIGINT and SIGTERM for its lifetime.
class BlockedSignals {
public:
    BlockedSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGCHLD);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~BlockedSignals() {
        // A pending SIGCHLD of a reaped child must not reach the old disposition.
        struct timespec zero{};
        while (sigtimedwait(&set_, nullptr, &zero) == SIGCHLD) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

    // The next of the three signals (SIGCHLD after a child ended).
    int wait() const {
        while (true) {
            const int sig = sigwaitinfo(&set_, nullptr);
            if (sig > 0) return sig;
        }
    }

private:
    sigset_t set_;
    sigset_t previous_;
};

std::string_view signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

Result<void> execute_local(const SweepContext& context, SweepManifest& manifest,
                           std::span<const std::size_t> points, std::uint32_t max_parallel) {
    const std::size_t n = manifest.runs.size();
    std::size_t succeeded = 0, failed = 0, interrupted_points = 0;
    std::size_t next = 0;
    std::map<pid_t, std::size_t> active;  // child -> point
    int interrupt = 0;
    const auto write = [&] { return write_manifest(context.sweep_dir, manifest); };

    manifest.status = "running";
    if (auto r = write(); !r) return r;

    BlockedSignals signals;
    // Stops the children on an error return, so none is left running, and
    // leaves no point or sweep showing as running.
    const auto stop_all = [&] {
        for (const auto& [pid, point] : active) ::kill(pid, SIGTERM);
        for (const auto& [pid, point] : active) {
            (void)wait_child(pid);
            manifest.runs[point].status = "interrupted";
        }
        active.clear();
        manifest.status = "failed";
        (void)write();
    };

    while (true) {
        while (!interrupt && active.size() < std::max<std::uint32_t>(max_parallel, 1) && next < points.size()) {
            const std::size_t i = points[next++];
            ManifestRun& run = manifest.runs[i];
            run.status = "running";
            if (auto r = write(); !r) {
                stop_all();
                return r;
            }
            log::info(kTarget, "── sweep {}/{}: {} ──", i + 1, n, run.label);
            auto pid = spawn_child(context.exe, point_run_argv(context, manifest, run));
            if (!pid) {
                Error error = std::move(pid.error())
                                  .context(fmt::format("Failed to launch sweep run {}", debug(run.label)));
                run.status = "failed";
                run.error = error.one_line();
                stop_all();
                return fail(std::move(error));
            }
            active.emplace(*pid, i);
        }
        if (active.empty()) break;

        const int sig = signals.wait();
        if (sig == SIGINT || sig == SIGTERM) {
            if (!interrupt) {
                interrupt = sig;
                log::warn(kTarget, "{} received — stopping {} running point(s)", signal_name(sig), active.size());
                for (const auto& [pid, point] : active) ::kill(pid, SIGTERM);
            } else {
                // A second interrupt: the children get no more time to finish.
                for (const auto& [pid, point] : active) ::kill(pid, SIGKILL);
            }
            continue;
        }
        for (auto it = active.begin(); it != active.end();) {
            auto ended = poll_child(it->first);
            if (ended && !*ended) {
                ++it;
                continue;
            }
            ManifestRun& run = manifest.runs[it->second];
            const ExitCode code = ended ? **ended : ExitCode{};
            if (code == ExitCode(0)) {
                run.status = "complete";
                ++succeeded;
                if (max_parallel > 1) {
                    log::info(kTarget, "  → {}: complete", run.label);
                } else {
                    log::info(kTarget, "  → complete");
                }
            } else if (interrupt) {
                run.status = "interrupted";
                ++interrupted_points;
                log::warn(kTarget, "  → {}: interrupted", run.label);
            } else {
                run.status = "failed";
                ++failed;
                if (max_parallel > 1) {
                    log::warn(kTarget, "  → {}: FAILED (exit {}) — continuing sweep", run.label, debug(code));
                } else {
                    log::warn(kTarget, "  → FAILED (exit {}) — continuing sweep", debug(code));
                }
            }
            it = active.erase(it);
            if (auto r = write(); !r) {
                stop_all();
                return r;
            }
        }
    }

    if (interrupt) {
        manifest.status = "interrupted";
        if (auto r = write(); !r) return r;
        return fail(fmt::format(
            "Sweep interrupted by {}: {} point(s) stopped, {} not started\nResume with: tarvosk sweep "
            "--resume {}",
            signal_name(interrupt), interrupted_points, points.size() - next, context.sweep_dir.string()));
    }

    bool all_complete = true;
    for (const auto& r : manifest.runs) all_complete = all_complete && r.status == "complete";
    manifest.completed_at = clock::rfc3339_utc(clock::now());
    manifest.status = all_complete ? "complete" : "failed";
    if (auto r = write(); !r) return r;

    log::info(kTarget, "Sweep complete: {}/{} succeeded, {} failed", succeeded, points.size(), failed);
    log::info(kTarget, "Sweep directory: {}", debug(context.sweep_dir));
    if (failed > 0) {
        return fail(fmt::format("{} sweep run(s) failed — see sweep_manifest.json for details", failed));
    }
    return {};
}

}  // namespace tarvosk::sweep
