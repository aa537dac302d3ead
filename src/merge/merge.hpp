// Merging runs: several runs of one deck that differ only in their seed (and
// particle count) become one run directory, as if one run had pushed all their
// protons. The raw counts are summed, the hit tables concatenated, and the
// detector response applied once to the sum, never to the parts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::merge {

struct MergeRequest {
    // Run directories, or sweep directories standing for all their points.
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path output;
    bool overwrite = false;
    std::vector<std::string> argv;   // the command line, for metadata.json
};

// The run directories behind the inputs: a sweep directory gives every point in
// manifest order (each must be complete).
Result<std::vector<std::filesystem::path>> expand_inputs(const std::vector<std::filesystem::path>& inputs);

// Checks every part, then writes the merged run directory.
Result<void> merge_runs(const MergeRequest& request);

}  // namespace tarvosk::merge
