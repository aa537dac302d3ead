// The Slurm executor: the points become tasks of job arrays submitted with
// sbatch. Each task runs `tarvosk sweep task DIR LIST`, which picks its point
// from LIST by the array index and becomes that point's `run`; a task writes
// only its own run directory and its own Slurm output file, never the manifest.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "sweep/execute.hpp"
#include "sweep/process.hpp"
#include "sweep/status.hpp"

namespace tarvosk::sweep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk::sweep";
// Slurm's default MaxArraySize: array indices run from 0 to this minus one.
constexpr std::uint64_t kDefaultMaxArraySize = 1001;

// Text as one single-quoted shell word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// MaxArraySize from `scontrol show config`, the default when it cannot be had.
std::uint64_t max_array_size() {
    const auto scontrol = find_in_path("scontrol");
    if (!scontrol) return kDefaultMaxArraySize;
    auto shown = run_captured(*scontrol, {scontrol->string(), "show", "config"});
    if (!shown || shown->exit_code != ExitCode(0)) return kDefaultMaxArraySize;
    std::string_view text = shown->out;
    const auto at = text.find("MaxArraySize");
    if (at == std::string_view::npos) return kDefaultMaxArraySize;
    const auto eq = text.find('=', at);
    if (eq == std::string_view::npos) return kDefaultMaxArraySize;
    std::uint64_t v = 0;
    std::size_t i = eq + 1;
    while (i < text.size() && text[i] == ' ') ++i;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        any = true;
        if (v > 100'000'000) break;
    }
    return any && v > 0 ? v : kDefaultMaxArraySize;
}

Result<void> write_text(const fs::path& path, std::string_view text) {
    if (auto r = json::replace_file(path, text); !r) {
        return fail(std::move(r.error()).context(fmt::format("Cannot write {}", debug(path))));
    }
    return {};
}

// The job id from `sbatch --parsable` output: "123" or "123;cluster".
Result<std::string> parse_job_id(std::string_view out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.remove_suffix(1);
    const auto nl = out.rfind('\n');
    if (nl != std::string_view::npos) out.remove_prefix(nl + 1);
    const auto semi = out.find(';');
    if (semi != std::string_view::npos) out = out.substr(0, semi);
    if (out.empty() || out.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail(fmt::format("sbatch printed no job id: {}", debug(out)));
    }
    return std::string(out);
}

// Runs sbatch; its job id, or why there is none.
Result<std::string> submit(const fs::path& sbatch, const std::vector<std::string>& argv) {
    auto submitted = run_captured(sbatch, argv);
    if (!submitted) return fail(std::move(submitted.error()).context("Failed to run sbatch"));
    if (submitted->exit_code != ExitCode(0)) {
        std::string_view err = submitted->err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
        const std::string message =
            submitted->exit_code ? fmt::format("sbatch refused the job array (exit {})", *submitted->exit_code)
                                 : std::string("sbatch was ended by a signal");
        if (err.empty()) return fail(message);
        return fail(Error(std::string(err)).context(message));
    }
    return parse_job_id(submitted->out);
}

// Points whose job array was never submitted will not run: they are marked
// failed with the cause (and the sweep failed when nothing of it is left to
// run), so that neither the manifest nor `sweep status` shows them waiting.
Result<void> record_failed_submission(const SweepContext& context, SweepManifest& manifest,
                                      std::span<const std::size_t> unsubmitted, Error cause) {
    const std::string text = "not submitted to Slurm: " + cause.one_line();
    for (std::size_t i : unsubmitted) {
        ManifestRun& run = manifest.runs[i];
        run.status = "failed";
        run.slurm_job.reset();
        run.error = text;
    }
    if (std::ranges::all_of(manifest.runs, [](const ManifestRun& r) { return is_final_status(r.status); })) {
        manifest.status = "failed";
        manifest.completed_at = clock::rfc3339_utc(clock::now());
    }
    log::error(kTarget, "{} point(s) not submitted: {}", unsubmitted.size(), cause.one_line());
    if (auto r = write_manifest(context.sweep_dir, manifest); !r) return r;
    return fail(std::move(cause).context(fmt::format(
        "Slurm submission failed: {} point(s) not submitted (marked failed in sweep_manifest.json)",
        unsubmitted.size())));
}

}  // namespace

