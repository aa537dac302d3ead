// Refreshing a sweep's point statuses from its run directories and, for points
// on Slurm, from squeue (jobs the controller still knows) and sacct (finished
// jobs, when accounting is on).
#include "common/file_io.hpp"
#include "sweep/status.hpp"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "run_dir/provenance.hpp"
#include "sweep/process.hpp"

namespace tarvosk::sweep {

namespace fs = std::filesystem;

namespace {

// Log target of the squeue diagnostic in ask_slurm.
constexpr std::string_view kTarget = "tarvosk::sweep";

// A sweep's run directories are single names inside it.
bool inside_sweep(std::string_view run_dir) {
    // Rejecting these keeps a manifest's run_dir from naming the sweep directory itself, its
    // parent, or any nested or absolute path; refresh_sweep then reads no metadata for such a
    // point and treats it as a point whose run has left nothing behind.
    return !run_dir.empty() && run_dir != "." && run_dir != ".." && run_dir.find('/') == std::string_view::npos;
}

// Slurm job states by what they mean for a point.
enum class SlurmState { Pending, Running, Completed, Failed, Cancelled };

// The state is cut at its first space, so sacct's "CANCELLED by 1000" classifies as "CANCELLED".
// Any state not listed gives nullopt, and add_states then drops the whole line, so the task counts
// as unknown to Slurm.
std::optional<SlurmState> classify(std::string_view state) {
    const auto space = state.find(' ');  // "CANCELLED by 1000"
    if (space != std::string_view::npos) state = state.substr(0, space);
    if (state == "PENDING" || state == "REQUEUED" || state == "REQUEUE_HOLD" || state == "REQUEUE_FED" ||
        state == "RESV_DEL_HOLD") {
        return SlurmState::Pending;
    }
    if (state == "RUNNING" || state == "COMPLETING" || state == "CONFIGURING" || state == "SUSPENDED" ||
        state == "STOPPED" || state == "SIGNALING" || state == "STAGE_OUT" || state == "RESIZING") {
        return SlurmState::Running;
    }
    // A completed job is not yet a complete point: refreshed_status turns Completed into "failed"
    // unless the run's metadata said "complete" first.
    if (state == "COMPLETED") return SlurmState::Completed;
    if (state == "CANCELLED" || state == "REVOKED") return SlurmState::Cancelled;
    if (state == "FAILED" || state == "TIMEOUT" || state == "NODE_FAIL" || state == "OUT_OF_MEMORY" ||
        state == "BOOT_FAIL" || state == "DEADLINE" || state == "PREEMPTED" || state == "SPECIAL_EXIT") {
        return SlurmState::Failed;
    }
    return std::nullopt;
}

// "JOBID_TASK" -> state, from lines "ID<sep>STATE". Array ranges ("123_[4-9]")
// are expanded.
void add_states(std::string_view text, char sep, std::unordered_map<std::string, SlurmState>& out) {
    // One line per iteration; a last line with no newline is still handled, because a missing
    // newline empties the remaining text.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto at = line.find(sep);
        // Blank lines and lines without the separator are skipped.
        if (at == std::string_view::npos) continue;
        std::string_view id = line.substr(0, at);
        while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
        std::string_view state = line.substr(at + 1);
        while (!state.empty() && (state.back() == ' ' || state.back() == '\r')) state.remove_suffix(1);
        const auto s = classify(state);
        if (!s) continue;
        // Pending array tasks can come as one bracketed line; it is expanded into one "JOB_TASK"
        // key per task so lookups by a run's slurm_job work.
        const auto bracket = id.find("_[");
        if (bracket == std::string_view::npos) {
            out.emplace(std::string(id), *s);  // squeue (asked first) wins
            continue;
        }
        // "123_[4-9%2]" or "123_[1,3,5-7]"
        const std::string job(id.substr(0, bracket));
        std::string_view list = id.substr(bracket + 2);
        if (const auto close = list.find(']'); close != std::string_view::npos) list = list.substr(0, close);
        // The "%M" throttle suffix is dropped, so "4-9%2" becomes "4-9".
        if (const auto pct = list.find('%'); pct != std::string_view::npos) list = list.substr(0, pct);
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view part = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            // A part without a dash is its own low and high, so "1,3,5-7" yields tasks 1, 3, 5, 6
            // and 7; text that is not a number reads as 0.
            const auto dash = part.find('-');
            const std::string lo_text(part.substr(0, dash));
            const std::string hi_text(dash == std::string_view::npos ? part : part.substr(dash + 1));
            char* end = nullptr;
            const unsigned long lo = std::strtoul(lo_text.c_str(), &end, 10);
            const unsigned long hi = std::strtoul(hi_text.c_str(), &end, 10);
            // At most ten million tasks are produced per part, and a part whose high is below its
            // low produces none.
            for (unsigned long t = lo; t <= hi && t - lo < 10'000'000; ++t) {
                // emplace keeps an existing key, so a state squeue gave is never replaced by
                // sacct's.
                out.emplace(fmt::format("{}_{}", job, t), *s);
            }
        }
    }
}

