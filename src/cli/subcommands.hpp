// The work behind each subcommand, after the front end has parsed its arguments.
// Each returns the exit status for the direct exits its command specifies (0 on
// success); an error value is printed by the front end as "Error: " + chain.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::cli {

struct InitArgs {
    std::string preset = "blank";
    std::optional<std::string> output;
    bool force = false;  // replace an existing deck and field file
};

struct ExplainArgs {
    std::string deck;
    std::optional<std::string> output;
    std::vector<overrides::ConfigOverride> overrides;
    bool strict = false;  // every key the deck does not know is an error
};

struct ValidateArgs {
    std::string deck;
    std::vector<overrides::ConfigOverride> overrides;
    bool strict = false;
};

Result<int> run_init(const InitArgs& args);
Result<int> run_explain(const ExplainArgs& args);
Result<int> run_validate(const ValidateArgs& args);
// These receive every argument after the subcommand name, unparsed.
Result<int> run_render_subcommand(std::span<const std::string> args);
Result<int> run_sweep_subcommand(std::span<const std::string> args);
Result<int> run_inspect_subcommand(std::span<const std::string> args);
Result<int> run_analyze_subcommand(std::span<const std::string> args);
// `argv` (the whole command line) goes into the merged run's metadata.
Result<int> run_merge_subcommand(std::span<const std::string> args, const std::vector<std::string>& argv);
Result<int> run_field_subcommand(std::span<const std::string> args);
Result<int> run_material_subcommand(std::span<const std::string> args);
Result<int> run_stack_subcommand(std::span<const std::string> args);
// `argv` (the whole command line) goes into the inversion's metadata.
Result<int> run_invert_subcommand(std::span<const std::string> args, const std::vector<std::string>& argv);

}  // namespace tarvosk::cli
