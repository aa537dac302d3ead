// bench_push: particle-steps per second of the push, on the Vulkan or the CPU engine.
//
// The scenario: N protons (default 1,000,000) of 14.7 MeV start on a 4 mm
// diameter disk at x = −6 mm moving +x, through a 64³ z-pinch-like field over a
// 10 mm cube (B_φ = 20 T·r/1 mm inside r < 1 mm, 20 T·1 mm/r outside, axis along
// z), E = 0, dt = 1 ps, max_steps 10000, detector plane x = +50 mm, 100 × 100 mm.
//
//   bench_push [N] [--sample-e] [--field FILE.bfld] [--backend vulkan|cpu] [--threads N]
//
// --backend picks the engine (default vulkan); --threads the CPU engine's workers
// (default every core).
// --sample-e runs the pipeline variant that samples the (zero) electric field, as
// a run with a non-zero E would. --field pushes through a field file instead, the
// disk 1 mm before its box, centred on it. Prints the compute-loop time,
// Σ step_count, the particle-steps per second, the hits read back from the list
// and the image, the resident memory the engine added per proton and the
// whole-process time.
#include "physics/push.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "engine/cpu/cpu_engine.hpp"
#include "loaders/field/field_data.hpp"
#include "physics/kinematics.hpp"
#if TARVOSK_HAVE_GPU
#include "engine/vulkan/renderer.hpp"
#include "gpu/context.hpp"
#endif

using namespace tarvosk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident set size of this process, bytes.
double resident_bytes() {
    // The second field of /proc/self/statm is the resident page count; it is converted at 4096
    // bytes per page and stays 0 if the file cannot be read.
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096.0;
}

// Samples n points per axis over [-h, h] inclusive, so the spacing is 2h/(n−1): 64 points over 10
// mm give about 0.159 mm. Each point holds three floats, with i varying fastest, then j, then k.
loaders::field::FieldData zpinch_field(std::uint32_t n, float half_size_m) {
    loaders::field::FieldData f;
    f.nx = f.ny = f.nz = n;
    f.version = 1;
    f.bounds = {-half_size_m, half_size_m, -half_size_m, half_size_m, -half_size_m, half_size_m};
    f.b_field.resize(f.element_count());
    f.e_field.assign(f.element_count(), 0.0f);
    const float r0 = 0.001f, b0 = 20.0f;
    for (std::uint32_t k = 0; k < n; ++k)
        for (std::uint32_t j = 0; j < n; ++j)
            for (std::uint32_t i = 0; i < n; ++i) {
                float x =
                    -half_size_m + 2.0f * half_size_m * static_cast<float>(i) / static_cast<float>(n - 1);
                float y =
                    -half_size_m + 2.0f * half_size_m * static_cast<float>(j) / static_cast<float>(n - 1);
                float r = std::sqrt(x * x + y * y);
                // The strength rises linearly to 20 T at r0 = 1 mm and falls as 1/r beyond it: r =
                // 0.5 mm and r = 2 mm both give 10 T.
                float b_phi = r < r0 ? b0 * r / r0 : b0 * r0 / r;
                std::size_t at =
                    3 * (i + static_cast<std::size_t>(n) * (j + static_cast<std::size_t>(n) * k));
                // The components (−y, x)·B_φ/r point azimuthally around z; on the axis r is 0, so
                // the field is set to 0 there instead of being divided by zero.
                f.b_field[at] = r > 0.0f ? -b_phi * y / r : 0.0f;
                f.b_field[at + 1] = r > 0.0f ? b_phi * x / r : 0.0f;
                f.b_field[at + 2] = 0.0f;
            }
    return f;
}

