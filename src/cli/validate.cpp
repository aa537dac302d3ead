// `tarvosk validate`: resolve a deck (with its overrides) and report OK or the
// error, one line, for scripts. The field file is not opened and nothing is written.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cli/subcommands.hpp"
#include "imaging/output_prefs.hpp"
#include "loaders/config/sim_config.hpp"

namespace tarvosk::cli {

namespace {

void write_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

Result<int> run_validate(const ValidateArgs& args) {
    auto config = loaders::config::SimConfig::load_with_overrides(args.deck, args.overrides);
    if (!config) {
        write_line(stderr, fmt::format("ERR {}: {}\n", args.deck, config.error().message()));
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
