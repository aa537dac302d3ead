// The CPU push engine: the push-engine table (tests/support/push_engine_table.hpp)
// on one and on several workers, and results that do not depend on the number of
// workers or on the SIMD instruction set.
#include <algorithm>
#include <cstdlib>

#include "engine/cpu/cpu_engine.hpp"
#include "engine/cpu/push_kernel.hpp"
#include "support/push_engine_table.hpp"

namespace {

// Builds a named table case whose factory makes a fresh CpuEngine with the captured worker count
// on each call, so every table test gets its own engine. The third field is set to true for both
// CPU cases.
EngineCase cpu_case(std::string name, unsigned threads) {
    return {std::move(name),
            [threads] { return std::unique_ptr<engine::PushEngine>(new engine::cpu::CpuEngine(threads)); },
            true};
}

// The shared push-engine table runs twice: once with a single worker and once with three.
// engine_case_name turns each case's name into the suffix that tells the two instantiations apart.
INSTANTIATE_TEST_SUITE_P(Cpu, PushEngines,
                         ::testing::Values(cpu_case("OneThread", 1), cpu_case("ThreeThreads", 3)),
                         engine_case_name);

// Everything a run reads back from an engine.
struct Outcome {
    std::vector<Particle> particles;
    std::vector<physics::DetectorHit> hits;
    std::vector<std::uint32_t> counts;
    // Only the hits, exits and out_of_steps tallies of these counters are compared by expect_same.
    engine::PushCounters counters;
};

// Loads the grid's view, the particles and detector parameters into a new engine, starts it, and
// steps until run_compute_step reports the run finished, then reads everything back. A failed load
// or step is recorded as a test failure instead of aborting the run. straight_flight defaults to
// 1, and callers pass 0 to turn it off.
Outcome run_cpu(unsigned threads, const Grid& grid, const std::vector<Particle>& particles,
                std::uint32_t straight_flight = 1) {
    engine::cpu::CpuEngine e(threads);
    physics::SimParams params;
    set_detector(params);
    params.straight_flight = straight_flight;
    const auto field = grid.view();
    // The two trailing braces leave the last load inputs value-initialised.
    EXPECT_TRUE(e.load({field, particles, params, {}, {}}));
    e.start_simulation();
    for (;;) {
        // done is empty on an engine error and otherwise holds true once the run has finished.
        auto done = e.run_compute_step();
        EXPECT_TRUE(done);
        // The loop also stops on an error, because an engine that keeps failing would otherwise
        // make it spin forever.
        if (!done || *done) break;
    }
    return {*e.read_particles(), *e.read_hits(), *e.read_counts(), e.counters()};
}

// Compares particles and hits with memcmp, so a one-ulp difference in any float, or any differing
// byte inside the structs, counts as a mismatch. `what` labels every failure with the
// configuration being compared.
void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    // The size assertion comes first so memcmp never reads past the end of the shorter vector. A
    // failed ASSERT returns only from this helper.
    ASSERT_EQ(a.particles.size(), b.particles.size()) << what;
    EXPECT_EQ(std::memcmp(a.particles.data(), b.particles.data(), a.particles.size() * sizeof(Particle)), 0)
        << what;
    ASSERT_EQ(a.hits.size(), b.hits.size()) << what;
    EXPECT_EQ(std::memcmp(a.hits.data(), b.hits.data(), a.hits.size() * sizeof(physics::DetectorHit)), 0)
        << what;
    EXPECT_EQ(a.counts, b.counts) << what;
    EXPECT_EQ(a.counters.hits, b.counters.hits) << what;
    EXPECT_EQ(a.counters.exits, b.counters.exits) << what;
    EXPECT_EQ(a.counters.out_of_steps, b.counters.out_of_steps) << what;
}

