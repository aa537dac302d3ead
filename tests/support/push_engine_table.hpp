// The push-engine table: analytic cases, the C++ reference kernels particle by
// particle, detector binning and the hit list, step budgets, the domain and the
// non-finite rule, run over every backend. A test program includes this header
// once and instantiates PushEngines with its engines (tests/test_cpu.cpp: the CPU
// engine, in every build; tests/gpu/test_renderer.cpp: the Vulkan engine).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/hit_stats.hpp"
#include "engine/push_engine.hpp"
#include "matter/stack.hpp"
#include "matter/stopping.hpp"
#include "physics/boris.hpp"
#include "physics/constants.hpp"
#include "physics/detector.hpp"
#include "physics/kinematics.hpp"
#include "physics/push.hpp"
#include "run_dir/outputs.hpp"
#include "support/exact_trajectory.hpp"

// Included by one test file per program: the helpers have internal linkage.
namespace {

using namespace tarvosk;
using physics::Particle;
using physics::Vec3;

float proper_speed(double energy_mev) {
    return static_cast<float>(physics::proper_speed_from_energy(energy_mev));
}

// A field grid with B and E given as functions of the grid point's position.
struct Grid {
    std::uint32_t nx = 2, ny = 2, nz = 2;
    std::array<float, 6> bounds{};
    std::vector<float> b, e;

    Grid(std::uint32_t n, std::array<float, 6> box, const std::function<Vec3(Vec3)>& fb,
         const std::function<Vec3(Vec3)>& fe)
        : nx(n), ny(n), nz(n), bounds(box) {
        for (std::uint32_t k = 0; k < n; ++k)
            for (std::uint32_t j = 0; j < n; ++j)
                for (std::uint32_t i = 0; i < n; ++i) {
                    auto at = [&](std::uint32_t idx, float lo, float hi) {
                        return n == 1 ? lo
                                      : lo + (hi - lo) * static_cast<float>(idx) / static_cast<float>(n - 1);
                    };
                    Vec3 p{at(i, box[0], box[1]), at(j, box[2], box[3]), at(k, box[4], box[5])};
                    Vec3 vb = fb(p), ve = fe(p);
                    b.insert(b.end(), {vb.x, vb.y, vb.z});
                    e.insert(e.end(), {ve.x, ve.y, ve.z});
                }
    }
    loaders::field::FieldData view() const {
        loaders::field::FieldData f;
        f.b_field = b;
        f.e_field = e;
        f.bounds = bounds;
        f.nx = nx;
        f.ny = ny;
        f.nz = nz;
        f.version = 2;
        return f;
    }
    physics::FieldGrid b_grid() const { return {b, nx, ny, nz}; }
    physics::FieldGrid e_grid() const { return {e, nx, ny, nz}; }
};

Vec3 zero(Vec3) { return {}; }

// The 10 mm field cube at the origin, detector plane x = 50 mm facing +x, 100 mm square.
constexpr std::array<float, 6> kCube{-0.005f, 0.005f, -0.005f, 0.005f, -0.005f, 0.005f};

void set_detector(physics::SimParams& p) {
    p.dt = 1e-12f;
    p.max_steps = 10000;
    p.detector_pos = {0.050f, 0.0f, 0.0f, 0.0f};
    p.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
    p.detector_extent = {0.05f, 0.05f, 0.0f, 0.0f};
    p.detector_up = {0.0f, 1.0f, 0.0f, 0.0f};
}

// The C++ reference over whole dispatches until every proton has ended.
struct Reference {
    std::vector<Particle> protons;
    physics::DetectorTally tally;
};
Reference run_reference(const Grid& grid, const std::vector<Particle>& particles,
                        const physics::SimParams& params, bool with_e) {
    Reference ref;
    ref.tally.capacity = physics::kHitListCapacity;
    physics::FieldGrid b = grid.b_grid(), e = grid.e_grid();
    physics::PushFields fields{b, with_e ? &e : nullptr};
    for (std::uint32_t i = 0; i < particles.size(); ++i) {
        const Particle& p = particles[i];
        Particle s = p;
        physics::ParticleCompensation c;
        while (s.is_active == physics::kParticleActive)
            physics::push_particle(i, s, c, params, fields, ref.tally);
        ref.protons.push_back(s);
    }
    return ref;
}

Particle proton(Vec3 pos, Vec3 dir, double energy_mev = 14.7) {
    Vec3 u = physics::normalize(dir) * proper_speed(energy_mev);
    return Particle{pos, 0, u, 1};
}

// A push engine for the table: how to make one, and whether its results must
// equal the C++ reference bit for bit (the CPU engine) or within float tolerance
// (a GPU, whose compiler may fuse multiply-adds).
struct EngineCase {
    std::string name;
    std::function<std::unique_ptr<engine::PushEngine>()> make;
    bool exact = false;
};

std::string engine_case_name(const ::testing::TestParamInfo<EngineCase>& info) { return info.param.name; }

class PushEngines : public ::testing::TestWithParam<EngineCase> {
protected:
    // An engine loaded with the field and particles, parameters set, ready to start.
    std::unique_ptr<engine::PushEngine> load(
        const Grid& grid, const std::vector<Particle>& particles,
        const std::function<void(physics::SimParams&)>& configure = set_detector) {
        auto r = GetParam().make();
        EXPECT_TRUE(r);
        if (!r) return nullptr;
        physics::SimParams params;
        configure(params);
        const auto field = grid.view();
        auto loaded = r->load({field, particles, params, {}, {}});
        EXPECT_TRUE(loaded) << loaded.error().report();
        // What every engine pushes with: the field box from the grid, its steps per dispatch.
        params.field_min = {grid.bounds[0], grid.bounds[2], grid.bounds[4], 0.0f};
        params.field_max = {grid.bounds[1], grid.bounds[3], grid.bounds[5], 0.0f};
        params.steps_per_dispatch = engine::kStepsPerDispatch;
        params.n_particles = static_cast<std::uint32_t>(particles.size());
        last_params_ = params;
        return r;
    }

