// Parameter sweeps: one deck run many times with `--set` overrides, each point a
// child `run` process of this executable writing its own run directory inside
// one sweep directory, with a live manifest beside them.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::sweep {

struct SweepParam {
    std::string key;                  // canonical `--set` key
    std::vector<std::string> values;  // in order
};

struct SweepSpec {
    std::string deck;
    std::vector<SweepParam> params;
    std::filesystem::path sweep_dir;
    bool overwrite = false;
    std::vector<std::string> run_options;  // passed to every run: --backend X, --threads N
};

// The arguments after "sweep". An empty optional means help was asked for
// (the caller prints `print_sweep_help` and ends successfully).
Result<std::optional<SweepSpec>> parse_sweep_args(std::span<const std::string> args);

// The values part of one `--param` (already trimmed): a list "a,b,c" or a range
// "start:stop:step".
Result<std::vector<std::string>> parse_param_values(std::string_view values);
Result<std::vector<std::string>> expand_range(std::string_view range);
// A range value as text: integral values (within 1e-9) as integers, others with
// at most six decimals and no trailing zeros.
std::string range_value_text(double x);

// "runs/sweep_NNN": the first free number from 001 to 999 under `base`, else
// "runs/sweep_<unix seconds>".
std::filesystem::path auto_sweep_dir(const std::filesystem::path& base = {});

// "energy_MeV_5_max_steps_10000" for source.energy_MeV=5, numerics.max_steps=10000.
std::string make_run_label(std::span<const overrides::ConfigOverride> overrides);

void print_sweep_help();

Result<void> run_sweep(const SweepSpec& spec);

}  // namespace tarvosk::sweep
