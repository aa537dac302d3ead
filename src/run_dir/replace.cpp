/*
 * Vets an --overwrite before the old directory is removed. The deck is first checked for lying
 * inside the directory, then loaded quietly up to its configuration. Each field file the deck
 * names is resolved beside the deck, checked for the same containment, and read just far enough to
 * show it opens. `checked` persists across calls, so a field file shared by several decks is read
 * once.
 */
#include "run_dir/replace.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/field/field_source.hpp"
#include "run_dir/run_dir.hpp"

namespace tarvosk::run_dir {

namespace fs = std::filesystem;

Result<void> check_replacement(const fs::path& dir, std::string_view what, const fs::path& deck,
                               std::span<const overrides::ConfigOverride> overrides,
                               const setup::LoadOptions& options, std::set<fs::path>& checked) {
    // Wraps a cause in the refusal naming `dir` and `what`, so the caller learns both why the
    // replacement cannot start and what was being replaced.
    const auto cannot_run = [&](Error cause) {
        return fail(std::move(cause).context(
            fmt::format("Refusing to overwrite {}: {} cannot run", debug(dir), what)));
    };
    const auto inside = [&](const fs::path& input) -> Result<void> {
        if (!is_within(input, dir)) return {};
        return fail(fmt::format("Refusing to overwrite {}: its input {} lies inside it (move it out first)",
                                debug(dir), debug(input)));
    };
    // The deck is tested before it is loaded, so a deck inside `dir` is refused without being
    // parsed at all.
    if (auto r = inside(deck); !r) return r;

    // Loads a copy of the options with `run` off, only to the Config stage, with every log level
    // off. The deck's warnings are then reported once, when the run itself loads it later.
    setup::LoadOptions quiet = options;
    quiet.run = false;
    Result<setup::LoadedSimulation> loaded = [&] {
        const log::ScopedMaxLevel silent(log::LevelFilter::Off);
        return setup::load(deck, overrides, quiet, setup::Stage::Config);
    }();
    if (!loaded) return cannot_run(std::move(loaded.error()));
    const auto& config = loaded->config;

    const fs::path field = setup::beside_deck(deck, config.field_path);
    if (auto r = inside(field); !r) return r;
    std::optional<fs::path> e_field;
    if (config.e_field_path) {
        e_field = setup::beside_deck(deck, *config.e_field_path);
        if (auto r = inside(*e_field); !r) return r;
    }
    // `insert(...).second` is true only the first time a path is seen, so a second sweep point
    // sharing this field file skips the read. The main field file is checked against its
    // configured source; the electric one only has its header read.
    if (checked.insert(field).second) {
        if (auto r = loaders::field::check_field_file(field, config.field_source); !r) {
            return cannot_run(std::move(r.error()));
        }
    }
    if (e_field && checked.insert(*e_field).second) {
        if (auto r = loaders::field::read_field_header(*e_field); !r) return cannot_run(std::move(r.error()));
    }
    return {};
}

}  // namespace tarvosk::run_dir