    // (hits, protons that ended otherwise: domain exits and spent step budgets).
    static std::pair<std::uint32_t, std::uint32_t> hit_exit_counts(const engine::PushEngine& r) {
        const auto c = r.counters();
        return {c.hits, c.exits + c.out_of_steps};
    }

    static void run_to_completion(engine::PushEngine& r) {
        r.start_simulation();
        for (int guard = 0; guard < 100000; ++guard) {
            auto done = r.run_compute_step();
            ASSERT_TRUE(done) << done.error().report();
            if (*done) return;
        }
        FAIL() << "the push did not complete";
    }

    static std::vector<Particle> read_particles(const engine::PushEngine& r) {
        auto out = r.read_particles();
        EXPECT_TRUE(out) << out.error().report();
        return out ? *out : std::vector<Particle>{};
    }

    static std::map<std::uint32_t, physics::DetectorHit> hits_by_particle(const engine::PushEngine& r) {
        std::map<std::uint32_t, physics::DetectorHit> out;
        auto hits = r.read_hits();
        EXPECT_TRUE(hits);
        for (const auto& h : *hits) out[h.particle_id] = h;
        return out;
    }

    physics::SimParams last_params_;
};

TEST_P(PushEngines, ZeroFieldProtonsCrossThePlaneWhereTheirLinesDo) {
    Grid grid(2, kCube, zero, zero);
    std::vector<Particle> particles;
    for (int i = 0; i < 50; ++i) {
        float a = 0.001f * static_cast<float>(i % 7) - 0.003f,
              c = 0.0007f * static_cast<float>(i % 5) - 0.001f;
        particles.push_back(
            proton({-0.006f, a, c}, {1.0f, 0.01f * static_cast<float>(i % 3), -0.02f}, 5.0 + i));
    }
    auto r = load(grid, particles);
    run_to_completion(*r);
    EXPECT_EQ(hit_exit_counts(*r), (std::pair<std::uint32_t, std::uint32_t>{50, 0}));
    auto hits = hits_by_particle(*r);
    ASSERT_EQ(hits.size(), 50u);
    for (std::uint32_t i = 0; i < particles.size(); ++i) {
        const Particle& p = particles[i];
        float s = (0.050f - p.position.x) / p.velocity.x;
        EXPECT_NEAR(hits[i].position.x, p.position.y + s * p.velocity.y, 3e-7) << i;
        EXPECT_NEAR(hits[i].position.y, p.position.z + s * p.velocity.z, 3e-7) << i;
        EXPECT_FLOAT_EQ(hits[i].energy, physics::kinetic_energy_per_mass(p.velocity)) << i;
    }
}

TEST_P(PushEngines, UniformMagneticSlabDeflectsByTheLarmorAngle) {
    const float bz = 2.0f;
    Grid grid(
        2, {0.0f, 0.010f, -0.005f, 0.005f, -0.005f, 0.005f},
        [&](Vec3) {
            return Vec3{0, 0, bz};
        },
        zero);
    std::vector<Particle> particles{proton({0.0f, 0.0f, 0.0f}, {1, 0, 0})};
    auto r = load(grid, particles, [](physics::SimParams& p) {
        set_detector(p);
        p.dt = 1e-13f;
        p.max_steps = 100000;
    });
    run_to_completion(*r);
    Particle end = read_particles(*r)[0];
    double radius = proper_speed(14.7) / (physics::kProtonChargeToMassCPerKg * bz);
    EXPECT_NEAR(std::atan2(end.velocity.y, end.velocity.x), -std::asin(0.010 / radius), 1e-4);
    // The pure magnetic rotation keeps |u|.
    EXPECT_NEAR(physics::length(end.velocity) / proper_speed(14.7), 1.0f, 2e-6);
}

TEST_P(PushEngines, UniformElectricFieldAddsChargeTimesFieldTimesDistance) {
    const float ex = 1e9f;
    Grid grid(2, {0.0f, 0.010f, -0.005f, 0.005f, -0.005f, 0.005f}, zero, [&](Vec3) {
        return Vec3{ex, 0, 0};
    });
    std::vector<Particle> particles{proton({0.0f, 0.0f, 0.0f}, {1, 0, 0})};
    auto r = load(grid, particles, [](physics::SimParams& p) {
        set_detector(p);
        p.dt = 1e-13f;
        p.max_steps = 100000;
    });
    run_to_completion(*r);
    auto hits = hits_by_particle(*r);
    ASSERT_EQ(hits.size(), 1u);
    double gain = double(hits[0].energy) - physics::kinetic_energy_per_mass(particles[0].velocity);
    EXPECT_NEAR(gain / (physics::kProtonChargeToMassCPerKg * ex * 0.010), 1.0, 1e-3);
}

TEST_P(PushEngines, MatchesTheReferenceKernelsParticleByParticle) {
    // A z-pinch-like B (B_φ ∝ r inside 1 mm, ∝ 1/r outside) plus a radial E, on 16³.
    auto pinch = [](Vec3 p) {
        float r = std::sqrt(p.x * p.x + p.y * p.y);
        if (r == 0.0f) return Vec3{};
        float b_phi = r < 0.001f ? 20.0f * r / 0.001f : 20.0f * 0.001f / r;
        return Vec3{-b_phi * p.y / r, b_phi * p.x / r, 0.0f};
    };
    auto radial = [](Vec3 p) { return Vec3{0.0f, 2e9f * p.y, 2e9f * p.z}; };
    Grid grid(16, kCube, pinch, radial);
    std::vector<Particle> particles;
    std::uint32_t state = 12345;
    auto uniform = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; i < 2000; ++i) {
        float rr = 0.002f * std::sqrt(uniform()), phi = 6.2831855f * uniform();
        particles.push_back(proton({-0.006f, rr * std::cos(phi), rr * std::sin(phi)}, {1, 0, 0}));
    }
    for (bool with_e : {true, false}) {
        Grid g = grid;
        if (!with_e) std::fill(g.e.begin(), g.e.end(), 0.0f);
        auto r = load(g, particles);
        run_to_completion(*r);
        Reference ref = run_reference(g, particles, last_params_, with_e);
        auto [hits, exits] = hit_exit_counts(*r);
        EXPECT_EQ(hits, ref.tally.hit_count);
        EXPECT_EQ(exits, ref.tally.exit_count + ref.tally.budget_count);
        EXPECT_EQ(r->counters().out_of_steps, ref.tally.budget_count);
        std::vector<Particle> out = read_particles(*r);
        auto out_hits = hits_by_particle(*r);
        std::map<std::uint32_t, physics::DetectorHit> ref_hits;
        for (const auto& h : ref.tally.hits) ref_hits[h.particle_id] = h;
        // The hit tables' crossings, read from the records by id, in id order, are
        // the engine's hit list: every id that hit once, where it hit.
        std::vector<std::uint32_t> crossed;
        auto read = engine::crossing_source(*r, last_params_)
                        .for_each(
                            [&](const physics::PlaneCrossing& c) -> Result<void> {
                                crossed.push_back(c.particle_id);
                                const auto it = out_hits.find(c.particle_id);
                                if (it == out_hits.end()) return {};
                                EXPECT_NEAR(c.position.x, it->second.position.x, 1e-9) << c.particle_id;
                                EXPECT_NEAR(c.position.y, it->second.position.y, 1e-9) << c.particle_id;
                                EXPECT_NEAR(c.energy / it->second.energy, 1.0f, 1e-6) << c.particle_id;
                                return {};
                            },
                            333);
        ASSERT_TRUE(read) << read.error().report();
        std::vector<std::uint32_t> hit_ids;
        for (const auto& [id, h] : out_hits) hit_ids.push_back(id);
        EXPECT_EQ(crossed, hit_ids);
        if (GetParam().exact) {
            // Bit for bit: the same float operations in the same order.
            ASSERT_EQ(out.size(), ref.protons.size());
            EXPECT_EQ(std::memcmp(out.data(), ref.protons.data(), out.size() * sizeof(Particle)), 0);
            ASSERT_EQ(out_hits.size(), ref_hits.size());
            for (const auto& [id, h] : ref_hits) {
                EXPECT_EQ(std::memcmp(&out_hits[id], &h, sizeof(h)), 0) << id;
            }
            continue;
        }
        double worst = 0.0;
        for (std::uint32_t i = 0; i < particles.size(); ++i) {
            const auto& s = ref.protons[i];
            EXPECT_EQ(out[i].is_active, s.is_active) << i;
            EXPECT_NEAR(static_cast<double>(out[i].step_count), s.step_count, 1.0) << i;
            ASSERT_EQ(out_hits.count(i), ref_hits.count(i)) << i;
            if (ref_hits.count(i)) {
                worst = std::max(worst, double(std::fabs(out_hits[i].position.x - ref_hits[i].position.x)));
                worst = std::max(worst, double(std::fabs(out_hits[i].position.y - ref_hits[i].position.y)));
                EXPECT_NEAR(out_hits[i].energy / ref_hits[i].energy, 1.0f, 1e-5) << i;
            }
        }
        // Fused multiply-adds aside, hit positions agree to a micrometre over 56 mm of
        // flight through 20 T.
        EXPECT_LT(worst, 1e-6) << "with E: " << with_e;
        RecordProperty(with_e ? "worst_hit_offset_m_with_e" : "worst_hit_offset_m",
                       fmt::format("{:e}", worst));
    }
}