struct SlurmView {
    std::unordered_map<std::string, SlurmState> states;
    bool queue_known = false;  // squeue answered: a task it does not list has left the queue
};

// All job arrays are asked about in one call of each command, with comma-joined ids. squeue uses
// -r for one line per array task and -t all for every state; sacct uses -X for allocations only
// and -P for "|"-separated output. squeue runs first so its states win. When neither command is on
// PATH, the view is empty and queue_known stays false.
SlurmView ask_slurm(const SweepManifest& m) {
    SlurmView view;
    if (m.slurm_jobs.empty()) return view;
    std::string ids;
    for (const auto& j : m.slurm_jobs) ids += (ids.empty() ? "" : ",") + j.job_id;
    if (const auto squeue = find_in_path("squeue")) {
        auto q = run_captured(*squeue, {squeue->string(), "-h", "-r", "-t", "all", "-j", ids, "-o", "%i|%T"});
        if (q && q->exit_code == ExitCode(0)) {
            add_states(q->out, '|', view.states);
            view.queue_known = true;
        } else if (q && q->err.find("Invalid job id") != std::string::npos) {
            view.queue_known = true;  // every job has left the controller's memory
        } else {
            log::debug(kTarget, "squeue gave no answer: {}", q ? q->err : q.error().message());
        }
    }
    if (const auto sacct = find_in_path("sacct")) {
        // A failed sacct leaves the view as squeue made it.
        auto a = run_captured(*sacct, {sacct->string(), "-n", "-P", "-X", "-j", ids, "-o", "JobID,State"});
        if (a && a->exit_code == ExitCode(0)) add_states(a->out, '|', view.states);
    }
    return view;
}

