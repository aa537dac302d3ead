// Parameter sweeps: one deck run many times with `--set` overrides, each point a
// child `run` process of this executable writing its own run directory inside
// one sweep directory, with a manifest beside them. Points run on this machine
// (one or a few at a time) or as one Slurm job array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::sweep {

struct SweepParam {
    std::string key;                  // canonical `--set` key
    std::vector<std::string> values;  // in order
};

// Where the points run: child processes of the sweep, or tasks of a Slurm job array.
enum class Executor { Local, Slurm };
// How parameter lists combine into points: the i-th values together, or every
// combination (first parameter slowest).
enum class Combine { Zip, Grid };

std::string_view executor_name(Executor executor);
std::string_view combine_name(Combine combine);

// How the points of a sweep are carried out (also for a resumed sweep).
struct ExecutionOptions {
    Executor executor = Executor::Local;
    // Points running at once: children of a local sweep, the job array's "%M"
    // throttle on Slurm (0 = no throttle). A local sweep runs one at a time by default.
    std::optional<std::uint32_t> max_parallel;
    // Extra sbatch arguments (from --slurm-args, else TARVOSK_SLURM_ARGS).
    std::vector<std::string> slurm_args;
    // The push engine of every point's run (--backend, --threads), handed on.
    std::vector<std::string> run_args;
};

struct SweepSpec {
    std::string deck;
    std::vector<SweepParam> params;
    std::filesystem::path sweep_dir;
    bool overwrite = false;
    Combine combine = Combine::Zip;
    // --replicas K: K copies of every point with source.seed = base, base+1, ...
    std::optional<std::uint32_t> replicas{};
    // --seed: the base seed of the replicas (else the deck's seed, else a drawn one).
    std::optional<std::uint64_t> seed{};
    ExecutionOptions execution{};
};

// `sweep status DIR`: refresh the per-point status and print the summary.
struct StatusRequest {
    std::filesystem::path sweep_dir;
};

// `sweep --resume DIR`: run again every point that is not complete (and not
// still queued or running on Slurm).
struct ResumeRequest {
    std::filesystem::path sweep_dir;
    std::optional<Executor> executor;  // default: the executor the sweep was started with
    ExecutionOptions execution{};
};

// `sweep task DIR LIST`: one task of a Slurm job array. The array index picks a
// line of LIST (a file of point indices under DIR); the task becomes that
// point's `run`.
struct TaskRequest {
    std::filesystem::path sweep_dir;
    std::string point_list;
};

struct HelpRequest {};

using SweepCommand = std::variant<HelpRequest, SweepSpec, StatusRequest, ResumeRequest, TaskRequest>;

// Every argument after "sweep".
Result<SweepCommand> parse_sweep_command(std::span<const std::string> args);

// The arguments after "sweep" for a new sweep. An empty optional means help was
// asked for (the caller prints `print_sweep_help` and ends successfully).
// `env_slurm_args` stands for TARVOSK_SLURM_ARGS.
Result<std::optional<SweepSpec>> parse_sweep_args(std::span<const std::string> args,
                                                  std::optional<std::string_view> env_slurm_args = {});

// The values part of one `--param` (already trimmed): a list "a,b,c" or a range
// "start:stop:step".
Result<std::vector<std::string>> parse_param_values(std::string_view values);
Result<std::vector<std::string>> expand_range(std::string_view range);
// A range value as text, the shortest decimal that reads back to the value after
// rounding to 15 significant digits (which removes the rounding noise of the
// running sum, 0.30000000000000004 -> "0.3"); never an exponent.
std::string range_value_text(double x);

// Splits sbatch arguments as a shell would split words: white space separates,
// single and double quotes group, a backslash escapes the next character. No
// expansion of any kind. An unterminated quote is an error.
Result<std::vector<std::string>> split_words(std::string_view text);

// "runs/sweep_NNN": the first free number from 001 to 999 under `base`, else
// "runs/sweep_<unix seconds>".
std::filesystem::path auto_sweep_dir(const std::filesystem::path& base = {});

// "energy_MeV_5_max_steps_10000" for source.energy_MeV=5, numerics.max_steps=10000.
std::string make_run_label(std::span<const overrides::ConfigOverride> overrides);

// The overrides of every point, in order: zip or grid of the parameters.
std::vector<std::vector<overrides::ConfigOverride>> sweep_points(std::span<const SweepParam> params,
                                                                 Combine combine);

void print_sweep_help();

Result<void> run_sweep(const SweepSpec& spec);
Result<void> resume_sweep(const ResumeRequest& request);
// Only returns on failure: on success the process has become the point's run.
Result<void> run_task(const TaskRequest& request);

// A new sweep, a resume or a task (`sweep status` is the front end's: it prints
// through the inspect module).
Result<void> run_sweep_command(const SweepCommand& command);

}  // namespace tarvosk::sweep