TEST_P(PushEngines, HitsAreBinnedIntoTheCountImageAndListedEvenOffTheDetector) {
    // Protons start 0.01 mm before the plane and cross it on their first step.
    Grid grid(2, kCube, zero, zero);
    struct Case {
        float y, z;
        int column, row;  // -1: off the detector
    };
    const Case cases[] = {
        {0.0f, 0.0f, 512, 512},                               // centre
        {-0.05f, -0.05f, 0, 0},                               // lower corner
        {0.05f, 0.05f, 1023, 1023},                           // uv = 1.0 clamps into the last pixel
        {0.05f, -0.0499f, 1023, 1}, {0.0501f, 0.0f, -1, -1},  // beyond the extent
        {0.0f, -0.06f, -1, -1},
    };
    std::vector<Particle> particles;
    for (const Case& c : cases) particles.push_back(proton({0.04999f, c.y, c.z}, {1, 0, 0}));
    auto r = load(grid, particles);
    run_to_completion(*r);
    auto hits = hits_by_particle(*r);
    ASSERT_EQ(hits.size(), std::size(cases));
    auto counts = r->read_counts();
    ASSERT_TRUE(counts) << counts.error().report();
    ASSERT_EQ(counts->size(), 1024u * 1024u);
    std::uint64_t total = 0;
    for (auto c : *counts) total += c;
    EXPECT_EQ(total, 4u);
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FLOAT_EQ(hits[i].position.x, cases[i].y) << i;
        EXPECT_FLOAT_EQ(hits[i].position.y, cases[i].z) << i;
        if (cases[i].column >= 0) {
            EXPECT_EQ((*counts)[cases[i].row * 1024 + cases[i].column], 1u) << i;
        }
    }
}

