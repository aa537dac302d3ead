// What a run writes and how its radiograph looks: the deck's output choices
// turned into the exports' preferences, and notes on deck settings that do not
// do what they may seem to.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/output_prefs.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::run_dir {

// The deck's [output] switches (absent = every file but the hit table, which
// `--hits` adds), its [render] scale, colormap and exposure, and its name. A
// colormap or scale the renderer does not know fails with the parsers'
// messages, in "Invalid [render] table in deck".
Result<imaging::OutputPrefs> output_prefs(const setup::OutputChoices& choices);

// The same for a loaded simulation, with the seed its protons were sampled with
// (recorded in radiograph.h5).
Result<imaging::OutputPrefs> output_prefs(const setup::LoadedSimulation& simulation);

// `detector.pixels` other than 1024 × 1024 (the count image is always 1024 ×
// 1024) and `write_metadata = false` (metadata.json is always written).
std::vector<std::string> output_notes(const setup::OutputChoices& choices);

}  // namespace tarvosk::run_dir