// Precedence: a final status in the run's metadata, then the manifest's own status for local
// points, then Slurm's state under the run's "JOB_TASK" id, then inference from what the task left
// on disk.
std::string refreshed_status(const ManifestRun& run, const std::optional<run_dir::RunMetadata>& metadata,
                             const SlurmView& slurm, const fs::path& sweep_dir) {
    const std::string_view recorded = metadata ? std::string_view(metadata->run.status) : std::string_view{};
    // A metadata status such as "running" is not final here and falls through to Slurm's view.
    if (recorded == "complete" || recorded == "failed" || recorded == "interrupted") return std::string(recorded);
    if (!run.slurm_job) {
        // A local sweep: its own process keeps the manifest.
        return run.status;
    }
    std::optional<SlurmState> state;
    if (auto it = slurm.states.find(*run.slurm_job); it != slurm.states.end()) state = it->second;
    if (!state) {
        // Without a queue answer nothing can be concluded: a run that has written metadata is
        // taken as running, anything else keeps its manifest status.
        if (!slurm.queue_known) return metadata ? std::string("running") : run.status;
        // Gone from the queue with no account of it: a task that started (its
        // Slurm output exists) ended without finishing its run; one that never
        // started was cancelled.
        std::error_code ec;
        const auto job_out = sweep_dir / "slurm" / (*run.slurm_job + ".out");
        // Example: task "123_4" appears in neither squeue nor sacct, but slurm/123_4.out exists,
        // so it is "failed". An error while checking the file counts as absent.
        return metadata || fs::exists(job_out, ec) ? "failed" : "cancelled";
    }
    switch (*state) {
        case SlurmState::Pending:
            return "pending";
        case SlurmState::Running:
            return "running";
        case SlurmState::Completed:
        case SlurmState::Failed:
            return "failed";  // a complete run says so in its metadata, read above
        case SlurmState::Cancelled:
            return "cancelled";
    }
    // Reached only for a state value outside the enumerators.
    return run.status;
}

}  // namespace

// "pending", "running" and any other text are not final.
bool is_final_status(std::string_view status) {
    return status == "complete" || status == "failed" || status == "cancelled" || status == "interrupted";
}

// The file is read only up to kMaxJsonBytes.
Result<SweepManifest> read_manifest(const fs::path& sweep_dir) {
    const fs::path path = sweep_dir / kManifestFileName;
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(path))));
    auto manifest = parse_manifest(*text);
    if (!manifest) return fail(std::move(manifest.error()).context("Failed to parse sweep_manifest.json"));
    return manifest;
}

// Slurm is asked once for the whole sweep before any point is looked at. One metadata entry is
// pushed per run, even when empty, so metadata[i] belongs to runs[i]. changed records whether
// anything differs from the file.
Result<RefreshedSweep> refresh_sweep(const fs::path& sweep_dir) {
    auto manifest = read_manifest(sweep_dir);
    if (!manifest) return fail(std::move(manifest.error()));
    RefreshedSweep out;
    out.manifest = std::move(*manifest);
    SweepManifest& m = out.manifest;
    const SlurmView slurm = ask_slurm(m);

    out.metadata.reserve(m.runs.size());
    for (auto& run : m.runs) {
        std::optional<run_dir::RunMetadata> metadata;
        if (inside_sweep(run.run_dir)) {
            // Metadata that cannot be read is treated like missing metadata.
            if (auto md = run_dir::RunMetadata::read(run_dir::Layout(sweep_dir / run.run_dir).metadata())) {
                metadata = std::move(*md);
            }
        }
        std::string status = refreshed_status(run, metadata, slurm, sweep_dir);
        if (status != run.status) {
            run.status = std::move(status);
            out.changed = true;
        }
        out.metadata.push_back(std::move(metadata));
    }

    // A sweep on Slurm has ended when every point has.
    if (m.executor == "slurm" && !m.completed_at) {
        bool all_final = true, all_complete = true;
        for (const auto& run : m.runs) {
            all_final = all_final && is_final_status(run.status);
            all_complete = all_complete && run.status == "complete";
        }
        if (all_final) {
            m.completed_at = clock::rfc3339_utc(clock::now());
            // Example: statuses "complete" and "cancelled" are all final but not all complete, so
            // the sweep is "failed". A manifest with no runs counts as complete.
            m.status = all_complete ? "complete" : "failed";
            out.changed = true;
        }
    }
    return out;
}

// Nothing is written when nothing changed, or when a local sweep still shows "running", because
// that sweep's own process keeps the file.
Result<void> store_refreshed(const fs::path& sweep_dir, const RefreshedSweep& refreshed) {
    if (!refreshed.changed) return {};
    if (refreshed.manifest.executor != "slurm" && refreshed.manifest.status == "running") return {};
    return write_manifest(sweep_dir, refreshed.manifest);
}

}  // namespace tarvosk::sweep