TEST_P(PushEngines, StepBudgetInactiveProtonsAndProtonsFromOutsideTheBox) {
    Grid grid(2, kCube, zero, zero);
    // max_steps = 0: every active proton is an exit without moving; inactive ones are untouched.
    std::vector<Particle> particles{proton({0.0f, 0.0f, 0.0f}, {1, 0, 0}),
                                    proton({0.001f, 0.0f, 0.0f}, {1, 0, 0})};
    particles[1].is_active = 0;
    particles[1].step_count = 77;
    auto r = load(grid, particles, [](physics::SimParams& p) {
        set_detector(p);
        p.max_steps = 0;
    });
    r->start_simulation();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->run_compute_step());
    auto out = read_particles(*r);
    EXPECT_EQ(hit_exit_counts(*r), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
    EXPECT_EQ(r->counters().out_of_steps, 1u);  // counted apart from domain exits
    EXPECT_EQ(out[0].is_active, 0u);
    EXPECT_EQ(out[0].step_count, 0u);
    EXPECT_EQ(out[0].position.x, 0.0f);
    EXPECT_EQ(std::memcmp(&out[1], &particles[1], sizeof(Particle)), 0);

    // A source 80 mm before the field box, flying towards it, reaches the detector.
    std::vector<Particle> far{proton({-0.080f, 0.001f, 0.0f}, {1, 0, 0})};
    auto r2 = load(grid, far);
    run_to_completion(*r2);
    EXPECT_EQ(hit_exit_counts(*r2), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
    // Flying away from it, it leaves at once.
    std::vector<Particle> away{proton({-0.080f, 0.001f, 0.0f}, {-1, 0, 0})};
    auto r3 = load(grid, away);
    run_to_completion(*r3);
    EXPECT_EQ(hit_exit_counts(*r3), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
    EXPECT_EQ(read_particles(*r3)[0].step_count, 1u);
}

TEST_P(PushEngines, MoreHitsThanTheListHolds) {
    Grid grid(2, kCube, zero, zero);
    const std::uint32_t n = physics::kHitListCapacity + 100;
    std::vector<Particle> particles(n, proton({0.04999f, 0.0f, 0.0f}, {1, 0, 0}));
    auto r = load(grid, particles);
    run_to_completion(*r);
    EXPECT_EQ(hit_exit_counts(*r).first, n);
    auto hits = r->read_hits();
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), physics::kHitListCapacity);
    auto diagnostics = run_dir::hit_diagnostics(*hits, r->particle_count());
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics->n_hits, physics::kHitListCapacity);
    EXPECT_EQ(diagnostics->n_particles, n);
    EXPECT_DOUBLE_EQ(diagnostics->hit_fraction, double(physics::kHitListCapacity) / n);
    auto counts = r->read_counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ((*counts)[512 * 1024 + 512], n);  // the image counts every hit
}

TEST_P(PushEngines, EveryNewProblemStartsFromAnEmptyImageAndZeroCounters) {
    Grid grid(2, kCube, zero, zero);
    std::vector<Particle> particles(20, proton({0.04999f, 0.0f, 0.0f}, {1, 0, 0}));
    auto r = load(grid, particles);
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            physics::SimParams params;
            set_detector(params);
            const auto field = grid.view();
            ASSERT_TRUE(r->load({field, particles, params, {}, {}}));
            EXPECT_EQ(hit_exit_counts(*r), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
            auto empty = r->read_hits();
            ASSERT_TRUE(empty);
            EXPECT_TRUE(empty->empty());
        }
        run_to_completion(*r);
        auto counts = r->read_counts();
        ASSERT_TRUE(counts);
        std::uint64_t total = 0;
        for (auto c : *counts) total += c;
        EXPECT_EQ(total, 20u) << "run " << run;
        EXPECT_EQ(hit_exit_counts(*r), (std::pair<std::uint32_t, std::uint32_t>{20, 0})) << "run " << run;
    }
}

TEST_P(PushEngines, NonFiniteStatesEndAsExitsAndAreNeverBinned) {
    Grid grid(2, kCube, zero, zero);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Particle particle;
        std::function<void(physics::SimParams&)> configure;
        std::uint32_t hits, exits;
    };
    const Particle good = proton({0.04999f, 0.0f, 0.0f}, {1, 0, 0});
    Particle nan_velocity = good;
    nan_velocity.velocity.y = nan;
    Particle inf_position = good;
    inf_position.position.z = inf;
    const Case cases[] = {
        {"NaN velocity", nan_velocity, set_detector, 0, 1},
        {"infinite position", inf_position, set_detector, 0, 1},
        {"NaN time step", proton({0.0f, 0.0f, 0.0f}, {1, 0, 0}),
         [](physics::SimParams& p) {
             set_detector(p);
             p.dt = std::numeric_limits<float>::quiet_NaN();
         },
         0, 1},
        // up parallel to the normal: no detector axes, so no pixel (the crossing is still a hit).
        {"up along the normal", good,
         [](physics::SimParams& p) {
             set_detector(p);
             p.detector_up = p.detector_normal;
         },
         1, 0},
    };
    for (const Case& c : cases) {
        std::vector<Particle> particles(5, c.particle);
        auto r = load(grid, particles, c.configure);
        run_to_completion(*r);
        EXPECT_EQ(hit_exit_counts(*r), (std::pair<std::uint32_t, std::uint32_t>{5 * c.hits, 5 * c.exits}))
            << c.name;
        auto counts = r->read_counts();
        ASSERT_TRUE(counts);
        std::uint64_t total = 0;
        for (auto v : *counts) total += v;
        EXPECT_EQ(total, 0u) << c.name;
        // The C++ reference ends them the same way.
        Reference ref = run_reference(grid, particles, last_params_, false);
        EXPECT_EQ(ref.tally.hit_count, 5 * c.hits) << c.name;
        EXPECT_EQ(ref.tally.exit_count, 5 * c.exits) << c.name;
    }
}

