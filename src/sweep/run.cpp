// Running a sweep: the manifest, then one child `run` of this executable per
// point, one at a time.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "sweep/manifest.hpp"
#include "sweep/sweep.hpp"

extern char** environ;

namespace tarvosk::sweep {

namespace {

constexpr std::string_view kTarget = "tarvosk::sweep";
// The running executable, whatever happens to its file on disk meanwhile.
constexpr const char* kSelfExe = "/proc/self/exe";

// How a child ended: its exit code, or none when a signal ended it.
using ExitCode = std::optional<int>;

// Starts `program` with `argv` (no shell), inheriting the standard streams,
// and waits for it.
Result<ExitCode> spawn_and_wait(const char* program, const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    std::fflush(nullptr);  // nothing of ours may be written twice by the child
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, nullptr, nullptr, cargv.data(), environ);
    if (rc != 0) return fail(os_error(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    if (WIFEXITED(status)) return ExitCode(WEXITSTATUS(status));
    return ExitCode{};
}

Result<void> prepare_sweep_dir(const SweepSpec& spec) {
    const auto& dir = spec.sweep_dir;
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(dir, ec);
    const bool exists = !ec && st.type() != std::filesystem::file_type::not_found;
    if (exists) {
        if (!spec.overwrite) {
            return fail(
                fmt::format("Sweep directory {} already exists.\nUse --overwrite to replace it, or omit -o "
                            "to auto-number.",
                            debug(dir)));
        }
        std::filesystem::remove_all(dir, ec);
        if (ec) return fail(os_error(ec.value()).context(fmt::format("Cannot remove {}", debug(dir))));
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(
            os_error(ec.value()).context(fmt::format("Cannot create sweep directory: {}", debug(dir))));
    }
    return {};
}

SweepManifest initial_manifest(const SweepSpec& spec) {
    SweepManifest m;
    m.deck = spec.deck;
    for (const auto& p : spec.params) m.params.push_back({p.key, p.values});
    const std::size_t n = spec.params.empty() ? 0 : spec.params.front().values.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<overrides::ConfigOverride> ovs;
        for (const auto& p : spec.params) ovs.push_back({p.key, p.values[i]});
        ManifestRun run;
        run.label = make_run_label(ovs);
        run.run_dir = run.label;
        for (auto& o : ovs) run.overrides.push_back({std::move(o.key), std::move(o.value)});
        run.status = "pending";
        m.runs.push_back(std::move(run));
    }
    m.started_at = clock::rfc3339_utc(clock::now());
    return m;
}

}  // namespace

Result<void> run_sweep(const SweepSpec& spec) {
    if (auto r = prepare_sweep_dir(spec); !r) return r;

    SweepManifest manifest = initial_manifest(spec);
    if (auto r = write_manifest(spec.sweep_dir, manifest); !r) return r;

    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(kSelfExe, ec);
    if (ec) {
        return fail(os_error(ec.value()).context("Cannot determine path to current executable"));
    }

    const std::size_t n = manifest.runs.size();
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ManifestRun& run = manifest.runs[i];
        run.status = "running";
        if (auto r = write_manifest(spec.sweep_dir, manifest); !r) return r;
        log::info(kTarget, "── sweep {}/{}: {} ──", i + 1, n, run.label);

        std::vector<std::string> argv = {exe.string(), "run", spec.deck, "-o",
                                         (spec.sweep_dir / run.run_dir).string()};
        argv.insert(argv.end(), spec.run_options.begin(), spec.run_options.end());
        for (const auto& o : run.overrides) {
            argv.push_back("--set");
            argv.push_back(o.key + "=" + o.value);
        }
        auto code = spawn_and_wait(kSelfExe, argv);
        if (!code) {
            return fail(std::move(code.error())
                            .context(fmt::format("Failed to launch sweep run {}", debug(run.label))));
        }
        if (*code == ExitCode(0)) {
            run.status = "complete";
            ++succeeded;
            log::info(kTarget, "  → complete");
        } else {
            run.status = "failed";
            ++failed;
            log::warn(kTarget, "  → FAILED (exit {}) — continuing sweep", debug(*code));
        }
        if (auto r = write_manifest(spec.sweep_dir, manifest); !r) return r;
    }

    manifest.completed_at = clock::rfc3339_utc(clock::now());
    if (auto r = write_manifest(spec.sweep_dir, manifest); !r) return r;

    log::info(kTarget, "Sweep complete: {}/{} succeeded, {} failed", succeeded, n, failed);
    log::info(kTarget, "Sweep directory: {}", debug(spec.sweep_dir));
    if (failed > 0) {
        return fail(fmt::format("{} sweep run(s) failed — see sweep_manifest.json for details", failed));
    }
    return {};
}

}  // namespace tarvosk::sweep
