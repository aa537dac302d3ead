// Starting, resuming and carrying out a sweep: the sweep directory, the
// manifest with every point, then the chosen executor.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>

#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "random/entropy.hpp"
#include "run_dir/provenance.hpp"
#include "setup/simulation.hpp"
#include "sweep/execute.hpp"
#include "sweep/manifest.hpp"
#include "sweep/status.hpp"
#include "sweep/sweep.hpp"

namespace tarvosk::sweep {

namespace fs = std::filesystem;

namespace {

// The log target under which this file's info messages are reported.
constexpr std::string_view kTarget = "tarvosk::sweep";
// The running executable, whatever happens to its file on disk meanwhile.
constexpr const char* kSelfExe = "/proc/self/exe";
constexpr std::string_view kSeedKey = "source.seed";

// symlink_status does not follow links, so a dangling symlink still counts as an existing entry;
// an error while reading the status counts as no entry.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// An existing entry is refused unless --overwrite is set, in which case it is removed with
// everything below it; create_directories then makes the directory and any missing parents.
Result<void> prepare_sweep_dir(const SweepSpec& spec) {
    const auto& dir = spec.sweep_dir;
    if (entry_exists(dir)) {
        if (!spec.overwrite) {
            return fail(
                fmt::format("Sweep directory {} already exists.\nUse --overwrite to replace it, or omit -o "
                            "to auto-number.",
                            debug(dir)));
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return fail(os_error(ec.value()).context(fmt::format("Cannot remove {}", debug(dir))));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return fail(
            os_error(ec.value()).context(fmt::format("Cannot create sweep directory: {}", debug(dir))));
    }
    return {};
}

// The first seed of the replicas: --seed, else the deck's own, else one drawn
// from the system's entropy source (recorded in the manifest like the others).
Result<std::uint64_t> base_seed(const SweepSpec& spec) {
    // The seed is chosen in this order: --seed, then the deck's source.seed, then the entropy
    // source. The deck is read only when --seed is absent.
    if (spec.seed) return *spec.seed;
    setup::LoadOptions options;
    options.run = false;
    auto read = setup::load(spec.deck, {}, options, setup::Stage::Read);
    // A load that succeeds without yielding a deck is turned into a read error, so the single
    // check below covers every way the read can fail.
    if (read && !read->deck && !read->read_error)
        read->read_error = Error(fmt::format("{} is not a TOML deck", debug(spec.deck)));
    if (!read || read->read_error) {
        Error error = read ? *read->read_error : read.error();
        return fail(std::move(error).context(
            fmt::format("Cannot read the seed of {} for --replicas (or give --seed N)", debug(spec.deck))));
    }
    if (read->deck->source.seed) return *read->deck->source.seed;
    std::uint64_t seed = 0;
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
    // The entropy source fills the 8 bytes of seed in place through a byte view.
    if (auto r = random::fill_from_entropy(bytes); !r) return fail(std::move(r.error()));
    seed >>= 1;  // leaves room for seed + K - 1
    log::info(kTarget, "The deck has no seed: replicas use seeds from {}", seed);
    return seed;
}

// Points come in the order given by sweep_points. With replicas, each point is repeated once per
// seed, with the seeds varying fastest, and source.seed is added as one more param. For example, 2
// points with --replicas 3 from seed 10 give 6 runs: p0 with seeds 10, 11 and 12, then p1 with
// seeds 10, 11 and 12.
Result<SweepManifest> initial_manifest(const SweepSpec& spec) {
    SweepManifest m;
    m.deck = spec.deck;
    for (const auto& p : spec.params) m.params.push_back({p.key, p.values});
    auto points = sweep_points(spec.params, spec.combine);
    if (spec.replicas) {
        auto seed = base_seed(spec);
        if (!seed) return fail(std::move(seed.error()));
        const std::uint32_t k = *spec.replicas;
        // This check comes before any addition, so seed + r for the last replica (r = k - 1)
        // cannot wrap past the largest uint64.
        if (*seed > std::numeric_limits<std::uint64_t>::max() - (k - 1)) {
            return fail(fmt::format("--replicas {} from seed {} runs past the largest seed", k, *seed));
        }
        ManifestParam seeds{std::string(kSeedKey), {}};
        for (std::uint32_t r = 0; r < k; ++r) seeds.values.push_back(std::to_string(*seed + r));
        std::vector<std::vector<overrides::ConfigOverride>> replicated;
        for (const auto& point : points) {
            for (const auto& s : seeds.values) {
                auto with_seed = point;
                with_seed.push_back({std::string(kSeedKey), s});
                replicated.push_back(std::move(with_seed));
            }
        }
        points = std::move(replicated);
        m.params.push_back(std::move(seeds));
        m.replicas = k;
    }
    for (auto& ovs : points) {
        ManifestRun run;
        run.label = make_run_label(ovs);
        // A run's directory name is its label, relative to the sweep directory.
        run.run_dir = run.label;
        for (auto& o : ovs) run.overrides.push_back({std::move(o.key), std::move(o.value)});
        run.status = "pending";
        m.runs.push_back(std::move(run));
    }
    m.started_at = clock::rfc3339_utc(clock::now());
    m.combine = std::string(combine_name(spec.combine));
    m.executor = std::string(executor_name(spec.execution.executor));
    m.run_args = spec.execution.run_args;
    return m;
}

Result<void> execute(const SweepContext& context, SweepManifest& manifest,
                     std::span<const std::size_t> points, const ExecutionOptions& options) {
    // The local executor runs one point at a time unless a maximum parallelism is given.
    if (options.executor == Executor::Slurm) return submit_slurm(context, manifest, points, options);
    return execute_local(context, manifest, points, options.max_parallel.value_or(1));
}

// A line of a text file by number (from 0), without its line break.
Result<std::string> line_of(const fs::path& path, std::uint64_t index) {
    // The read is capped at kMaxJsonBytes.
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(path))));
    std::size_t start = 0;
    // Skips `index` line breaks. For example, in "4\n7\n9\n", index 2 moves start to byte 4 and
    // returns "9".
    for (std::uint64_t i = 0; i < index; ++i) {
        start = text->find('\n', start);
        if (start == std::string::npos) break;
        ++start;
    }
    if (start == std::string::npos || start >= text->size()) {
        return fail(fmt::format("{} has no line {}", debug(path), index + 1));
    }
    const auto end = text->find('\n', start);
    return text->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Result<std::uint64_t> parse_index(std::string_view text, std::string_view what) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits: an empty text, a sign, or trailing characters such as "12\r"
    // or a space are refused, as is a value too large for 64 bits.
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) {
        return fail(fmt::format("{} is not an index: {}", what, debug(text)));
    }
    return v;
}

}  // namespace