TEST_P(PushEngines, NoProtonsCompleteAtOnce) {
    Grid grid(2, kCube, zero, zero);
    auto r = load(grid, {});
    run_to_completion(*r);
    EXPECT_EQ(r->frame_count(), 1u);
    EXPECT_EQ(hit_exit_counts(*r), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    auto hits = r->read_hits();
    ASSERT_TRUE(hits);
    EXPECT_FALSE(run_dir::hit_diagnostics(*hits, 0));
}

// The compensated arithmetic: a 14.7 MeV proton through a 10 mm slab of 1 MV/m
// (gain q·E·d = 10.0 keV) or of 1 T (no gain), at step sizes down to 0.01 ps,
// equal to the C++ reference.
TEST_P(PushEngines, EnergyBookkeepingMatchesTheReferenceAtEveryStepSize) {
    const std::array<float, 6> slab{0.0f, 0.010f, -0.005f, 0.005f, -0.005f, 0.005f};
    const Grid e_slab(2, slab, zero, [](Vec3) { return Vec3{1e6f, 0, 0}; });
    const Grid b_slab(
        2, slab,
        [](Vec3) {
            return Vec3{0, 0, 1.0f};
        },
        zero);
    const Particle start = proton({-0.005f, 0.0f, 0.0f}, {1, 0, 0});
    const float ke0 = physics::kinetic_energy_per_mass(start.velocity);
    for (const float dt : {1e-14f, 5e-14f, 1e-13f, 1e-12f}) {
        auto configure = [dt](physics::SimParams& p) {
            set_detector(p);
            p.dt = dt;
            p.max_steps = 100000;
            p.detector_pos = {0.060f, 0.0f, 0.0f, 0.0f};
        };
        for (const bool electric : {true, false}) {
            const Grid& grid = electric ? e_slab : b_slab;
            auto r = load(grid, {start}, configure);
            run_to_completion(*r);
            auto hits = hits_by_particle(*r);
            ASSERT_EQ(hits.size(), 1u);
            Reference ref = run_reference(grid, {start}, last_params_, electric);
            ASSERT_EQ(ref.tally.hits.size(), 1u);
            if (GetParam().exact) {
                EXPECT_EQ(std::memcmp(&hits[0], &ref.tally.hits[0], sizeof(physics::DetectorHit)), 0)
                    << "dt " << dt;
            }
            EXPECT_NEAR(hits[0].energy / ref.tally.hits[0].energy, 1.0f, 1e-7) << "dt " << dt;
            EXPECT_NEAR(hits[0].position.x, ref.tally.hits[0].position.x, 1e-7) << "dt " << dt;
            if (electric) {
                const double gain = physics::energy_per_mass_to_mev(double(hits[0].energy) - double(ke0));
                const double expected =
                    physics::energy_per_mass_to_mev(physics::kProtonChargeToMassCPerKg * 1e6 * 0.010);
                EXPECT_NEAR(gain / expected, 1.0, 0.01) << "dt " << dt << ": gain " << gain * 1e3 << " keV";
            } else {
                EXPECT_NEAR(hits[0].energy / ke0, 1.0f, 1e-6) << "dt " << dt;
            }
        }
    }
}

// Against an independent converged reference (RK4 in double at 0.02 ps): through
// a field of 10 to 20 T on the faces the protons enter and leave by, halving dt
// quarters the error at the detector and the mean offset falls as fast (no bias
// from the entry and leaving steps).
TEST_P(PushEngines, SecondOrderWithoutBiasAgainstAConvergedReference) {
    exact::Problem problem;
    problem.b = [](exact::D3 x) { return exact::D3{4.0 * x[2] / 0.005, 0.0, 15.0 + 5.0 * x[1] / 0.005}; };
    problem.e = [](exact::D3) { return exact::D3{0, 0, 0}; };
    problem.box_min = {-0.005, -0.005, -0.005};
    problem.box_max = {0.005, 0.005, 0.005};
    problem.plane_point = {0.050, 0.0, 0.0};
    problem.plane_normal = {1.0, 0.0, 0.0};
    problem.dt = 2e-14;
    // B is linear in each coordinate: the trilinear grid of 3³ points holds it exactly.
    const Grid grid(
        3, kCube,
        [](Vec3 x) {
            return Vec3{4.0f * x.z / 0.005f, 0.0f, 15.0f + 5.0f * x.y / 0.005f};
        },
        zero);
    std::vector<Particle> protons;
    std::vector<std::array<double, 2>> exact_hits;
    for (int i = 0; i < 24; ++i) {
        const double theta = 0.35 * std::sqrt((i + 0.5) / 24.0),
                     phi = 2.399963 * i;  // a sunflower over the cone
        protons.push_back(
            proton({-0.015f, 0.0f, 0.0f}, {float(std::cos(theta)), float(std::sin(theta) * std::cos(phi)),
                                           float(std::sin(theta) * std::sin(phi))}));
        const Particle& p = protons.back();
        const auto h = exact::hit(problem, {{p.position.x, p.position.y, p.position.z},
                                            {p.velocity.x, p.velocity.y, p.velocity.z}});
        ASSERT_TRUE(h) << i;
        exact_hits.push_back({(*h)[1], (*h)[2]});
    }
    const std::vector<double> dts{16e-12, 8e-12, 4e-12, 2e-12};
    std::vector<double> medians, biases;
    for (const double dt : dts) {
        auto r = load(grid, protons, [dt](physics::SimParams& p) {
            set_detector(p);
            p.dt = float(dt);
        });
        run_to_completion(*r);
        auto hits = hits_by_particle(*r);
        ASSERT_EQ(hits.size(), protons.size()) << "dt " << dt;
        std::vector<double> distances;
        double mean_y = 0.0, mean_z = 0.0;
        for (std::uint32_t i = 0; i < protons.size(); ++i) {
            const double dy = hits[i].position.x - exact_hits[i][0],
                         dz = hits[i].position.y - exact_hits[i][1];
            distances.push_back(std::hypot(dy, dz));
            mean_y += dy / double(protons.size());
            mean_z += dz / double(protons.size());
        }
        std::sort(distances.begin(), distances.end());
        medians.push_back(distances[distances.size() / 2]);
        biases.push_back(std::hypot(mean_y, mean_z));
        RecordProperty(fmt::format("median_error_m_at_{}ps", dt * 1e12), fmt::format("{:e}", medians.back()));
    }
    const double order = exact::fitted_order(dts, medians);
    EXPECT_GT(order, 1.7);
    EXPECT_LT(order, 2.6);
    EXPECT_LT(medians.back(), 5e-8);
    for (std::size_t i = 1; i < dts.size(); ++i) {
        const double ratio = dts[i] / dts[0];
        EXPECT_LT(biases[i], 2.0 * biases[0] * ratio * ratio + 2e-8) << "dt " << dts[i];
    }
}

// The kinetic energy a hit records, against (γ − 1)c² = u²/(γ + 1) in double for
// the proton's own float u, from 10 keV to 1 GeV. Taken as γ − 1 from a float γ
// it would lose up to 6·10⁻⁸/(γ − 1) of itself: 0.6 % at 10 keV, 4·10⁻⁶ at 14.7 MeV.
TEST_P(PushEngines, RecordedKineticEnergyKeepsItsDigitsAtEveryEnergy) {
    const Grid grid(2, kCube, zero, zero);
    const std::vector<double> energies_mev{0.01, 0.1, 1.0, 14.7, 60.0, 1000.0};
    std::vector<Particle> particles;
    for (const double e : energies_mev) particles.push_back(proton({-0.006f, 0.0f, 0.0f}, {1, 0, 0}, e));
    auto r = load(grid, particles, [](physics::SimParams& p) {
        set_detector(p);
        p.max_steps = 100000;
    });
    run_to_completion(*r);
    auto hits = hits_by_particle(*r);
    ASSERT_EQ(hits.size(), particles.size());
    for (std::uint32_t i = 0; i < particles.size(); ++i) {
        const double u = particles[i].velocity.x;
        const double u2_over_c2 = u * u / (physics::kSpeedOfLightMPerS * physics::kSpeedOfLightMPerS);
        const double exact = u * u / (std::sqrt(1.0 + u2_over_c2) + 1.0);
        EXPECT_NEAR(hits[i].energy / exact, 1.0, 1e-6) << energies_mev[i] << " MeV";
    }
}

// Long flights at small steps: a helix through a 2 T slab 20 mm deep, seen on the
// detector against the exact helix and its tangent, at 0.01 to 1 ps. The smallest
// step moves a 3 MeV proton by 0.24 µm, a few hundred float spacings of its
// position: a position summed without its rounding errors would drift by
// micrometres over the 80,000 steps; compensated it stays at the float floor.
TEST_P(PushEngines, LongFlightsAtSmallStepsStayOnTheExactHelix) {
    const float bz = 2.0f;
    const float depth = 0.020f;
    const float plane = 0.050f;
    const Grid grid(
        2, {0.0f, depth, -0.015f, 0.015f, -0.015f, 0.015f},
        [&](Vec3) {
            return Vec3{0, 0, bz};
        },
        zero);
    // Starting on the entry face x = 0 in several directions and energies.
    const std::vector<std::pair<Vec3, double>> starts{{{1.0f, 0.0f, 0.0f}, 3.0},
                                                      {{1.0f, 0.15f, 0.1f}, 3.0},
                                                      {{1.0f, -0.1f, -0.2f}, 14.7},
                                                      {{1.0f, 0.3f, 0.05f}, 60.0}};
    std::vector<Particle> particles;
    for (const auto& [dir, e] : starts) particles.push_back(proton({0.0f, 0.001f, -0.002f}, dir, e));
    for (const float dt : {1e-14f, 1e-13f, 1e-12f}) {
        auto r = load(grid, particles, [dt](physics::SimParams& p) {
            set_detector(p);
            p.dt = dt;
            p.max_steps = 1000000;
        });
        run_to_completion(*r);
        auto hits = hits_by_particle(*r);
        EXPECT_EQ(hits.size(), particles.size()) << "dt " << dt;
        for (std::uint32_t i = 0; i < particles.size(); ++i) {
            if (!hits.contains(i)) continue;
            // The exact helix about z: v(t) turns clockwise at ω = (q/m)·B/γ.
            const Particle& p = particles[i];
            const double ux = p.velocity.x, uy = p.velocity.y, uz = p.velocity.z;
            const double gamma =
                std::sqrt(1.0 + (ux * ux + uy * uy + uz * uz) /
                                    (physics::kSpeedOfLightMPerS * physics::kSpeedOfLightMPerS));
            const double vx = ux / gamma, vy = uy / gamma, vz = uz / gamma;
            const double w = double(last_params_.q_over_m) * bz / gamma;
            auto x_at = [&](double t) { return (vx * std::sin(w * t) + vy * (1.0 - std::cos(w * t))) / w; };
            // The first time x reaches the depth (x grows monotonically until then).
            double lo = 0.0, hi = depth / vx;
            while (x_at(hi) < depth) hi *= 1.5;
            for (int k = 0; k < 200; ++k) ((x_at(0.5 * (lo + hi)) < depth) ? lo : hi) = 0.5 * (lo + hi);
            const double t = 0.5 * (lo + hi);
            const double y = p.position.y + (vx * (std::cos(w * t) - 1.0) + vy * std::sin(w * t)) / w;
            const double z = p.position.z + vz * t;
            const double vxt = vx * std::cos(w * t) + vy * std::sin(w * t);
            const double vyt = -vx * std::sin(w * t) + vy * std::cos(w * t);
            const double s = (plane - depth) / vxt;
            const double dy = hits[i].position.x - (y + s * vyt), dz = hits[i].position.y - (z + s * vz);
            // Second order in dt above the float floor (6 nm at 1 ps, under 1 nm below 0.1 ps).
            const double ps = double(dt) * 1e12;
            EXPECT_LT(std::hypot(dy, dz), 3e-9 + 10e-9 * ps * ps)
                << "proton " << i << " at dt " << dt << ": (" << dy * 1e9 << ", " << dz * 1e9 << ") nm";
        }
    }
}

// ---------------------------------------------------------------------------
// Detector stacks scored at the plane.

matter::Stack make_stack(std::vector<matter::LayerSpec> layers, bool straggling = false) {
    matter::StackSpec spec;
    spec.layers = std::move(layers);
    spec.straggling = straggling;
    auto s = matter::build_stack(spec, ".");
    EXPECT_TRUE(s) << s.error().report();
    return std::move(*s);
}

matter::LayerSpec layer(std::string material, double um, bool record = false) {
    matter::LayerSpec l;
    l.material = std::move(material);
    if (um > 0.0) l.thickness_um = um;  // a film type knows its own
    if (record) l.record = true;
    return l;
}

// The stack images of a zero-field run of `particles` on an n × n detector (100 mm square).
std::vector<std::uint64_t> run_stack(const EngineCase& engine_case, const std::vector<Particle>& particles,
                                     const matter::Stack& stack, std::uint32_t n, bool straggling = false,
                                     std::uint64_t seed = 7, std::vector<std::uint32_t>* counts = nullptr) {
    auto r = engine_case.make();
    EXPECT_TRUE(r);
    if (!r) return {};
    physics::SimParams params;
    set_detector(params);
    Grid grid(2, kCube, zero, zero);
    const auto field = grid.view();
    matter::StackScoring scoring;
    scoring.view = stack.view();
    scoring.straggling = straggling;
    scoring.key = matter::straggling_key(seed);
    auto loaded = r->load({field, particles, params, {n, n}, scoring});
    EXPECT_TRUE(loaded) << loaded.error().report();
    r->start_simulation();
    for (int guard = 0; guard < 100000; ++guard) {
        auto done = r->run_compute_step();
        EXPECT_TRUE(done);
        if (!done || *done) break;
    }
    if (counts) *counts = *r->read_counts();
    auto images = r->read_stack_images();
    EXPECT_TRUE(images) << images.error().report();
    return images ? *images : std::vector<std::uint64_t>{};
}

// The sum of one recording layer's image, MeV (or tracks for a CR-39 piece).
double layer_total(const std::vector<std::uint64_t>& images, std::size_t record, std::size_t pixels,
                   bool tracks = false) {
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < pixels; ++p) sum += images[record * pixels + p];
    return tracks ? double(sum) : double(sum) * matter::kStackMeVPerQuantum;
}