// Every proton gets the 14.7 MeV proper speed along +x and a start point on a disk of 2 mm radius
// at x0, centred on (yc, zc); the fixed seed makes the set the same on each run.
std::vector<physics::Particle> disk_source(std::uint32_t count, float x0, float yc, float zc) {
    const float u = static_cast<float>(physics::proper_speed_from_energy(14.7));
    std::vector<physics::Particle> out(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 24 bits of the state divided by 2^24 give a float in [0, 1).
        return static_cast<float>(state >> 40) / 16777216.0f;
    };
    for (auto& p : out) {
        // Taking the square root of the uniform draw makes the density uniform over the disk's
        // area; a plain uniform radius would crowd protons toward the centre.
        float r = 0.002f * std::sqrt(uniform()), phi = 6.2831855f * uniform();
        p = physics::Particle{{x0, yc + r * std::cos(phi), zc + r * std::sin(phi)}, 0, {u, 0.0f, 0.0f}, 1};
    }
    return out;
}

// A point source at (x0, 0, 0) emitting into a cone of the given half-angle
// around +x, uniform in solid angle.
std::vector<physics::Particle> cone_source(std::uint32_t count, float x0, float half_angle) {
    const float u = static_cast<float>(physics::proper_speed_from_energy(14.7));
    std::vector<physics::Particle> out(count);
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / 16777216.0f;
    };
    const float cos_max = std::cos(half_angle);
    for (auto& p : out) {
        // Drawing the cosine uniformly in [cos_max, 1] makes directions uniform in solid angle;
        // the max with 0 stops rounding from putting a negative value under the square root.
        const float c = 1.0f - uniform() * (1.0f - cos_max), s = std::sqrt(std::max(0.0f, 1.0f - c * c));
        const float phi = 6.2831855f * uniform();
        // Momentum is split as u·cos θ along x and u·sin θ in the y–z plane at angle phi, so every
        // proton keeps the same speed.
        p = physics::Particle{{x0, 0.0f, 0.0f}, 0, {u * c, u * s * std::cos(phi), u * s * std::sin(phi)}, 1};
    }
    return out;
}

}  // namespace

