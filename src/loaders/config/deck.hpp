// The TOML deck: one experiment as the user wrote it, before unit conversion.
// Each record field carries the name of its TOML key. Optional keys stay absent
// here; the defaults given as values (scales, detector axes, pixels, the detector
// response) are filled in while reading.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/detector_response.hpp"
#include "matter/stack_spec.hpp"

namespace tarvosk::loaders::config {

using DeckVec3 = std::array<double, 3>;

// Table `field`.
struct DeckFieldBlock {
    std::string path;                   // magnetic field grid file (required)
    std::optional<std::string> e_path;  // separate electric field grid file
    double scale_B = 1.0;               // multiplier of the magnetic field
    double scale_E = 0.0;               // multiplier of the electric field

    // "bfld" or "openpmd"; absent: the file's first bytes tell.
    std::optional<std::string> format;
    // The iteration of an openPMD series (absent: the only one).
    std::optional<std::uint64_t> iteration;

    bool operator==(const DeckFieldBlock&) const = default;
};

// Table `source`: lengths in mm (radius_um in micrometres), angles in degrees,
// energies in MeV.
struct DeckSourceBlock {
    std::string type;                    // "parallel", "pencil", "point" or "disk" (required)
    std::uint64_t n_particles = 0;       // number of protons (required)
    double energy_MeV = 0.0;             // kinetic energy per proton (required)
    double energy_spread_percent = 0.0;  // relative energy spread
    std::optional<double> temperature_MeV;
    std::optional<double> cutoff_mev;  // also read as `cutoff_MeV`
    std::optional<std::uint64_t> seed;
    std::optional<DeckVec3> direction;
    std::optional<double> beam_radius_mm;
    std::optional<double> source_distance_mm;
    double angular_spread_deg = 0.0;
    std::optional<DeckVec3> position_mm;
    std::optional<DeckVec3> aim_at_mm;
    std::optional<DeckVec3> center_mm;
    std::optional<double> radius_um;
    std::optional<double> cone_half_angle_deg;

    bool operator==(const DeckSourceBlock&) const = default;
};

// Table `detector`.
struct DeckDetectorBlock {
    DeckVec3 center_mm{};                           // centre of the plane (required)
    DeckVec3 normal{1.0, 0.0, 0.0};                 // plane normal
    DeckVec3 up{0.0, 1.0, 0.0};                     // in-plane "up" of the image
    double width_mm = 0.0;                          // (required)
    double height_mm = 0.0;                         // (required)
    std::array<std::uint32_t, 2> pixels{1024, 1024};  // the count grid: pixels along y, along z
    bool pixels_given = false;                      // whether the deck wrote `pixels`
    matter::StackSpec stack;  // `[[detector.layers]]`, `[[detector.materials]]`, `straggling`

    bool operator==(const DeckDetectorBlock&) const = default;
};

// Table `numerics`.
struct DeckNumerics {
    std::optional<std::string> integrator;  // "boris", the one push scheme
    std::optional<double> dt_ps;
    std::optional<std::uint32_t> max_steps;
    std::optional<bool> straight_flight;
    std::optional<std::string> backend;  // push engine: "auto", "vulkan" or "cpu"
    std::optional<double> accuracy_um;   // the error at the detector the automatic dt aims for

    bool operator==(const DeckNumerics&) const = default;
};

// Table `render`: the run's radiograph (scale, colormap, exposure); absent keys
// keep the defaults of the render settings. Not used by the simulation.
struct DeckRender {
    std::optional<std::string> scale;
    std::optional<std::string> colormap;
    std::optional<float> exposure;
    std::optional<std::string> quantity;  // "counts", "fluence", "contrast"
    std::optional<std::string> axes;      // "detector", "object"

    bool operator==(const DeckRender&) const = default;
};

// Table `output`: which files a run writes (absent = the default: every file
// but the hit table). Not used by the simulation.
struct DeckOutput {
    std::optional<bool> write_raw_counts;
    std::optional<bool> write_processed_counts;
    std::optional<bool> write_png;
    std::optional<bool> write_metadata;
    std::optional<bool> write_hits;    // tables/hits.csv and the HDF5 hit table
    std::optional<std::uint64_t> max_hits;  // rows of the hit tables at most (a sample beyond)
    std::optional<bool> write_hdf5;    // radiograph.h5
    std::optional<bool> write_figure;  // images/radiograph_figure.png

    bool operator==(const DeckOutput&) const = default;
};

struct DeckConfig {
    std::optional<std::string> name;
    DeckFieldBlock field;
    DeckSourceBlock source;
    DeckDetectorBlock detector;
    DeckNumerics numerics;
    DeckRender render;
    DeckOutput output;
    tarvosk::config::DetectorResponseConfig detector_response;
    // Keys the reader did not know, each as "unknown key `source.comment`", in
    // document order. They are accepted and otherwise ignored.
    std::vector<std::string> warnings;

    bool operator==(const DeckConfig&) const = default;

    // See parse_deck.
    static Result<DeckConfig> parse(std::string_view text, const std::filesystem::path& path);
};

// How a deck is read. Keys a table does not know are the user's own and are
// accepted with a warning, except a near miss of a known key of the table (the
// key without its unit suffix, or a few edits away: "unknown key
// `source.cone_half_angle`: did you mean `cone_half_angle_deg`?"), which is an
// error; `strict` makes every unknown key an error.
struct DeckReadOptions {
    bool strict = false;
};

// Reads the TOML text of a deck without any outer context: on failure the error
// is the reader's message alone ("TOML parse error at line {}, column {}", the
// offending line with a marker, then the detail).
Result<DeckConfig> parse_deck_text(std::string_view text, DeckReadOptions options = {});

// parse_deck_text, wrapped on failure in "Failed to parse deck: {:?}" with the
// path (used only for that message).
Result<DeckConfig> parse_deck(std::string_view text, const std::filesystem::path& path,
                              DeckReadOptions options = {});

// Reads the whole file (failure: "Failed to read deck: {:?}" over the system
// error) and parses it with parse_deck. Decks are read through setup::load.
Result<DeckConfig> load_deck(const std::filesystem::path& path, DeckReadOptions options = {});

}  // namespace tarvosk::loaders::config
