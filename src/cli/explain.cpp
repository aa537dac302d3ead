// `tarvosk explain`: resolve a deck, load its field, resolve the geometry the way
// a run would, and print the experiment summary and (with -o) the run directory a
// run would create. Nothing is written and no GPU is touched.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/app.hpp"
#include "cli/subcommands.hpp"
#include "cli/timestep.hpp"
#include "common/log.hpp"
#include "imaging/output_prefs.hpp"
#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::cli {

namespace {

namespace fs = std::filesystem;
namespace cfg = loaders::config;
using loaders::field::FieldData;

constexpr std::string_view kTarget = "tarvosk";

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Input files are resolved against the deck's directory ("." when it has none);
// an absolute path stays as it is.
fs::path beside_deck(const fs::path& deck, const fs::path& file) {
    const fs::path base = deck.has_parent_path() ? deck.parent_path() : fs::path(".");
    return base / file;
}

std::string output_plan(const std::string& run_dir) {
    constexpr int kSide = 1024;  // the count image is always 1024 x 1024
    const double mib = double(kSide) * kSide * 4 / (1024.0 * 1024.0);
    std::string out = "\nOutput plan (dry-run — files not created):\n";
    out += fmt::format("  {}/\n", run_dir);
    out += "    input_deck.toml\n    resolved_config.json\n    metadata.json\n    log.txt\n    radiograph.h5\n    counts/\n";
    out += fmt::format("      raw_counts.bin         [uint32, {}×{}, {:.0f} MiB]\n", kSide, kSide, mib);
    out += fmt::format("      processed_counts.bin   [float32, {}×{}, {:.0f} MiB]\n", kSide, kSide, mib);
    out += "    images/\n      radiograph.png\n      radiograph_figure.png\n    tables/\n"
           "      (hits.csv with run --hits or [output] write_hits = true)\n";
    return out;
}

}  // namespace

Result<int> run_explain(const ExplainArgs& args) {
    if (!args.overrides.empty()) log::info(kTarget, "Applying {} CLI override(s):", args.overrides.size());
    auto config = cfg::SimConfig::load_with_overrides(args.deck, args.overrides);
    if (!config) return std::unexpected(std::move(config.error()));

    const fs::path deck = args.deck;
    const fs::path field_path = beside_deck(deck, config->field_path);
    print(fmt::format("Config: {}\n", args.deck));
    print(fmt::format("Field:  {}\n", field_path.string()));

    auto field = FieldData::load(field_path);
    if (!field) return std::unexpected(std::move(field.error()));
    if (config->e_field_path) {
        auto e_field = FieldData::load(beside_deck(deck, *config->e_field_path));
        if (!e_field) return std::unexpected(std::move(e_field.error()));
        if (auto merged = field->set_e_from_separate_file(std::move(*e_field)); !merged) {
            return std::unexpected(std::move(merged.error()));
        }
    }

    // The geometry a run would use: a parallel beam's centre from its source
    // distance, a detector's centre from its distance. A detector with neither is
    // left without a centre here (the summary then skips the step budget); a run
    // refuses it.
    resolve_source_position(*config, *field);
    (void)resolve_detector_center(*config, *field);
    if (!config->dt_was_supplied) config->dt_s = compute_recommended_dt(*config, *field);

    std::string summary;
    for (const std::string& line : build_experiment_summary(*config, *field)) summary += line + "\n";
    print(summary);
    if (args.output) print(output_plan(*args.output));
    auto notes = imaging::check_deck_outputs(deck);
    if (!notes) return std::unexpected(std::move(notes.error()));
    for (const std::string& note : *notes) print(fmt::format("\nNote: {}\n", note));
    return 0;
}

}  // namespace tarvosk::cli