namespace {

// The per-proton error at the detector: a sample of the protons pushed again by
// the reference kernels at a step small enough to be converged (the push is second
// order: 0.01 ps leaves an error far below the float floor of ~10 nm), compared
// hit for hit by particle id with the engine's hit list.
constexpr double kConvergedDtS = 1e-14;
// Sampling tries every n/100-th proton: 1,000,000 protons give a stride of 10,000 and 100
// candidates, while fewer than 100 protons give a stride of 1, so all are tried.
constexpr std::uint32_t kErrorSample = 100;

// compared counts the protons that have both an engine hit and exactly one reference hit; the
// distances are in metres.
struct SampleError {
    std::size_t compared = 0;
    double median_m = 0.0;
    double max_m = 0.0;
};

SampleError sample_error(const loaders::field::FieldData& field,
                         const std::vector<physics::Particle>& particles, physics::SimParams params,
                         const std::vector<physics::DetectorHit>& hits) {
    // by_id maps a particle id to its engine hit; ids beyond the particle count are ignored, and a
    // later hit for the same id replaces an earlier one.
    std::vector<const physics::DetectorHit*> by_id(particles.size(), nullptr);
    for (const auto& h : hits)
        if (h.particle_id < by_id.size()) by_id[h.particle_id] = &h;
    const auto& bd = field.bounds;
    // The field box is rebuilt from bounds read as x, y, z minimum–maximum pairs; params is a
    // copy, so none of these changes reach the caller.
    params.field_min = {bd[0], bd[2], bd[4], 0.0f};
    params.field_max = {bd[1], bd[3], bd[5], 0.0f};
    params.dt = static_cast<float>(kConvergedDtS);
    // At 0.01 ps a proton needs 100 times the steps of the default 1 ps, so the step cap is raised
    // to 100,000,000.
    params.max_steps = 100000000;
    params.steps_per_dispatch = params.max_steps;
    params.n_particles = static_cast<std::uint32_t>(particles.size());
    const physics::FieldGrid b{field.b_field, field.nx, field.ny, field.nz};
    const physics::FieldGrid e{field.e_field, field.nx, field.ny, field.nz};
    // E is passed only when some sample is non-zero, so the --sample-e field with its single 1e-30
    // V/m value takes the E path here too.
    const bool with_e =
        std::any_of(field.e_field.begin(), field.e_field.end(), [](float v) { return v != 0.0f; });
    const physics::PushFields fields{b, with_e ? &e : nullptr};
    std::vector<double> distances;
    const std::uint32_t n = static_cast<std::uint32_t>(particles.size());
    const std::uint32_t stride = std::max<std::uint32_t>(1, n / kErrorSample);
    for (std::uint32_t i = 0; i < n; i += stride) {
        if (!by_id[i]) continue;
        physics::DetectorTally tally;
        tally.capacity = 1;
        physics::Particle p = particles[i];
        physics::ParticleCompensation c;
        // Each sampled proton is pushed alone with a one-hit tally until it leaves the active
        // state; one whose reference push ends without exactly one hit is skipped.
        while (p.is_active == physics::kParticleActive)
            physics::push_particle(i, p, c, params, fields, tally);
        if (tally.hits.size() != 1) continue;
        distances.push_back(std::hypot(double(by_id[i]->position.x) - tally.hits[0].position.x,
                                       double(by_id[i]->position.y) - tally.hits[0].position.y));
    }
    SampleError out;
    out.compared = distances.size();
    if (distances.empty()) return out;
    std::sort(distances.begin(), distances.end());
    // For an even count this takes the upper of the two middle values: 100 distances give index
    // 50.
    out.median_m = distances[distances.size() / 2];
    out.max_m = distances.back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto process_start = Clock::now();
    std::uint32_t count = 1000000;
    bool sample_e = false;
    bool cone = false;
    double dt_ps = 1.0;
    bool straight_flight = true;
    const char* field_path = nullptr;
    const char* counts_out = nullptr;
    std::string backend = "vulkan";
    unsigned threads = 0;
    std::uint32_t grid = 64;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: bench_push [N] [--sample-e] [--field FILE.bfld] [--cone] [--no-straight-flight]\n"
                "                  [--dt PS] [--counts-out FILE] [--backend vulkan|cpu] [--threads N]\n"
                "  --dt: the time step in ps (default 1).\n"
                "  --backend: the push engine (default vulkan); --threads: the CPU engine's workers.\n"
                "  Particle-steps per second of the push with N protons (default 1000000).\n"
                "  --cone: a point source at x = -10 mm into a cone of 40 degree half-angle instead of the "
                "disk.\n"
                "  --no-straight-flight: step at dt outside the field box too.\n"
                "  --counts-out: write the raw count image (1024 x 1024 uint32).\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--sample-e") == 0) {
            sample_e = true;
        } else if (std::strcmp(argv[i], "--cone") == 0) {
            cone = true;
        } else if (std::strcmp(argv[i], "--no-straight-flight") == 0) {
            straight_flight = false;
        } else if (std::strcmp(argv[i], "--counts-out") == 0 && i + 1 < argc) {
            counts_out = argv[++i];
        } else if (std::strcmp(argv[i], "--field") == 0 && i + 1 < argc) {
            field_path = argv[++i];
        } else if (std::strcmp(argv[i], "--backend") == 0 && i + 1 < argc) {
            backend = argv[++i];
        } else if (std::strcmp(argv[i], "--grid") == 0 && i + 1 < argc) {
            // --grid, absent from the help text, sets the points per axis of the built-in field
            // and has no effect with --field.
            grid = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--dt") == 0 && i + 1 < argc) {
            dt_ps = std::strtod(argv[++i], nullptr);
            // The negated comparison also rejects NaN and an unparsed value, which strtod returns
            // as 0.
            if (!(dt_ps > 0.0 && dt_ps < 1e6)) {
                std::fprintf(stderr, "Error: --dt must be a positive number of ps\n");
                return 1;
            }
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            // Any other argument is read as N through strtod, so forms such as 1e6 or 2.5e5 are
            // accepted and truncated to an integer.
            count = static_cast<std::uint32_t>(std::strtod(argv[i], nullptr));
        }
    }

    std::unique_ptr<engine::PushEngine> engine;
#if TARVOSK_HAVE_GPU
    engine::vulkan::Renderer* renderer = nullptr;
