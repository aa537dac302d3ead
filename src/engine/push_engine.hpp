// The push engine: what every backend (the Vulkan compute shader, the native CPU
// push) offers the drivers (batch run, viewer, benchmarks). A driver loads a
// problem, starts it, steps until every proton has ended, and reads back plain
// arrays; it never sees a GPU object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/benchmark.hpp"
#include "matter/stack_scoring.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::engine {

// Side of the default (square) detector count image, pixels.
inline constexpr std::uint32_t kDetectorPixels = 1024;

// The count image's size: columns (along the detector's y axis) and rows (along z).
struct ImageSize {
    std::uint32_t width = kDetectorPixels;
    std::uint32_t height = kDetectorPixels;

    std::size_t pixels() const { return std::size_t{width} * height; }
    bool operator==(const ImageSize&) const = default;
};
// Steps every live proton takes per step of the engine (one dispatch).
inline constexpr std::uint32_t kStepsPerDispatch = 100;

// A field on its grid as the engines read it: nx·ny·nz samples of B and of E
// (three floats each, x fastest; E empty when there is none) and the box
// (x_min, x_max, y_min, y_max, z_min, z_max) in metres. Borrowed from a field
// record (loaders::field::FieldData) for the length of a load.
struct FieldSamples {
    std::span<const float> b_field;
    std::span<const float> e_field;
    std::array<float, 6> bounds{};
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;

    FieldSamples() = default;
    template <typename Field>
    requires requires(const Field& f) { f.b_field, f.e_field, f.bounds, f.nx, f.ny, f.nz; }
    FieldSamples(const Field& f)  // implicit: a view of the record
        : b_field(f.b_field), e_field(f.e_field), bounds(f.bounds), nx(f.nx), ny(f.ny), nz(f.nz) {}
};

// What one run pushes: the field (B and E samples with the box), the protons'
// initial records and the push parameters (time step, charge-to-mass ratio,
// step budget, field box, detector plane) and the count image's size.
// `params.n_particles` and `params.steps_per_dispatch` are set by the engine.
struct PushProblem {
    FieldSamples field;
    std::span<const physics::Particle> particles;
    physics::SimParams params;
    ImageSize image;
    // The detector stack scored at the plane, none without one. Its view is borrowed
    // for the length of the load (an engine keeps its own copy of the tables).
    std::optional<matter::StackScoring> stack;
};

// The protons that have ended so far.
struct PushCounters {
    std::uint32_t hits = 0;          // detector-plane crossings (the hit list may hold fewer)
    std::uint32_t exits = 0;         // domain exits (and non-finite states)
    std::uint32_t out_of_steps = 0;  // protons that used up max_steps

    std::uint64_t finished() const { return std::uint64_t{hits} + exits + out_of_steps; }
};

// Proton trajectories sampled while pushing: every `stride`-th proton (the
// sample spread over the whole beam), its record taken at the load and then every
// `steps_per_record` steps, in a buffer of `capacity` records per track. As read
// back, one more record ends each track whose proton has ended since its last
// record, so a track always reaches where its proton ended: a proton's last
// record is the first that is no longer active (is_active != kParticleActive).
struct TrackRecords {
    std::uint32_t tracks = 0;
    std::uint32_t stride = 1;               // proton index of track i: i × stride
    std::uint32_t records = 0;              // records per track taken so far (at most capacity)
    std::uint32_t capacity = 0;             // records per track the buffer holds
    std::uint32_t steps_per_record = 0;     // push steps between two records
    std::vector<physics::Particle> points;  // track i, record r at i × capacity + r

    std::span<const physics::Particle> track(std::uint32_t i) const {
        return std::span<const physics::Particle>(points).subspan(std::size_t{i} * capacity, records);
    }
};
// Protons sampled as tracks unless a driver asks another number.
inline constexpr std::uint32_t kDefaultTrackCount = 512;
// Records per track: enough for 25,600 steps one dispatch apart; longer step
// budgets record every few dispatches.
inline constexpr std::uint32_t kTrackCapacity = 257;

