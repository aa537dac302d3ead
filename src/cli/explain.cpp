// `tarvosk explain`: resolve a deck, load its field, resolve the geometry the way
// a run would, and print the experiment summary and (with -o) the run directory a
// run would create. Nothing is written and no GPU is touched.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/subcommands.hpp"
#include "common/log.hpp"
#include "run_dir/outputs.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tarvosk";

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string output_plan(const std::string& run_dir, const std::array<std::uint32_t, 2>& pixels) {
    const double mib = double(pixels[0]) * pixels[1] * 4 / (1024.0 * 1024.0);
    const int decimals = mib < 1.0 ? 2 : 0;
    std::string out = "\nOutput plan (dry-run — files not created):\n";
    out += fmt::format("  {}/\n", run_dir);
    out +=
        "    input_deck.toml\n    resolved_config.json\n    metadata.json\n    log.txt\n    radiograph.h5\n  "
        "  counts/\n";
    // Rows (z) × columns (y), as metadata.json's shape.
    out += fmt::format("      raw_counts.bin         [uint32, {}×{}, {:.{}f} MiB]\n", pixels[1], pixels[0], mib,
                       decimals);
    out += fmt::format("      processed_counts.bin   [float32, {}×{}, {:.{}f} MiB]\n", pixels[1], pixels[0], mib,
                       decimals);
    out +=
        "    images/\n      radiograph.png\n      radiograph_figure.png\n    tables/\n"
        "      (hits.csv with run --hits or [output] write_hits = true)\n";
    return out;
}

}  // namespace

Result<int> run_explain(const ExplainArgs& args) {
    if (!args.overrides.empty()) log::info(kTarget, "Applying {} CLI override(s):", args.overrides.size());
    // The geometry a run would use. A detector with neither a centre nor a
    // distance is left without a centre here (the summary then skips the step
    // budget); a run refuses it.
    setup::LoadOptions options;
    options.run = false;
    options.require_detector = false;
    options.strict = args.strict;
    auto simulation = setup::load(args.deck, args.overrides, options, setup::Stage::Config);
    if (!simulation) return std::unexpected(std::move(simulation.error()));

    const fs::path deck = args.deck;
    print(fmt::format("Config: {}\n", args.deck));
    print(fmt::format("Field:  {}\n", setup::beside_deck(deck, simulation->config.field_path).string()));

    if (auto r = setup::load_until(*simulation, setup::Stage::Field); !r)
        return std::unexpected(std::move(r.error()));

    std::string summary;
    for (const std::string& line : simulation->summary) summary += line + "\n";
    print(summary);
    if (args.output) print(output_plan(*args.output, simulation->config.detector.pixels));
    if (auto prefs = run_dir::output_prefs(simulation->outputs); !prefs) {
        return std::unexpected(std::move(prefs.error()));
    }
    for (const std::string& note : run_dir::output_notes(simulation->outputs))
        print(fmt::format("\nNote: {}\n", note));
    return 0;
}

}  // namespace tarvosk::cli