#endif
    if (backend == "cpu") {
        // threads stays 0 without --threads, which the header describes as every core.
        engine = std::make_unique<engine::cpu::CpuEngine>(threads);
    } else if (backend == "vulkan") {
#if TARVOSK_HAVE_GPU
        auto context = gpu::context::VulkanContext::new_headless();
        if (!context) {
            std::fprintf(stderr, "Error: %s\n", context.error().report().c_str());
            return 1;
        }
        auto created = engine::vulkan::Renderer::new_headless(*context);
        if (!created) {
            std::fprintf(stderr, "Error: %s\n", created.error().report().c_str());
            return 1;
        }
        // The raw pointer is taken before the unique_ptr moves into engine; it stays valid while
        // engine owns the renderer and is used only before engine.reset().
        renderer = created->get();
        engine = std::move(*created);
#else
        std::fprintf(stderr, "Error: this build has no Vulkan engine\n");
        return 1;
#endif
    } else {
        std::fprintf(stderr, "Error: unknown backend %s (vulkan or cpu)\n", backend.c_str());
        return 1;
    }
    loaders::field::FieldData field;
    if (field_path) {
        auto loaded = loaders::field::FieldData::load(field_path);
        if (!loaded) {
            std::fprintf(stderr, "Error: %s\n", loaded.error().report().c_str());
            return 1;
        }
        field = std::move(*loaded);
    } else {
        // Without a field file, the built-in field fills a 10 mm cube centred on the origin.
        field = zpinch_field(grid, 0.005f);
    }
    const auto& bd = field.bounds;
    // --cone takes precedence over --field; with a field file the disk sits 1 mm before the box's
    // low x face, centred on its y and z, otherwise at x = −6 mm on the axis. 0.6981317 rad is the
    // 40 degree half-angle.
    auto particles = cone ? cone_source(count, -0.010f, 0.6981317f)
                     : field_path
                         ? disk_source(count, bd[0] - 0.001f, 0.5f * (bd[2] + bd[3]), 0.5f * (bd[4] + bd[5]))
                         : disk_source(count, -0.006f, 0.0f, 0.0f);
    auto check = [](Result<void> ok) {
        if (!ok) {
            std::fprintf(stderr, "Error: %s\n", ok.error().report().c_str());
            std::exit(1);
        }
    };
    // A field whose E is not zero everywhere runs the pipeline variant that samples
    // E: one sample of 1e-30 V/m, which changes no trajectory.
    if (sample_e) {
        // assign first zeroes the whole E grid, a loaded field's included, so the only non-zero
        // sample is the 1e-30 one.
        field.e_field.assign(field.element_count(), 0.0f);
        field.e_field[0] = 1e-30f;
    }
    physics::SimParams params;
    // The step is given in ps and stored in seconds: the default 1 ps becomes 1e-12 s.
    params.dt = static_cast<float>(dt_ps * 1e-12);
    params.max_steps = 10000;
    params.detector_pos = {0.050f, 0.0f, 0.0f, 0.0f};
    params.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
    params.detector_extent = {0.05f, 0.05f, 0.0f, 0.0f};
    params.detector_up = {0.0f, 1.0f, 0.0f, 0.0f};
    params.straight_flight = straight_flight ? 1u : 0u;
    engine::PushEngine& r = *engine;
    // Resident memory is read before load and again right after the loop, before any readback, so
    // the difference covers what loading and pushing added.
    const double resident_before = resident_bytes();
    check(r.load({field, particles, params, {}, {}}));

    r.start_simulation();
    const auto loop_start = Clock::now();
    // run_compute_step yields true once the simulation has finished; any error ends the program
    // before the loop time is taken.
    for (;;) {
        auto done = r.run_compute_step();
        if (!done) {
            std::fprintf(stderr, "Error: %s\n", done.error().report().c_str());
            return 1;
        }
        if (*done) break;
    }
    const double loop_s = seconds_since(loop_start);
    const double engine_bytes = resident_bytes() - resident_before;
#if TARVOSK_HAVE_GPU
    if (renderer) renderer->benchmark_results().log_summary();
