// `merge DIR... -o OUT [--overwrite]`: several runs of one deck (or the points
// of a replica sweep) summed into one run directory.
#include <fmt/format.h>

#include <cstdio>

#include "cli/subcommands.hpp"
#include "common/format.hpp"
#include "merge/merge.hpp"

namespace tarvosk::cli {

namespace {

// Prints the merge help to standard output.
void print_merge_help() {
    std::fputs(
        "tarvosk merge — sum several runs of one deck into one run\n"
        "\n"
        "Usage:\n"
        "  tarvosk merge <run_dir|sweep_dir>... -o <out_dir> [--overwrite]\n"
        "\n"
        "The runs must share their configuration apart from the seed and the particle\n"
        "count (for example the points of `tarvosk sweep deck.toml --replicas K`). Raw\n"
        "counts are summed, hit tables concatenated, the detector response is applied\n"
        "once to the sum, and metadata.json lists the parts with their digests.\n",
        stdout);
}

}  // namespace

// Collects the input directories, the output directory and --overwrite into a MergeRequest, and
// leaves the summing to merge::merge_runs; help returns 0 at once.
Result<int> run_merge_subcommand(std::span<const std::string> args, const std::vector<std::string>& argv) {
    merge::MergeRequest request;
    std::optional<std::string> output;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            print_merge_help();
            return 0;
        }
        // If -o is given more than once, the last one wins.
        if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) return fail("-o requires a directory");
            output = args[++i];
        } else if (a == "--overwrite") {
            request.overwrite = true;
        } else if (a.starts_with('-')) {
            return fail(fmt::format("Unknown merge option: {}", debug(a)));
        } else {
            // Every argument not starting with '-' is an input, kept in the order given.
            request.inputs.emplace_back(a);
        }
    }
    // At least one input and an output directory are both required.
    if (request.inputs.empty() || !output) {
        return fail("Usage: tarvosk merge <run_dir|sweep_dir>... -o <out_dir>\nRun `tarvosk merge --help` for details.");
    }
    request.output = *output;
    // The full command line is passed along with the request.
    request.argv = argv;
    if (auto r = merge::merge_runs(request); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
