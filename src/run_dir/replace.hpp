// What --overwrite must know before it removes an existing run or sweep
// directory: that the work replacing it can start, and that it does not read
// its inputs from the directory about to go.
#pragma once

#include <filesystem>
#include <set>
#include <span>

#include "common/error.hpp"
#include "overrides/overrides.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::run_dir {

// The deck with `overrides` resolves and its field files are readable (as a run
// checks them before reading the data), else "Refusing to overwrite {dir:?}:
// {what} cannot run" over the cause; and neither the deck nor a field file lies
// inside `dir`: "Refusing to overwrite {dir:?}: its input {path:?} lies inside
// it (move it out first)". Nothing is logged (the run reports the deck's
// warnings when it loads it). Field files named in `checked` are not read
// again; those read are added.
Result<void> check_replacement(const std::filesystem::path& dir, std::string_view what,
                               const std::filesystem::path& deck,
                               std::span<const overrides::ConfigOverride> overrides,
                               const setup::LoadOptions& options, std::set<std::filesystem::path>& checked);

}  // namespace tarvosk::run_dir