#endif

    auto out = r.read_particles();
    auto list = r.read_hits();
    auto image = r.read_counts();
    if (!out || !list || !image) {
        std::fprintf(stderr, "Error: reading the results back failed\n");
        return 1;
    }
    std::uint64_t steps = 0;
    // steps sums every proton's step_count, including the single straight segment taken by a
    // proton that starts outside the box.
    for (const auto& p : *out) steps += p.step_count;
    // Steps inside the field: a proton starting outside the box takes its straight
    // segment to it (or past it) as one step that samples no field.
    std::uint64_t segments = 0;
    // Each particle that starts outside the box adds one segment; std::min keeps the subtraction
    // from wrapping below zero if segments exceeds steps.
    if (straight_flight) {
        const physics::Vec3 lo{bd[0], bd[2], bd[4]}, hi{bd[1], bd[3], bd[5]};
        for (const auto& p : particles) segments += physics::outside_box(p.position, lo, hi) ? 1 : 0;
    }
    const std::uint64_t in_field = steps - std::min(steps, segments);
    const auto [hits, exits, out_of_steps] = r.counters();
    const std::uint32_t dispatches = r.frame_count();
    std::uint64_t binned = 0;
    // binned totals the image's counts and is printed beside the hit-list length, so the two can
    // be compared.
    for (auto c : *image) binned += c;
    const engine::EngineDescription desc = r.describe();
    // The engine is released before the reference push, so its resources are gone while the sample
    // error runs on the CPU; renderer is not used after this point.
    engine.reset();
    const SampleError error = sample_error(field, particles, params, *list);
    if (counts_out) {
        std::FILE* f = std::fopen(counts_out, "wb");
        // The file is the raw uint32 image, 4 bytes per pixel in host byte order with no header; a
        // failed open, a short write or a failed close exits with 1.
        if (!f || std::fwrite(image->data(), 4, image->size(), f) != image->size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "Error: cannot write %s\n", counts_out);
            return 1;
        }
    }

    std::printf("bench_push: %u protons (%s), E sampled: %s, straight flight: %s, backend %s on %s", count,
                cone ? "point source, 40 degree half-angle cone" : "4 mm disk", sample_e ? "yes" : "no",
                straight_flight ? "on" : "off", desc.backend.c_str(), desc.device.c_str());
    if (desc.threads > 0) std::printf(" (%u threads, %s)", desc.threads, desc.instruction_set.c_str());
    std::printf("\n");
    std::printf("  hits %u, exits %u, dispatches %u\n", hits, exits, dispatches);
    std::printf("  hit list %zu, binned in the image %llu\n", list->size(),
                static_cast<unsigned long long>(binned));
    std::printf("  particle-steps: %llu (%.1f per proton)\n", static_cast<unsigned long long>(steps),
                static_cast<double>(steps) / count);
    std::printf("  compute loop: %.3f s -> %.1f million particle-steps/s, %.1f million in-field steps/s\n",
                loop_s, static_cast<double>(steps) / loop_s / 1e6,
                static_cast<double>(in_field) / loop_s / 1e6);
    // Per-proton time is loop_s / count in microseconds: 2 s for 1,000,000 protons prints 2.000
    // us.
    std::printf("  dt %.4g ps: %.1f steps per proton, %.3g protons/s, %.3f us per proton\n", dt_ps,
                static_cast<double>(steps) / count, count / loop_s, loop_s / count * 1e6);
    std::printf(
        "  error at the detector against the push at %.2g ps on %zu protons: median %.3g um, max %.3g um\n",
        kConvergedDtS * 1e12, error.compared, error.median_m * 1e6, error.max_m * 1e6);
    // Bytes per proton divides the resident growth by N: 100 MB added for 1,000,000 protons prints
    // 100.0.
    std::printf("  resident memory added by the engine: %.1f bytes per proton\n", engine_bytes / count);
    // The whole-process time also covers argument parsing, engine creation, field building,
    // readback and the reference push.
    std::printf("  whole process: %.3f s\n", seconds_since(process_start));
    return 0;
}
