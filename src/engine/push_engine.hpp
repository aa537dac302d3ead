// The push engine: what every backend (the Vulkan compute shader, the native CPU
// push) offers the drivers (batch run, viewer, benchmarks). A driver loads a
// problem, starts it, steps until every proton has ended, and reads back plain
// arrays; it never sees a GPU object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "loaders/field/field_data.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::engine {

// Side of the square detector count image, pixels.
inline constexpr std::uint32_t kDetectorPixels = 1024;
// Steps every live proton takes per step of the engine (one dispatch).
inline constexpr std::uint32_t kStepsPerDispatch = 100;

// What one run pushes: the field (B and E samples with the box), the protons'
// initial records and the push parameters (time step, step budget, field box,
// detector plane). `params.n_particles` and `params.steps_per_dispatch` are set
// by the engine.
struct PushProblem {
    const loaders::field::FieldData& field;
    std::span<const physics::Particle> particles;
    physics::SimParams params;
};

// The protons that have ended so far.
struct PushCounters {
    std::uint32_t hits = 0;          // detector-plane crossings (the hit list may hold fewer)
    std::uint32_t exits = 0;         // domain exits (and non-finite states)
    std::uint32_t out_of_steps = 0;  // protons that used up max_steps

    std::uint64_t finished() const { return std::uint64_t{hits} + exits + out_of_steps; }
};

// What an engine runs on, for the log and metadata.json.
struct EngineDescription {
    std::string backend;      // "Vulkan", "CPU"
    std::string device;       // device or processor name
    std::string api_version;  // "major.minor.patch" of the API, empty when none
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
    // One step of every live proton (up to kStepsPerDispatch pushes each); true
    // once every proton has ended, or when nothing is running.
    virtual Result<bool> run_compute_step() = 0;
    virtual bool running() const = 0;
    // Steps taken since the simulation started.
    virtual std::uint32_t frame_count() const = 0;

    virtual std::uint32_t particle_count() const = 0;
    virtual PushCounters counters() const = 0;
    // The count image, row-major (row = detector z axis), kDetectorPixels² values.
    virtual Result<std::vector<std::uint32_t>> read_counts() = 0;
    // The recorded hits (at most kHitListCapacity), in recording order.
    virtual Result<std::vector<physics::DetectorHit>> read_hits() const = 0;
    // The protons' records as they stand.
    virtual Result<std::vector<physics::Particle>> read_particles() const = 0;

    virtual EngineDescription describe() const = 0;
};

}  // namespace tarvosk::engine