// A pinch field with a radial E, and protons of which some hit, some leave the
// domain sideways and some run out of steps: 5000 of them, not a multiple of any
// vector width.
struct Scenario {
    // The magnetic field circles the z axis. Its strength rises linearly to 30 at r = 0.001 and
    // then falls off as 1/r. For example, r = 0.0005 gives 30·0.0005/0.001 = 15, and r = 0.002
    // gives 30·0.001/0.002 = 15. The vector (-y/r, x/r, 0) is the unit azimuthal direction.
    Grid grid{12, kCube,
              [](Vec3 p) {
                  float r = std::sqrt(p.x * p.x + p.y * p.y);
                  // The azimuthal direction divides by r, so the field is zero exactly on the
                  // axis.
                  if (r == 0.0f) return Vec3{};
                  float b_phi = r < 0.001f ? 30.0f * r / 0.001f : 30.0f * 0.001f / r;
                  return Vec3{-b_phi * p.y / r, b_phi * p.x / r, 0.0f};
              },
              [](Vec3 p) {
                  // The electric field points away from the x axis and grows linearly with
                  // distance from it. For example, y = 0.001 with z = 0 gives a y component of
                  // 3e6.
                  return Vec3{0.0f, 3e9f * p.y, 3e9f * p.z};
              }};
    std::vector<Particle> particles;

    // A fixed seed makes every Scenario identical, so runs with different worker counts or
    // instruction sets receive the same particles.
    Scenario() {
        std::uint32_t state = 777;
        auto uniform = [&] {
            // This linear congruential step wraps modulo 2^32 through unsigned overflow, which is
            // well defined in C++.
            state = state * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^24 are exact in a float and lie in [0, 1). The largest
            // value is 16777215/16777216.
            return static_cast<float>(state >> 8) / 16777216.0f;
        };
        for (int i = 0; i < 5000; ++i) {
            // Taking the square root of a uniform draw spreads starting points evenly over the
            // area of a disk of radius 0.004, rather than crowding them at its centre.
            float rr = 0.004f * std::sqrt(uniform()), phi = 6.2831855f * uniform();
            // Each direction is mostly along +x, with y and z slopes each drawn from [-0.3, 0.3).
            Vec3 dir{1.0f, 0.6f * (uniform() - 0.5f), 0.6f * (uniform() - 0.5f)};
            Particle p =
                proton({-0.006f, rr * std::cos(phi), rr * std::sin(phi)}, dir, 2.0 + 20.0 * uniform());
            // Indices 0, 97, …, 4947 are deactivated, which is 52 particles. Index 0 is also one
            // of the step-budget particles below.
            if (i % 97 == 0) p.is_active = 0;
            // Indices 0, 31, …, 4991 start at step 9990, which is 162 particles.
            if (i % 31 == 0) p.step_count = 9990;  // spends its budget early
            particles.push_back(p);
        }
    }
};

}  // namespace

// With straight flight both on and off, a one-worker run is the baseline. The threshold checks
// make sure the scenario really produces hits, exits and budget endings. Runs with 2, 3 and 8
// workers must then match the baseline byte for byte.
TEST(CpuEngine, ResultsDoNotDependOnTheNumberOfWorkers) {
    Scenario s;
    for (std::uint32_t straight : {1u, 0u}) {
        const Outcome one = run_cpu(1, s.grid, s.particles, straight);
        EXPECT_GT(one.counters.hits, 1000u);
        EXPECT_GT(one.counters.exits + one.counters.out_of_steps, 100u);
        // Without enough budget endings, the step-count path could diverge between worker counts
        // without any check noticing.
        EXPECT_GT(one.counters.out_of_steps, 10u);
        // Hits come out ordered by particle id.
        for (std::size_t i = 1; i < one.hits.size(); ++i) {
            // Requiring a strict increase also means no particle appears with two hits.
            EXPECT_LT(one.hits[i - 1].particle_id, one.hits[i].particle_id);
        }
        for (unsigned threads : {2u, 3u, 8u}) {
            expect_same(one, run_cpu(threads, s.grid, s.particles, straight),
                        fmt::format("{} threads, straight flight {}", threads, straight));
        }
    }
}

