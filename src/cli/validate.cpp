// `tarvosk validate`: resolve a deck (with its overrides), check everything a run
// checks before it pushes (the field files: BFLD headers, openPMD records and
// iteration; the run's memory; the field samples; geometry and time step) and
// report OK or the error, one line, for scripts. Nothing is written. Warnings
// (unknown keys, defaults) go to the log on standard error.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cli/subcommands.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/field/field_source.hpp"
#include "loaders/particles/sampling.hpp"
#include "run_dir/outputs.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::cli {

namespace {

namespace cfg = loaders::config;

void write_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// The whole chain on one line, outermost first: "top: cause: cause".
std::string chain_text(const Error& error) {
    std::string out;
    for (const std::string& message : error.chain()) {
        if (!out.empty()) out += ": ";
        out += message;
    }
    return out;
}

// What a run would refuse before pushing, in the order a run meets it: the
// field file headers and the detector's place (cheap, first), then the run's
// memory estimate, the field samples (size, finite values), the resolved
// geometry and time step, and the source's energy distribution. Nothing is
// written and no GPU is touched.
Result<void> check_runnable(const std::string& deck, setup::LoadedSimulation& simulation) {
    const cfg::SimConfig& config = simulation.config;
    if (auto checked =
            loaders::field::check_field_file(cfg::beside_deck(deck, config.field_path), config.field_source);
        !checked) {
        return fail(std::move(checked.error()));
    }
    if (config.e_field_path) {
        if (auto h = loaders::field::read_field_header(cfg::beside_deck(deck, *config.e_field_path)); !h) {
            return fail(std::move(h.error()));
        }
    }
    if (!config.detector.center_m && !config.detector.distance_m) {
        return fail("Detector center not resolved — set center_mm in the detector block");
    }
    // The memory estimate, the field samples, geometry and time step: as a run loads them.
    if (auto r = setup::load_until(simulation, setup::Stage::Field); !r) return fail(std::move(r.error()));
    if (auto energies = loaders::particles::choose_energy_distribution(simulation.config.source); !energies) {
        return fail(std::move(energies.error()));
    }
    return {};
}

}  // namespace

Result<int> run_validate(const ValidateArgs& args) {
    setup::LoadOptions options;
    options.run = false;
    options.strict = args.strict;
    auto simulation = setup::load(args.deck, args.overrides, options, setup::Stage::Config);
    Result<void> runnable;
    if (simulation) runnable = check_runnable(args.deck, *simulation);
    if (!simulation || !runnable) {
        const Error& error = simulation ? runnable.error() : simulation.error();
        write_line(stderr, fmt::format("ERR {}: {}\n", args.deck, chain_text(error)));
        return 1;
    }
    // The [render] names, and settings that do not do what they seem to.
    if (auto prefs = run_dir::output_prefs(simulation->outputs); !prefs) {
        write_line(stderr, fmt::format("ERR {}: {}\n", args.deck, chain_text(prefs.error())));
        return 1;
    }
    write_line(stdout, fmt::format("OK  {}\n", args.deck));
    for (const std::string& note : run_dir::output_notes(simulation->outputs)) {
        write_line(stderr, fmt::format("WARN {}: {}\n", args.deck, note));
    }
    return 0;
}

}  // namespace tarvosk::cli