Result<fs::path> self_exe() {
    std::error_code ec;
    auto exe = fs::read_symlink(kSelfExe, ec);
    if (ec) return fail(os_error(ec.value()).context("Cannot determine path to current executable"));
    return exe;
}

std::vector<std::string> point_run_argv(const SweepContext& context, const SweepManifest& manifest,
                                        const ManifestRun& run) {
    const fs::path run_dir = context.sweep_dir / run.run_dir;
    std::vector<std::string> argv = {context.exe.string(), "run", manifest.deck, "-o", run_dir.string()};
    // --overwrite is added only when the point's directory is already there, for example one left
    // by an earlier attempt at a point being resumed, so that run accepts it.
    if (entry_exists(run_dir)) argv.push_back("--overwrite");
    for (const auto& o : run.overrides) {
        argv.push_back("--set");
        argv.push_back(o.key + "=" + o.value);
    }
    // The sweep-wide run_args come last, after every --set.
    argv.insert(argv.end(), manifest.run_args.begin(), manifest.run_args.end());
    return argv;
}

Result<void> run_sweep(const SweepSpec& spec) {
    // Everything that can be refused is refused before the directory exists.
    if (spec.execution.executor == Executor::Slurm) {
        // sbatch is found before the manifest is built and before the directory exists, so a
        // missing Slurm client leaves nothing behind.
        if (auto sbatch = find_sbatch(); !sbatch) return fail(std::move(sbatch.error()));
    }
    auto exe = self_exe();
    if (!exe) return fail(std::move(exe.error()));
    auto manifest = initial_manifest(spec);
    if (!manifest) return fail(std::move(manifest.error()));

    if (auto r = prepare_sweep_dir(spec); !r) return r;
    // The manifest, with every point pending, is on disk before any point starts.
    if (auto r = write_manifest(spec.sweep_dir, *manifest); !r) return r;

    // A new sweep runs every point, indices 0 to runs.size() - 1.
    std::vector<std::size_t> points(manifest->runs.size());
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = i;
    return execute({spec.sweep_dir, *exe}, *manifest, points, spec.execution);
}