// A two-worker engine run without straight flight must match run_reference byte for byte, given
// the same detector, domain bounds and dispatch size. Its tallies, final particles and hits are
// all compared.
TEST(CpuEngine, StepsEverywhereLikeTheReferenceWithoutStraightFlight) {
    Scenario s;
    const Outcome out = run_cpu(2, s.grid, s.particles, 0);
    physics::SimParams params;
    set_detector(params);
    params.straight_flight = 0;
    // kCube is read here as min/max pairs per axis: x at 0–1, y at 2–3, z at 4–5. The fourth
    // component is set to zero.
    params.field_min = {kCube[0], kCube[2], kCube[4], 0.0f};
    params.field_max = {kCube[1], kCube[3], kCube[5], 0.0f};
    params.steps_per_dispatch = engine::kStepsPerDispatch;
    params.n_particles = static_cast<std::uint32_t>(s.particles.size());
    const Reference ref = run_reference(s.grid, s.particles, params, true);
    EXPECT_EQ(out.counters.hits, ref.tally.hit_count);
    EXPECT_EQ(out.counters.exits, ref.tally.exit_count);
    EXPECT_EQ(out.counters.out_of_steps, ref.tally.budget_count);
    ASSERT_EQ(out.particles.size(), ref.protons.size());
    EXPECT_EQ(std::memcmp(out.particles.data(), ref.protons.data(), out.particles.size() * sizeof(Particle)),
              0);
    // The reference's hits are copied and sorted by particle id to match the engine's order, since
    // the tally is const and the engine returns hits in id order.
    std::vector<physics::DetectorHit> ref_hits = ref.tally.hits;
    std::sort(ref_hits.begin(), ref_hits.end(),
              [](const auto& a, const auto& b) { return a.particle_id < b.particle_id; });
    ASSERT_EQ(out.hits.size(), ref_hits.size());
    EXPECT_EQ(std::memcmp(out.hits.data(), ref_hits.data(), out.hits.size() * sizeof(physics::DetectorHit)),
              0);
}

// Both baselines are taken before any restriction: best with straight flight on, stepped with it
// off. For each available target, the selection is restricted to that target, the reported
// instruction set must name it, and both runs must reproduce their baseline exactly.
TEST(CpuEngine, ResultsDoNotDependOnTheInstructionSet) {
    Scenario s;
    const Outcome best = run_cpu(2, s.grid, s.particles);
    const auto targets = engine::cpu::available_targets();
    ASSERT_FALSE(targets.empty());
    const Outcome stepped = run_cpu(2, s.grid, s.particles, 0);
    for (std::int64_t target : targets) {
        // restrict_targets changes selection state held outside any engine object, and that state
        // outlives this test. The call with 0 after the loop is how the test hands it back.
        engine::cpu::restrict_targets(target);
        EXPECT_EQ(engine::cpu::instruction_set(), engine::cpu::target_name(target));
        expect_same(best, run_cpu(2, s.grid, s.particles), engine::cpu::target_name(target));
        expect_same(stepped, run_cpu(2, s.grid, s.particles, 0),
                    engine::cpu::target_name(target) + " without straight flight");
        // Each checked target is recorded as a test property, so the report lists which
        // instruction sets were exercised.
        RecordProperty("instruction_set_" + engine::cpu::target_name(target), "checked");
    }
    engine::cpu::restrict_targets(0);
}

// describe must report the backend, a non-empty device, the current instruction set and the worker
// count given. A request for zero workers must still yield at least one.
TEST(CpuEngine, DescribesItself) {
    engine::cpu::CpuEngine e(3);
    const auto d = e.describe();
    EXPECT_EQ(d.backend, "CPU");
    EXPECT_FALSE(d.device.empty());
    EXPECT_EQ(d.instruction_set, engine::cpu::instruction_set());
    EXPECT_EQ(d.threads, 3u);
    EXPECT_GE(engine::cpu::CpuEngine(0).threads(), 1u);
}