// A monoenergetic beam, straight through a zero field at angle θ to the detector
// normal, deposits in every recording layer up to the one where its CSDA range ends
// (path t/cos θ per layer) and nothing behind it; each layer receives what range
// subtraction in double precision gives, to float accuracy.
TEST_P(PushEngines, MonoenergeticBeamStopsInTheLayerItsRangePredicts) {
    // Recording mylar between aluminium filters of growing thickness.
    const matter::Stack stack =
        make_stack({layer("aluminium", 20), layer("mylar", 30, true), layer("aluminium", 100),
                    layer("mylar", 30, true), layer("aluminium", 300), layer("mylar", 30, true),
                    layer("aluminium", 600), layer("mylar", 30, true)});
    const std::size_t n = 8, pixels = n * n, records = stack.recording_layers().size();
    for (double degrees : {0.0, 40.0}) {
        const double cos_theta = std::cos(degrees * M_PI / 180.0);
        const Vec3 dir{float(cos_theta), float(std::sin(degrees * M_PI / 180.0)), 0.0f};
        // Each recording layer's stopping band at this angle: the middle of it, and just
        // beyond the whole stack.
        std::vector<double> energies;
        for (std::size_t r = 0; r < records; ++r) {
            const matter::StackLayer& l = stack.layers()[stack.recording_layers()[r]];
            auto incident_at = [&](std::size_t slab) {  // stops at the front of `slab`
                double e = 0.0;
                for (std::size_t s = slab; s-- > 0;) {
                    const matter::RangeTable& t = stack.table(stack.slabs()[s].material);
                    e = t.energy(t.range(e) + stack.slabs()[s].areal_g_cm2 / cos_theta);
                }
                return e;
            };
            energies.push_back(0.5 * (incident_at(l.first_slab) + incident_at(l.first_slab + 1)));
        }
        energies.push_back(30.0);
        for (double e : energies) {
            SCOPED_TRACE(fmt::format("{} MeV at {}°", e, degrees));
            std::vector<Particle> beam;
            for (int i = 0; i < 16; ++i) {
                // Through the field box, onto distinct pixels near the centre.
                const float y0 = degrees > 0.0 ? -0.03f : -0.002f;
                beam.push_back(
                    proton({-0.006f, y0 + 0.001f * float(i % 4), 0.004f * float(i / 4) - 0.006f}, dir, e));
            }
            const auto images = run_stack(GetParam(), beam, stack, n);
            ASSERT_EQ(images.size(), records * pixels);
            // Double-precision range subtraction, layer by layer.
            double left = e;
            for (std::size_t s = 0; s < stack.slabs().size(); ++s) {
                const matter::StackSlab& slab = stack.slabs()[s];
                const matter::StackLayer& l = stack.layers()[slab.layer];
                const double out =
                    stack.table(slab.material).energy_after(left, slab.areal_g_cm2 / cos_theta);
                if (l.record) {
                    const double expected = beam.size() * (left - out);
                    const double got = layer_total(images, *l.record, pixels);
                    if (expected == 0.0) {
                        EXPECT_EQ(got, 0.0) << "layer " << slab.layer;
                    } else {
                        EXPECT_NEAR(got / expected, 1.0, 2e-3) << "layer " << slab.layer;
                        // It stops here when nothing is left behind it.
                        EXPECT_EQ(out == 0.0, e == energies[*l.record]) << "layer " << slab.layer;
                    }
                }
                left = out;
            }
        }
    }
}

