// metadata.json: the provenance record of one run, filled in stages (start,
// device known, configuration loaded, end of run, later re-renders). Records
// keep their field order in the file; absent optional fields are omitted.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "run_dir/layout.hpp"

namespace tarvosk::run_dir {

struct RunRecord {
    std::string run_name;
    // "running", then "complete", "failed" or "interrupted"
    std::string status;
    std::vector<std::string> argv;  // program name first
    std::string started_at;         // UTC, RFC 3339
    std::optional<std::string> completed_at;
    // Why a "failed" or "interrupted" run ended (the error chain on one line).
    std::optional<std::string> error;
};

struct CodeInfo {
    std::string name = "tarvosk";
    std::string version = "0.1.0";          // the executable's (build_info)
    std::optional<std::string> git_commit;  // the commit it was built from, when known
    bool git_dirty = false;                 // built with uncommitted changes
    std::string build_profile = "release";
};

struct HardwareInfo {
    std::string hostname;
    std::string os = "linux";
    std::optional<std::string> gpu;
    std::optional<std::string> vulkan_api_version;  // "major.minor.patch"
    std::string backend = "Vulkan";                 // "Vulkan" or "CPU"
    std::optional<std::string> cpu;                 // processor model of the CPU engine
    std::optional<std::string> instruction_set;     // its SIMD instruction set ("AVX2")
    std::optional<std::uint32_t> threads;           // its worker threads
};

struct InputFiles {
    std::string deck_path;  // as given; empty when none
    std::optional<std::string> field_path;
    std::optional<std::string> field_sha256;
    std::optional<std::string> e_field_path;
    std::optional<std::string> e_field_sha256;
};

// Paths relative to the run root, "/" as separator.
struct OutputFiles {
    std::string resolved_config = std::string(layout::kResolvedConfig);
    std::string log = std::string(layout::kLog);
    std::optional<std::string> input_deck;
    std::optional<std::string> raw_counts;
    std::optional<std::string> processed_counts;
    std::optional<std::string> radiograph_png;
    std::optional<std::string> hits_csv;
    std::optional<std::string> radiograph_h5;          // "radiograph.h5"
    std::optional<std::string> radiograph_figure_png;  // "images/radiograph_figure.png"
    std::optional<std::string> stack_figure_png;       // "images/stack_figure.png", runs with a stack
};

// Describes one binary count file.
struct CountsBinarySpec {
    std::string dtype;
    std::string endianness;
    std::array<std::uint32_t, 2> shape{};  // rows, columns
    std::string layout;
    std::string row_axis;
    std::string col_axis;
    std::string units;

    // A grid of `width` columns (along y) and `height` rows (along z).
    static CountsBinarySpec raw_counts(std::uint32_t width = 1024,
                                       std::uint32_t height = 1024);  // uint32 proton counts
    static CountsBinarySpec processed_counts(
        std::uint32_t width = 1024,
        std::uint32_t height = 1024);  // float32 after the detector response
};

struct CountsFormat {
    CountsBinarySpec raw;
    CountsBinarySpec processed;
};

struct RenderProvenance {
    std::string source;  // "gpu_detector_texture" at the end of a run
    std::string scale;
    std::string colormap;
    float gamma = 0.0f;
    float exposure = 0.0f;
};

struct RunDiagnostics {
    std::uint64_t n_particles = 0;  // a merged run may hold more than 2^32
    std::uint64_t n_hits = 0;
    double hit_fraction = 0.0;
    double mean_y_m = 0.0;
    double std_y_m = 0.0;
    double mean_z_m = 0.0;
    double std_z_m = 0.0;
};

struct PerfInfo {
    double total_runtime_s = 0.0;
};

// How every proton of a run ended: binned on the detector, crossed the detector
// plane outside it, left the simulation domain, used up max_steps.
struct ProtonOutcomes {
    std::uint64_t on_detector = 0;
    std::uint64_t off_detector = 0;
    std::uint64_t left_domain = 0;
    std::uint64_t out_of_steps = 0;
};

// The integration settings a run used.
struct NumericsInfo {
    double dt_s = 0.0;
    std::uint32_t max_steps = 0;
    bool straight_flight = true;
    // The stated accuracy at the detector and the setup's estimate of the error
    // at dt (median and largest over its pilot sample), m.
    std::optional<double> accuracy_m;
    std::optional<double> estimated_error_m;
    std::optional<double> estimated_max_error_m;
    // Push steps of every proton together, and per second of the push.
    std::optional<std::uint64_t> total_steps;
    std::optional<double> steps_per_second;
};

struct CliOverrideRecord {
    std::string key;    // canonical key
    std::string value;  // trimmed value
};

// One of the runs a merged run was summed from (`tarvosk merge`).
struct MergedPart {
    std::string run_dir;  // as given to merge
    std::string run_name;
    std::optional<std::uint64_t> seed;
    std::uint64_t n_particles = 0;
    std::string raw_counts_sha256;
    std::optional<std::string> hits_csv_sha256;
};

// The hit tables (tables/hits.csv, radiograph.h5's /hits) of a run: rows
// written of the crossings of the detector plane, and the cap that sampled
// them (output.max_hits; none: every crossing is a row).
struct HitTableInfo {
    std::uint64_t rows = 0;
    std::uint64_t crossings = 0;
    double sampling_fraction = 1.0;  // rows / crossings
    std::optional<std::uint64_t> max_hits;
};

struct RunMetadata {
    std::uint32_t metadata_schema_version = 1;
    RunRecord run;
    CodeInfo code;
    HardwareInfo hardware;
    InputFiles input_files;
    OutputFiles outputs;
    std::optional<CountsFormat> counts_format;
    std::optional<RenderProvenance> render;
    std::optional<RunDiagnostics> diagnostics;
    std::optional<PerfInfo> performance;
    std::vector<std::string> warnings;
    std::optional<std::vector<CliOverrideRecord>> cli_overrides;
    std::optional<NumericsInfo> numerics;
    // The seed the protons were sampled with (given, or drawn for the run): the
    // deck with `seed` set to it repeats the run.
    std::optional<std::uint64_t> seed_used;
    std::optional<ProtonOutcomes> outcomes;
    std::optional<HitTableInfo> hit_table;
    std::optional<std::vector<MergedPart>> merged_from;

    // Status "running", started now, this build's version and commit, this
    // host's name, only the deck path and the two always-present outputs.
    static RunMetadata new_running(std::string run_name, std::string deck_path,
                                   std::vector<std::string> argv);

    json::Value to_json() const;

    // Reads the record back: unknown keys are ignored, a missing required key is
    // "missing field `x`", a repeated key "duplicate field `x`".
    static Result<RunMetadata> parse(std::string_view text);
    // parse() of a file's content; a read failure is the system error.
    static Result<RunMetadata> read(const std::filesystem::path& path);
};

}  // namespace tarvosk::run_dir