Result<fs::path> find_sbatch() {
    if (auto sbatch = find_in_path("sbatch")) return *sbatch;
    return fail(
        "--executor slurm needs Slurm's sbatch, which is not on PATH\n"
        "(install the Slurm client commands, or use --executor local)");
}

Result<void> submit_slurm(const SweepContext& context, SweepManifest& manifest,
                          std::span<const std::size_t> points, const ExecutionOptions& options) {
    // Whatever stops the submission, the points not submitted say why.
    const auto not_submitted = [&](std::size_t from, Error cause) {
        return record_failed_submission(context, manifest, points.subspan(from), std::move(cause));
    };
    auto sbatch = find_sbatch();
    if (!sbatch) return not_submitted(0, std::move(sbatch.error()));
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return not_submitted(0, os_error(ec.value()).context("Cannot determine the working directory"));
    const fs::path sweep_abs = fs::absolute(context.sweep_dir, ec);
    const fs::path slurm_dir = context.sweep_dir / "slurm";
    fs::create_directories(slurm_dir, ec);
    if (ec)
        return not_submitted(0,
                             os_error(ec.value()).context(fmt::format("Cannot create {}", debug(slurm_dir))));

    // Every task starts where the sweep was started, so the deck and the sweep
    // directory mean what they meant here.
    const fs::path script = slurm_dir / "task.sh";
    const std::string script_text = fmt::format(
        "#!/bin/sh\n"
        "# One point of a tarvosk sweep: $1 lists the points, the array index picks one.\n"
        "cd {} || exit 1\n"
        "exec {} sweep task {} \"$1\"\n",
        shell_quote(cwd.string()), shell_quote(context.exe.string()),
        shell_quote(context.sweep_dir.string()));
    if (auto r = write_text(script, script_text); !r) return not_submitted(0, std::move(r.error()));

    const std::uint64_t chunk = max_array_size();
    std::optional<std::string> previous_job;
    std::string ids;  // submitted now
    for (std::size_t begin = 0; begin < points.size(); begin += chunk) {
        const std::size_t end = std::min<std::size_t>(points.size(), begin + chunk);
        const std::size_t number = manifest.slurm_jobs.size() + 1;
        const std::string list_name = fmt::format("slurm/points_{}.txt", number);
        std::string list;
        for (std::size_t k = begin; k < end; ++k) list += fmt::format("{}\n", points[k]);
        if (auto r = write_text(context.sweep_dir / list_name, list); !r) {
            return not_submitted(begin, std::move(r.error()));
        }

        std::string array = fmt::format("--array=0-{}", end - begin - 1);
        if (options.max_parallel) array += fmt::format("%{}", *options.max_parallel);
        std::vector<std::string> argv = {sbatch->string(), "--parsable", array, "--job-name=tarvosk-sweep",
                                         fmt::format("--output={}", (sweep_abs / "slurm" / "%A_%a.out").string())};
        // With a throttle, one array after another keeps the number of running points at M.
        if (previous_job && options.max_parallel) argv.push_back("--dependency=afterany:" + *previous_job);
        argv.insert(argv.end(), options.slurm_args.begin(), options.slurm_args.end());
        argv.push_back(script.string());
        argv.push_back(list_name);

        auto job = submit(*sbatch, argv);
        if (!job) return not_submitted(begin, std::move(job.error()));
        for (std::size_t k = begin; k < end; ++k) {
            ManifestRun& run = manifest.runs[points[k]];
            run.slurm_job = fmt::format("{}_{}", *job, k - begin);
            run.status = "pending";
        }
        manifest.slurm_jobs.push_back({*job, list_name, end - begin, clock::rfc3339_utc(clock::now())});
        manifest.status = "submitted";
        if (auto r = write_manifest(context.sweep_dir, manifest); !r) return r;
        log::info(kTarget, "Submitted job array {} ({} point(s))", *job, end - begin);
        previous_job = *job;
        ids += (ids.empty() ? "" : " ") + *job;
    }
    std::fputs(fmt::format("Submitted sweep {} as Slurm job(s) {}\nFollow it with: tarvosk sweep status {}\n",
                           context.sweep_dir.string(), ids, context.sweep_dir.string())
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace tarvosk::sweep