Result<void> resume_sweep(const ResumeRequest& request) {
    auto refreshed = refresh_sweep(request.sweep_dir);
    if (!refreshed) return fail(std::move(refreshed.error()));
    SweepManifest& manifest = refreshed->manifest;

    ExecutionOptions options = request.execution;
    // An executor named in the request wins; otherwise the manifest's recorded executor is used,
    // and any value other than "slurm", including an absent one, means local.
    options.executor = request.executor               ? *request.executor
                       : manifest.executor == "slurm" ? Executor::Slurm
                                                      : Executor::Local;
    if (options.executor == Executor::Slurm) {
        if (auto sbatch = find_sbatch(); !sbatch) return fail(std::move(sbatch.error()));
    }
    auto exe = self_exe();
    if (!exe) return fail(std::move(exe.error()));

    // Points still queued or running on Slurm are left to finish.
    std::vector<std::size_t> points;
    std::size_t active = 0;
    for (std::size_t i = 0; i < manifest.runs.size(); ++i) {
        const ManifestRun& run = manifest.runs[i];
        if (run.status == "complete") continue;
        // A point that is unfinished but still has a Slurm job and is pending or running is
        // counted as active and left alone; failed, cancelled or interrupted points, and points
        // with no job, are run again.
        if (run.slurm_job && (run.status == "pending" || run.status == "running")) {
            ++active;
            continue;
        }
        points.push_back(i);
    }
    log::info(kTarget, "Resuming {}: {} point(s) to run, {} still queued or running, {} complete",
              debug(request.sweep_dir), points.size(), active, manifest.runs.size() - points.size() - active);
    if (points.empty()) {
        (void)store_refreshed(request.sweep_dir, *refreshed);
        return {};
    }
    // Each point to be rerun starts pending again with no Slurm job, and completed_at is cleared
    // because the sweep is no longer finished.
    for (std::size_t i : points) {
        manifest.runs[i].status = "pending";
        manifest.runs[i].slurm_job.reset();
    }
    manifest.completed_at.reset();
    manifest.executor = std::string(executor_name(options.executor));
    if (auto r = write_manifest(request.sweep_dir, manifest); !r) return r;
    return execute({request.sweep_dir, *exe}, manifest, points, options);
}

Result<void> run_task(const TaskRequest& request) {
    const char* task_id = std::getenv("SLURM_ARRAY_TASK_ID");
    if (!task_id) return fail("sweep task runs inside a Slurm job array (SLURM_ARRAY_TASK_ID is not set)");
    auto task = parse_index(task_id, "SLURM_ARRAY_TASK_ID");
    if (!task) return fail(std::move(task.error()));
    // The task ID is a zero-based line number in the point list, and that line holds the manifest
    // index of the point to run.
    auto line = line_of(request.sweep_dir / request.point_list, *task);
    if (!line) return fail(std::move(line.error()));
    auto point = parse_index(*line, "Point list entry");
    if (!point) return fail(std::move(point.error()));
    auto manifest = read_manifest(request.sweep_dir);
    if (!manifest) return fail(std::move(manifest.error()));
    // The index from the list is checked against the manifest before runs[*point] is used.
    if (*point >= manifest->runs.size()) {
        return fail(fmt::format("Point {} is not in the sweep ({} points)", *point, manifest->runs.size()));
    }
    auto exe = self_exe();
    if (!exe) return fail(std::move(exe.error()));
    const auto argv = point_run_argv({request.sweep_dir, *exe}, *manifest, manifest->runs[*point]);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Buffered output is flushed now, because execv replaces the process and any unwritten buffers
    // would be lost.
    std::fflush(nullptr);
    // The task becomes the run, so Slurm's signals (scancel, time limit) reach it directly.
    ::execv(exe->c_str(), cargv.data());
    // execv returns only when it fails, so reaching this line always means the launch failed.
    return fail(last_os_error().context(
        fmt::format("Failed to launch sweep run {}", debug(manifest->runs[*point].label))));
}

// Dispatches on the kind of command; a status request is refused here, and any other command
// prints the help and succeeds.
Result<void> run_sweep_command(const SweepCommand& command) {
    if (const auto* spec = std::get_if<SweepSpec>(&command)) return run_sweep(*spec);
    if (const auto* resume = std::get_if<ResumeRequest>(&command)) return resume_sweep(*resume);
    if (const auto* task = std::get_if<TaskRequest>(&command)) return run_task(*task);
    if (std::holds_alternative<StatusRequest>(command)) return fail("Internal: sweep status is not run here");
    print_sweep_help();
    return {};
}

}  // namespace tarvosk::sweep