// The sample's layout for `n_particles` protons of `max_steps` steps each, `count`
// tracks asked (0: none), `steps_per_dispatch` steps between chances to record.
TrackRecords track_layout(std::uint32_t count, std::uint32_t n_particles, std::uint32_t max_steps,
                          std::uint32_t steps_per_dispatch);

// The record read back after the periodic ones: a proton's state when it has
// ended (`state` gives the state of a proton index), else its last record again.
void add_end_records(TrackRecords& tracks, const std::function<physics::Particle(std::uint32_t)>& state);

// What an engine runs on, for the log and metadata.json.
struct EngineDescription {
    std::string backend;          // "Vulkan", "CPU"
    std::string device;           // device or processor name
    std::string api_version;      // "major.minor.patch" of the API, empty when none
    std::string instruction_set;  // SIMD instruction set of a CPU engine ("AVX2"), else empty
    std::uint32_t threads = 0;    // worker threads of a CPU engine, else 0
};

class PushEngine {
public:
    virtual ~PushEngine() = default;

    // Takes a new problem: field, protons and parameters. The count image and the
    // counters start from zero, whatever an earlier problem left.
    virtual Result<void> load(const PushProblem& problem) = 0;
    // Starts (or resumes) pushing the loaded protons.
    virtual void start_simulation() = 0;
    // Pauses; a later start resumes the same protons.
    virtual void stop_simulation() = 0;
    // One step of every live proton (up to kStepsPerDispatch pushes each); true
    // once every proton has ended, or when nothing is running.
    virtual Result<bool> run_compute_step() = 0;
    virtual bool running() const = 0;
    // Steps taken since the protons were loaded (a pause does not reset them).
    virtual std::uint32_t frame_count() const = 0;

    virtual std::uint32_t particle_count() const = 0;
    virtual PushCounters counters() const = 0;
    // The count image, row-major (row = detector z axis), image_size().pixels() values.
    virtual Result<std::vector<std::uint32_t>> read_counts() = 0;
    // The count image's size, as the last problem loaded asked.
    virtual ImageSize image_size() const = 0;
    // The stack images of the last problem (records × image pixels, row-major each,
    // fixed point: see matter/stack_scoring.hpp); empty without a stack.
    virtual Result<std::vector<std::uint64_t>> read_stack_images() { return std::vector<std::uint64_t>{}; }
    // The engine's own hit list (at most kHitListCapacity, in recording order):
    // a check of the push; the hit tables are read from the protons' records.
    virtual Result<std::vector<physics::DetectorHit>> read_hits() const = 0;
    // The protons' records as they stand.
    virtual Result<std::vector<physics::Particle>> read_particles() const = 0;
    // The records of the protons with ids (generation indices) in [first,
    // first + count), in id order, each proper velocity with its rounding
    // compensation added. A proton that ended on the detector plane holds its
    // crossing (physics::plane_crossing). Read after the push has finished.
    virtual Result<std::vector<physics::Particle>> read_particles(std::uint64_t first,
                                                                  std::uint64_t count) const = 0;

    virtual EngineDescription describe() const = 0;

    // The push timing since the start, for an engine that keeps one (none otherwise).
    virtual const BenchmarkResults* benchmark() const { return nullptr; }
    // Stops adding to the benchmark (the viewer's run is complete).
    virtual void end_benchmark() {}

    // How many protons the next load records as tracks (0: none, and no cost).
    virtual void set_track_count(std::uint32_t count) { track_count_ = count; }
    std::uint32_t track_count() const { return track_count_; }
    // The tracks recorded since the load (empty when none were asked).
    virtual Result<TrackRecords> read_tracks() const { return TrackRecords{}; }

protected:
    std::uint32_t track_count_ = 0;
};

}  // namespace tarvosk::engine
