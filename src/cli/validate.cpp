// `tarvosk validate`: resolve a deck (with its overrides), check its field files
// (BFLD headers; openPMD records, iteration and memory need) and report OK or
// the error, one line, for scripts. Nothing is written. Warnings (unknown keys,
// defaults) go to the log on standard error.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cli/subcommands.hpp"
#include "imaging/output_prefs.hpp"
#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/field/field_source.hpp"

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

// What a run would refuse after resolving the deck: field files that cannot be
// opened or whose header or records are bad, and a detector that has no place.
Result<void> check_runnable(const std::string& deck, const cfg::SimConfig& config) {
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
    return {};
}

}  // namespace

Result<int> run_validate(const ValidateArgs& args) {
    auto config = cfg::SimConfig::load_with_overrides(args.deck, args.overrides);
    Result<void> runnable;
    if (config) runnable = check_runnable(args.deck, *config);
    if (!config || !runnable) {
        const Error& error = config ? runnable.error() : config.error();
        write_line(stderr, fmt::format("ERR {}: {}\n", args.deck, chain_text(error)));
        return 1;
    }
    // The [render] names, and settings that do not do what they seem to.
    auto notes = imaging::check_deck_outputs(args.deck);
    if (!notes) {
        std::string chain;
        for (const std::string& m : notes.error().chain()) chain += (chain.empty() ? "" : ": ") + m;
        write_line(stderr, fmt::format("ERR {}: {}\n", args.deck, chain));
        return 1;
    }
    write_line(stdout, fmt::format("OK  {}\n", args.deck));
    for (const std::string& note : *notes) write_line(stderr, fmt::format("WARN {}: {}\n", args.deck, note));
    return 0;
}

}  // namespace tarvosk::cli