// In a thin recording layer the dose is the fluence times the mass stopping power
// at the energy the protons arrive with: D = Φ S(E) (J per MeV) (g per kg).
TEST_P(PushEngines, DoseInAThinLayerIsFluenceTimesStoppingPower) {
    const matter::Stack stack = make_stack({layer("aluminium", 150), layer("mylar", 4, true),
                                            layer("aluminium", 400), layer("kapton", 4, true)});
    const std::uint32_t n = 4;
    const double pixel_area_m2 = (0.1 / n) * (0.1 / n);
    std::vector<Particle> beam(200, proton({-0.006f, 0.0001f, 0.0001f}, {1.0f, 0.0f, 0.0f}, 14.7));
    std::vector<std::uint32_t> counts;
    const auto images = run_stack(GetParam(), beam, stack, n, false, 7, &counts);
    const std::size_t pixels = std::size_t{n} * n;
    // Every proton in one pixel: the one the count image has them in.
    const std::size_t pixel = std::max_element(counts.begin(), counts.end()) - counts.begin();
    ASSERT_EQ(counts[pixel], beam.size());
    for (std::size_t r = 0; r < 2; ++r) {
        const std::size_t i = stack.recording_layers()[r];
        const matter::StackLayer& l = stack.layers()[i];
        const matter::StackSlab& slab = stack.slabs()[l.active_slab];
        const double mid =
            stack.energy_at_slab(l.active_slab, 14.7) -
            0.5 * (stack.energy_at_slab(l.active_slab, 14.7) - stack.energy_at_slab(l.active_slab + 1, 14.7));
        const matter::StoppingPower stopping(stack.materials()[slab.material]);
        const double fluence_cm2 = beam.size() / (pixel_area_m2 * 1e4);
        const double expected_gy = fluence_cm2 * stopping(mid) * physics::kJoulesPerMeV * 1e3;
        const double dose_gy = double(images[r * pixels + pixel]) * matter::kStackMeVPerQuantum *
                               stack.gray_per_mev(i, pixel_area_m2);
        EXPECT_NEAR(dose_gy / expected_gy, 1.0, 5e-3) << "layer " << i;
    }
}

// The CR-39 pack of a capsule's 3 and 14.7 MeV protons (15 µm Ta | 1500 µm CR-39 |
// 150 µm Al | 1500 µm CR-39, window 1–4 MeV at each piece): the 3 MeV protons leave
// tracks in the first piece only, the 14.7 MeV ones in the second only, each at its
// own pixels.
TEST_P(PushEngines, CapsulePackSortsTheTwoLinesIntoTheirPieces) {
    const matter::Stack stack = make_stack(
        {layer("tantalum", 15), layer("cr39", 1500), layer("aluminium", 150), layer("cr39", 1500)});
    const std::uint32_t n = 2;
    std::vector<Particle> protons;
    for (int i = 0; i < 30; ++i)
        protons.push_back(proton({-0.006f, -0.002f, -0.002f}, {1.0f, 0.0f, 0.0f}, 3.0));
    for (int i = 0; i < 20; ++i)
        protons.push_back(proton({-0.006f, 0.002f, 0.002f}, {1.0f, 0.0f, 0.0f}, 14.7));
    const auto images = run_stack(GetParam(), protons, stack, n);
    ASSERT_EQ(images.size(), 2u * n * n);
    // Column 0 / row 0 holds the 3 MeV protons, column 1 / row 1 the 14.7 MeV ones.
    EXPECT_EQ(images, (std::vector<std::uint64_t>{30, 0, 0, 0, 0, 0, 0, 20}));
}

// Straggling draws depend on the seed and the proton only: a run repeats exactly,
// a different seed changes the images, and the mean deposit stays that of the
// straggling-free run.
TEST_P(PushEngines, StragglingRepeatsWithTheSeed) {
    const matter::Stack stack = make_stack({layer("aluminium", 200), layer("mylar", 100, true),
                                            layer("aluminium", 200), layer("mylar", 100, true)},
                                           true);
    std::vector<Particle> beam(400, proton({-0.006f, 0.0001f, 0.0001f}, {1.0f, 0.0f, 0.0f}, 12.0));
    const auto a = run_stack(GetParam(), beam, stack, 2, true, 11);
    const auto b = run_stack(GetParam(), beam, stack, 2, true, 11);
    const auto c = run_stack(GetParam(), beam, stack, 2, true, 12);
    const auto off = run_stack(GetParam(), beam, stack, 2, false, 11);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Straggling off is deterministic and equals N × the single-proton deposit.
    EXPECT_EQ(off, run_stack(GetParam(), beam, stack, 2, false, 12));
    const double total_a = layer_total(a, 0, 4) + layer_total(a, 1, 4);
    const double total_off = layer_total(off, 0, 4) + layer_total(off, 1, 4);
    EXPECT_NEAR(total_a / total_off, 1.0, 0.01);
}

// Tracks: every stride-th proton recorded at the load and then every
// steps_per_record steps, its last record where it ended; nothing when none are asked.
TEST_P(PushEngines, RecordsTracksOfSampledProtonsEveryFewSteps) {
    const float bz = 2.0f;
    Grid grid(
        2, {0.0f, 0.010f, -0.005f, 0.005f, -0.005f, 0.005f},
        [&](Vec3) {
            return Vec3{0, 0, bz};
        },
        zero);
    std::vector<Particle> particles;
    for (int i = 0; i < 10; ++i) {
        particles.push_back(proton({0.0f, 0.0005f * static_cast<float>(i - 5), 0.0f}, {1, 0, 0}, 5.0 + i));
    }
    physics::SimParams params;
    set_detector(params);
    params.dt = 1e-13f;
    params.max_steps = 100000;  // 1000 dispatches: a record every 4 of them
    const auto field = grid.view();

    auto untracked = GetParam().make();
    ASSERT_TRUE(untracked);
    ASSERT_TRUE(untracked->load({field, particles, params, {}, {}}));
    auto none = untracked->read_tracks();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->tracks, 0u);
    EXPECT_TRUE(none->points.empty());

    auto r = GetParam().make();
    ASSERT_TRUE(r);
    r->set_track_count(4);
    ASSERT_TRUE(r->load({field, particles, params, {}, {}}));
    run_to_completion(*r);
    auto tracks = r->read_tracks();
    ASSERT_TRUE(tracks) << tracks.error().report();
    ASSERT_EQ(tracks->tracks, 4u);
    EXPECT_EQ(tracks->stride, 2u);
    EXPECT_EQ(tracks->steps_per_record, 4 * engine::kStepsPerDispatch);
    const std::vector<Particle> ended = read_particles(*r);
    for (std::uint32_t i = 0; i < tracks->tracks; ++i) {
        const auto track = tracks->track(i);
        const std::uint32_t id = i * tracks->stride;
        ASSERT_GE(track.size(), 3u) << i;
        EXPECT_EQ(std::memcmp(&track[0], &particles[id], sizeof(Particle)), 0) << i;
        std::size_t last = 0;
        while (last < track.size() && track[last].is_active == physics::kParticleActive) {
            EXPECT_EQ(track[last].step_count, last * tracks->steps_per_record) << i << " record " << last;
            // The magnetic rotation keeps |u| at every record.
            EXPECT_NEAR(physics::length(track[last].velocity) / physics::length(particles[id].velocity), 1.0f,
                        2e-6)
                << i << " record " << last;
            if (last > 0) {
                EXPECT_GT(track[last].position.x, track[last - 1].position.x) << i;
            }
            ++last;
        }
        ASSERT_LT(last, track.size()) << "track " << i << " never shows its proton's end";
        EXPECT_EQ(std::memcmp(&track[last], &ended[id], sizeof(Particle)), 0) << i;
    }

    // More tracks than protons: every proton; a new load starts the records again.
    r->set_track_count(1000);
    ASSERT_TRUE(r->load({field, particles, params, {}, {}}));
    auto fresh = r->read_tracks();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->tracks, 10u);
    EXPECT_EQ(fresh->stride, 1u);
    EXPECT_EQ(fresh->records, 1u);
}

}  // namespace
