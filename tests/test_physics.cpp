// The push kernels against analytic answers: straight lines without fields, the
// Larmor circle in a uniform B, the energy gained in a uniform E, |u| conserved by
// the magnetic rotation, plane crossings, detector binning and the domain.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "physics/boris.hpp"
#include "physics/constants.hpp"
#include "physics/crossing.hpp"
#include "physics/detector.hpp"
#include "physics/domain.hpp"
#include "physics/field_sampling.hpp"
#include "physics/kinematics.hpp"
#include "physics/layouts.hpp"
#include "physics/plane_crossing.hpp"
#include "physics/push.hpp"
#include "physics/straight_flight.hpp"
#include "support/exact_trajectory.hpp"

using namespace tarvosk::physics;

namespace {

// Proper velocity u = c·√(γ² − 1) of a proton of the given kinetic energy.
float proper_speed(double energy_mev) { return static_cast<float>(proper_speed_from_energy(energy_mev)); }

// A uniform field on a 2 × 2 × 2 grid.
struct UniformGrid {
    std::vector<float> samples;
    FieldGrid grid;
    explicit UniformGrid(Vec3 v) {
        for (int i = 0; i < 8; ++i) samples.insert(samples.end(), {v.x, v.y, v.z});
        grid = FieldGrid{samples, 2, 2, 2};
    }
};

// Field box [0, 10 mm] × [−5, 5 mm]², detector plane x = 50 mm facing +x, 100 mm square.
SimParams slab_params(float dt) {
    SimParams p;
    p.dt = dt;
    p.n_particles = 1;
    p.steps_per_dispatch = 1000000;
    p.max_steps = 1000000;
    p.field_min = {0.0f, -0.005f, -0.005f, 0.0f};
    p.field_max = {0.010f, 0.005f, 0.005f, 0.0f};
    p.detector_pos = {0.050f, 0.0f, 0.0f, 0.0f};
    p.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
    p.detector_extent = {0.05f, 0.05f, 0.0f, 0.0f};
    p.detector_up = {0.0f, 1.0f, 0.0f, 0.0f};
    return p;
}

// One dispatch of a proton with fresh compensation terms.
void push(std::uint32_t idx, Particle& p, const SimParams& params, const PushFields& fields,
          DetectorTally& tally) {
    ParticleCompensation c;
    push_particle(idx, p, c, params, fields, tally);
}

DetectorTally tally_with_room(std::size_t capacity) {
    DetectorTally t;
    t.capacity = capacity;
    return t;
}

}  // namespace

TEST(Physics, ZeroFieldFliesStraightToTheExactPlaneIntersection) {
    UniformGrid zero({0.0f, 0.0f, 0.0f});
    SimParams params = slab_params(1e-12f);
    float u = proper_speed(14.7);
    // Aimed obliquely: the crossing lies on the straight line through the start.
    Vec3 dir = normalize(Vec3{1.0f, 0.2f, -0.1f});
    Particle p{{-0.006f, 0.001f, 0.002f}, 0, dir * u, 1};
    DetectorTally tally = tally_with_room(4);
    push(7, p, params, {zero.grid, &zero.grid}, tally);

    ASSERT_EQ(tally.hit_count, 1u);
    EXPECT_EQ(tally.exit_count, 0u);
    // The record itself is the hit: ended on the plane, at the crossing, with the
    // same plane position and energy as the hit list and the direction of flight.
    EXPECT_EQ(p.is_active, kParticleCrossed);
    const auto crossing = crossing_of(7, p, params, 8, 8);
    ASSERT_TRUE(crossing.has_value());
    EXPECT_EQ(crossing->particle_id, 7u);
    EXPECT_EQ(crossing->position, tally.hits[0].position);
    EXPECT_EQ(crossing->energy, tally.hits[0].energy);
    EXPECT_NEAR(crossing->direction.x, dir.x, 1e-6);
    EXPECT_NEAR(crossing->direction.y, dir.y, 1e-6);
    EXPECT_NEAR(crossing->direction.z, dir.z, 1e-6);
    EXPECT_TRUE(crossing->on_detector);
    SimParams narrow = params;
    narrow.detector_extent = {0.0005f, 0.0005f, 0.0f, 0.0f};  // a 1 mm detector the crossing misses
    EXPECT_FALSE(crossing_of(7, p, narrow, 8, 8)->on_detector);
    float s = (0.050f + 0.006f) / dir.x;
    EXPECT_NEAR(tally.hits[0].position.x, 0.001f + s * dir.y, 2e-7);
    EXPECT_NEAR(tally.hits[0].position.y, 0.002f + s * dir.z, 2e-7);
    EXPECT_EQ(tally.hits[0].particle_id, 7u);
    EXPECT_FLOAT_EQ(tally.hits[0].energy, kinetic_energy_per_mass(dir * u));
    // The proton stops at the crossing point.
    EXPECT_FLOAT_EQ(p.position.x, 0.050f);
    // (γ − 1)c² is the kinetic energy per unit mass: 14.7 MeV over the proton mass.
    double expected = 14.7 / kProtonRestMeV * kSpeedOfLightMPerS * kSpeedOfLightMPerS;
    EXPECT_NEAR(tally.hits[0].energy / expected, 1.0, 1e-4);
}

TEST(Physics, UniformMagneticSlabDeflectsByTheLarmorAngle) {
    // u/(q/m·B) is the gyroradius; leaving a slab of thickness L the direction has
    // turned by asin(L/r), towards −y for a proton moving +x in +z field.
    for (float bz : {0.5f, 2.0f, 5.0f}) {
        UniformGrid field({0.0f, 0.0f, bz});
        SimParams params = slab_params(1e-13f);
        float u = proper_speed(14.7);
        Particle p{{0.0f, 0.0f, 0.0f}, 0, {u, 0.0f, 0.0f}, 1};
        DetectorTally tally = tally_with_room(1);
        push(0, p, params, {field.grid, nullptr}, tally);
        ASSERT_EQ(tally.hit_count, 1u) << bz;
        double r = u / (params.q_over_m * bz);
        double expected = -std::asin(0.010 / r);
        double angle = std::atan2(p.velocity.y, p.velocity.x);
        EXPECT_NEAR(angle, expected, 1e-4) << "B = " << bz;
    }
}

TEST(Physics, MagneticRotationConservesProperSpeed) {
    // A non-uniform field of several tesla turning the proton many times over.
    std::vector<float> samples;
    const std::uint32_t n = 5;
    for (std::uint32_t k = 0; k < n; ++k)
        for (std::uint32_t j = 0; j < n; ++j)
            for (std::uint32_t i = 0; i < n; ++i)
                samples.insert(samples.end(), {0.5f * i - 1.0f, 3.0f + 0.3f * j, 1.0f * k - 2.0f});
    FieldGrid grid{samples, n, n, n};
    Vec3 fmin{-0.01f, -0.01f, -0.01f}, fmax{0.01f, 0.01f, 0.01f};
    float u0 = proper_speed(14.7);
    CompensatedVec3 pos{{0.0f, 0.0f, 0.0f}, {}}, vel{{0.0f, u0 * 0.6f, u0 * 0.8f}, {}};
    const GridGeometry geometry = grid_geometry(fmin, fmax, n, n, n);
    auto sample = [&](Vec3 x) { return FieldAt<float>{sample_field(grid, geometry, x, fmin, fmax), {}}; };
    FieldAt<float> field = sample(pos.value());
    float worst = 0.0f;
    for (int step = 0; step < 2000; ++step) {
        boris_kdk<false>(pos, vel, field, 0.25f * kProtonChargeToMassF32 * 1e-12f, 1e-12f, sample);
        worst = std::max(worst, std::fabs(length(vel.value()) / u0 - 1.0f));
    }
    EXPECT_LT(worst, 2e-6f);
}

TEST(Physics, UniformElectricFieldAddsChargeTimesFieldTimesDistance) {
    // Δ((γ − 1)c²) = (q/m)·E·d across a slab of thickness d, per unit mass. The
    // fields are strong enough that each kick spans many float steps of u.
    for (float ex : {1e9f, -5e8f}) {
        UniformGrid e_field({ex, 0.0f, 0.0f});
        UniformGrid b_zero({0.0f, 0.0f, 0.0f});
        SimParams params = slab_params(1e-13f);
        float u = proper_speed(14.7);
        Particle p{{0.0f, 0.0f, 0.0f}, 0, {u, 0.0f, 0.0f}, 1};
        DetectorTally tally = tally_with_room(1);
        push(0, p, params, {b_zero.grid, &e_field.grid}, tally);
        ASSERT_EQ(tally.hit_count, 1u);
        double gain = double(tally.hits[0].energy) - kinetic_energy_per_mass({u, 0.0f, 0.0f});
        double expected = double(params.q_over_m) * ex * 0.010;
        EXPECT_NEAR(gain / expected, 1.0, 1e-3) << "E = " << ex;
    }
}

TEST(Physics, FieldSamplesSitOnTheirGridPoints) {
    // A linear ramp B_x = x (mm) on 8 points: trilinear interpolation reproduces it
    // exactly anywhere in the box when grid point i is read at min + i·(max − min)/7.
    const std::uint32_t n = 8;
    std::vector<float> samples;
    for (std::uint32_t k = 0; k < 2; ++k)
        for (std::uint32_t j = 0; j < 2; ++j)
            for (std::uint32_t i = 0; i < n; ++i) samples.insert(samples.end(), {float(i), 0.0f, 0.0f});
    FieldGrid grid{samples, n, 2, 2};
    Vec3 fmin{0.0f, 0.0f, 0.0f}, fmax{0.007f, 1.0f, 1.0f};
    for (float x_mm : {0.0f, 0.5f, 1.0f, 3.25f, 6.0f, 6.9f, 7.0f}) {
        Vec3 b = sample_field(grid, {x_mm * 1e-3f, 0.5f, 0.5f}, fmin, fmax);
        EXPECT_NEAR(b.x, x_mm, 1e-4) << x_mm;
    }
    // Outside the box the field is zero; at a face it is the edge sample, unfaded.
    EXPECT_EQ(sample_field(grid, {0.0071f, 0.5f, 0.5f}, fmin, fmax).x, 0.0f);
    EXPECT_EQ(sample_field(grid, {-1e-6f, 0.5f, 0.5f}, fmin, fmax).x, 0.0f);
    EXPECT_NEAR(sample_field(grid, {0.007f, 0.0f, 1.0f}, fmin, fmax).x, 7.0f, 1e-5);

    // A single sample fills the whole box, even a flat one (z_min = z_max).
    std::vector<float> one{1.5f, -2.0f, 0.25f};
    FieldGrid single{one, 1, 1, 1};
    const Vec3 flat_max{0.007f, 1.0f, 0.0f};
    for (Vec3 pos : {Vec3{0.0f, 0.0f, 0.0f}, Vec3{0.004f, 0.3f, 0.9f}, Vec3{0.007f, 1.0f, 1.0f}}) {
        Vec3 b = sample_field(single, pos, fmin, pos.z == 0.0f ? flat_max : fmax);
        EXPECT_EQ(b.x, 1.5f);
        EXPECT_EQ(b.y, -2.0f);
        EXPECT_EQ(b.z, 0.25f);
    }
}

TEST(Physics, PlaneCrossingCountsEitherDirectionAndThePlaneAsNonNegative) {
    Vec3 p{1.0f, 0.0f, 0.0f}, n{2.0f, 0.0f, 0.0f};  // the normal need not be unit length
    auto hit = plane_crossing({0.0f, 0.0f, 0.0f}, {1.5f, 3.0f, 0.0f}, p, n);
    ASSERT_TRUE(hit);
    EXPECT_FLOAT_EQ(hit->x, 1.0f);
    EXPECT_FLOAT_EQ(hit->y, 2.0f);
    EXPECT_TRUE(plane_crossing({1.5f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, p, n));   // backwards
    EXPECT_TRUE(plane_crossing({0.5f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, p, n));   // onto the plane
    EXPECT_FALSE(plane_crossing({1.0f, 0.0f, 0.0f}, {1.5f, 0.0f, 0.0f}, p, n));  // from the plane, onwards
    EXPECT_FALSE(plane_crossing({0.0f, 0.0f, 0.0f}, {0.9f, 0.0f, 0.0f}, p, n));
}

TEST(Physics, DetectorBasisIsOrthonormalAndFollowsUp) {
    DetectorBasis b = detector_basis({3.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f});
    EXPECT_FLOAT_EQ(b.u_y.y, 1.0f);
    EXPECT_FLOAT_EQ(b.v_z.z, 1.0f);  // n × u_y = x × y = z
    // A tilted up vector is projected into the plane.
    DetectorBasis t = detector_basis({1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.3f});
    EXPECT_NEAR(dot(t.u_y, t.n), 0.0f, 1e-6);
    EXPECT_NEAR(dot(t.v_z, t.n), 0.0f, 1e-6);
    EXPECT_NEAR(dot(t.u_y, t.v_z), 0.0f, 1e-6);
    EXPECT_NEAR(length(t.u_y), 1.0f, 1e-6);
    EXPECT_GT(t.u_y.y, 0.0f);
}

TEST(Physics, DetectorBinning) {
    struct Case {
        Vec2 local;
        bool on_detector;
        int column, row;
    };
    const Vec2 half{0.05f, 0.025f};
    const Case cases[] = {
        {{0.0f, 0.0f}, true, 512, 512},       // centre
        {{-0.05f, -0.025f}, true, 0, 0},      // lower corner
        {{0.05f, 0.025f}, true, 1023, 1023},  // uv = 1.0 clamps into the last pixel
        {{0.05f, -0.025f}, true, 1023, 0},   {{-0.0499f, 0.0f}, true, 1, 512},
        {{0.0501f, 0.0f}, false, 0, 0},  // beyond the extent
        {{0.0f, -0.0251f}, false, 0, 0},
    };
    for (const Case& c : cases) {
        auto px = detector_pixel(c.local, half, 1024, 1024);
        ASSERT_EQ(px.has_value(), c.on_detector) << c.local.x << ", " << c.local.y;
        if (px) {
            EXPECT_EQ(px->column, c.column) << c.local.x;
            EXPECT_EQ(px->row, c.row) << c.local.y;
        }
    }
}

TEST(Physics, HitsBeyondTheExtentAndBeyondTheListStillCount) {
    UniformGrid zero({0.0f, 0.0f, 0.0f});
    SimParams params = slab_params(1e-12f);
    params.detector_extent = {0.01f, 0.01f, 0.0f, 0.0f};
    params.field_max = {0.01f, 0.03f, 0.03f, 0.0f};  // keep off-detector paths inside the domain
    params.field_min = {0.0f, -0.03f, -0.03f, 0.0f};
    DetectorTally tally = tally_with_room(2);
    tally.width = tally.height = 4;
    tally.image.assign(16, 0);
    float u = proper_speed(14.7);
    const float ys[] = {0.0f, 0.0199f, -0.005f};  // the middle one misses the detector
    for (std::uint32_t i = 0; i < 3; ++i) {
        Particle p{{0.0f, ys[i], 0.0f}, 0, {u, 0.0f, 0.0f}, 1};
        push(i, p, params, {zero.grid, nullptr}, tally);
    }
    EXPECT_EQ(tally.hit_count, 3u);
    ASSERT_EQ(tally.hits.size(), 2u);
    EXPECT_EQ(tally.hits[1].particle_id, 1u);  // off the detector, but in the list
    EXPECT_NEAR(tally.hits[1].position.x, 0.0199f, 1e-7);
    std::uint32_t binned = 0;
    for (auto c : tally.image) binned += c;
    EXPECT_EQ(binned, 2u);
}

TEST(Physics, StepBudgetAndInactiveProtons) {
    UniformGrid zero({0.0f, 0.0f, 0.0f});
    float u = proper_speed(14.7);
    const Particle start{{0.001f, 0.0f, 0.0f}, 0, {u, 0.0f, 0.0f}, 1};

    // max_steps = 0: an exit on the first iteration, without moving.
    SimParams params = slab_params(1e-12f);
    params.max_steps = 0;
    DetectorTally tally = tally_with_room(1);
    Particle p = start;
    push(0, p, params, {zero.grid, nullptr}, tally);
    EXPECT_EQ(tally.budget_count, 1u);
    EXPECT_EQ(tally.exit_count, 0u);
    EXPECT_EQ(p.is_active, 0u);
    EXPECT_EQ(p.step_count, 0u);
    EXPECT_EQ(p.position.x, start.position.x);

    // A budget of exactly 5 steps: five pushes, the exit noticed on the sixth iteration.
    params.max_steps = 5;
    tally = tally_with_room(1);
    p = start;
    push(0, p, params, {zero.grid, nullptr}, tally);
    EXPECT_EQ(p.step_count, 5u);
    EXPECT_EQ(tally.budget_count, 1u);
    EXPECT_EQ(tally.exit_count, 0u);

    // Spread over dispatches of 2 steps, the proton keeps its count.
    params.max_steps = 1000000;
    params.steps_per_dispatch = 2;
    tally = tally_with_room(1);
    p = start;
    push(0, p, params, {zero.grid, nullptr}, tally);
    push(0, p, params, {zero.grid, nullptr}, tally);
    EXPECT_EQ(p.step_count, 4u);
    EXPECT_EQ(p.is_active, 1u);

    // Inactive protons and zero-step dispatches change nothing.
    for (std::uint32_t steps : {0u, 100u}) {
        params.steps_per_dispatch = steps;
        Particle q = start;
        q.is_active = steps == 0 ? 1u : 0u;
        Particle before = q;
        tally = tally_with_room(1);
        push(0, q, params, {zero.grid, nullptr}, tally);
        EXPECT_EQ(q.position.x, before.position.x);
        EXPECT_EQ(q.step_count, before.step_count);
        EXPECT_EQ(q.is_active, before.is_active);
        EXPECT_EQ(tally.exit_count + tally.budget_count + tally.hit_count, 0u);
    }
}

TEST(Physics, DomainEndsOnlyProtonsMovingAwayFromIt) {
    // Field box 10 mm, detector at x = 50 mm with a 100 mm square: the domain is
    // x ∈ [−5 mm, 55 mm], y and z ∈ [−55 mm, 55 mm].
    const Vec3 fmin{0.0f, -0.005f, -0.005f}, fmax{0.010f, 0.005f, 0.005f}, det{0.050f, 0.0f, 0.0f};
    const Vec2 ext{0.05f, 0.05f};
    struct Case {
        Vec3 pos, vel;
        bool outside;
    };
    const Case cases[] = {
        {{-0.080f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, false},  // source 80 mm before the box, flying in
        {{-0.080f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, true},  // ... flying away
        {{-0.080f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, false},  // ... sideways: not moving away on x
        {{0.056f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, true},    // beyond the far end
        {{0.020f, 0.056f, 0.0f}, {1.0f, 0.1f, 0.0f}, true},
        {{0.020f, 0.056f, 0.0f}, {1.0f, -0.1f, 0.0f}, false},
        {{0.020f, 0.0f, -0.056f}, {1.0f, 0.0f, -0.1f}, true},
        {{0.020f, 0.054f, 0.054f}, {1.0f, 1.0f, 1.0f}, false},  // inside: never outside
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_outside_domain(c.pos, c.vel, fmin, fmax, det, ext), c.outside)
            << c.pos.x << " " << c.pos.y << " " << c.pos.z;
    }

    // Pushed from 80 mm in front of the field box, a proton still reaches the detector.
    UniformGrid zero({0.0f, 0.0f, 0.0f});
    SimParams params = slab_params(1e-12f);
    Particle p{{-0.080f, 0.0f, 0.0f}, 0, {proper_speed(14.7), 0.0f, 0.0f}, 1};
    DetectorTally tally = tally_with_room(1);
    push(0, p, params, {zero.grid, nullptr}, tally);
    EXPECT_EQ(tally.hit_count, 1u);
    EXPECT_EQ(tally.exit_count, 0u);
}

// The push's accuracy as the time step shrinks: a proton of 14.7 MeV along +x
// starts 5 mm before a 10 mm field slab [0, 10 mm] and is followed to the detector
// at x = 60 mm. Every increment is far below the float spacing of u (4 m/s) at the
// smallest steps; the compensated sums keep them all.
class PushAccuracy : public ::testing::TestWithParam<float> {
protected:
    static SimParams params(float dt) {
        SimParams p = slab_params(dt);
        p.detector_pos = {0.060f, 0.0f, 0.0f, 0.0f};
        return p;
    }
    static Particle beam() { return Particle{{-0.005f, 0.0f, 0.0f}, 0, {proper_speed(14.7), 0.0f, 0.0f}, 1}; }
};

TEST_P(PushAccuracy, UniformElectricFieldGainsChargeTimesFieldTimesDistance) {
    // 1 MV/m over 10 mm: q·E·d = 10.0 keV at every step size.
    UniformGrid e_field({1e6f, 0.0f, 0.0f});
    UniformGrid b_zero({0.0f, 0.0f, 0.0f});
    const SimParams p = params(GetParam());
    Particle proton = beam();
    DetectorTally tally = tally_with_room(1);
    push(0, proton, p, {b_zero.grid, &e_field.grid}, tally);
    ASSERT_EQ(tally.hit_count, 1u);
    const double gain_mev = energy_per_mass_to_mev(double(tally.hits[0].energy)) - 14.7;
    const double expected_mev = energy_per_mass_to_mev(double(p.q_over_m) * 1e6 * 0.010);
    EXPECT_NEAR(gain_mev / expected_mev, 1.0, 0.01)
        << "dt " << GetParam() << " s: gain " << gain_mev * 1e3 << " keV";
}

TEST_P(PushAccuracy, UniformMagneticSlabKeepsTheEnergyAndTurnsOnTheExactCircle) {
    // 1 T along z: the kinetic energy is conserved, and the direction leaving the
    // slab has turned by asin(L/r), r = u/(q/m·B).
    UniformGrid field({0.0f, 0.0f, 1.0f});
    const SimParams p = params(GetParam());
    Particle proton = beam();
    const float ke0 = kinetic_energy_per_mass(proton.velocity);
    DetectorTally tally = tally_with_room(1);
    push(0, proton, p, {field.grid, nullptr}, tally);
    ASSERT_EQ(tally.hit_count, 1u);
    EXPECT_NEAR(tally.hits[0].energy / ke0, 1.0, 1e-6) << "dt " << GetParam();
    const double r = double(proper_speed(14.7)) / (double(p.q_over_m) * 1.0);
    const double expected = -std::asin(0.010 / r);
    const double angle = std::atan2(double(proton.velocity.y), double(proton.velocity.x));
    EXPECT_NEAR(angle / expected, 1.0, 1e-3) << "dt " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(TimeSteps, PushAccuracy, ::testing::Values(1e-14f, 5e-14f, 1e-13f, 1e-12f));

TEST(StraightFlight, SegmentsReachTheBoxOrThePlaneExactly) {
    const Vec3 lo{0.0f, -0.005f, -0.005f}, hi{0.010f, 0.005f, 0.005f};
    // Entry: the line from (−5, 1, 0) mm along (1, 0.1, 0) meets the x = 0 face at s = 5 mm.
    EXPECT_FLOAT_EQ(box_entry({-0.005f, 0.001f, 0.0f}, {1.0f, 0.1f, 0.0f}, lo, hi), 0.005f);
    // Lines that miss the box, point away from it, or lie outside a slab they never leave.
    EXPECT_TRUE(std::isinf(box_entry({-0.005f, 0.001f, 0.0f}, {1.0f, 2.0f, 0.0f}, lo, hi)));
    EXPECT_TRUE(std::isinf(box_entry({-0.005f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, lo, hi)));
    EXPECT_TRUE(std::isinf(box_entry({-0.005f, 0.006f, 0.0f}, {1.0f, 0.0f, 0.0f}, lo, hi)));
    // The plane x = 60 mm: reached from either side, never when moving along it or away.
    const Vec3 P{0.060f, 0.0f, 0.0f}, n{1.0f, 0.0f, 0.0f};
    EXPECT_FLOAT_EQ(plane_entry({0.010f, 0.0f, 0.0f}, {2.0f, 1.0f, 0.0f}, P, n), 0.025f);
    EXPECT_FLOAT_EQ(plane_entry({0.070f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, P, n), 0.010f);
    EXPECT_TRUE(std::isinf(plane_entry({0.010f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, P, n)));
    EXPECT_TRUE(std::isinf(plane_entry({0.010f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, P, n)));
    // The part of a step inside the box: x0 at 9 mm, x1 at 11 mm leaves through x = 10 mm.
    EXPECT_FLOAT_EQ(chord_fraction_inside({0.009f, 0.0f, 0.0f}, {0.011f, 0.0f, 0.0f}, lo, hi), 0.5f);

    // A proton outside the field box takes one step to the box, then steps through it
    // at dt, then one segment to the detector; with straight flight off, every step is dt.
    UniformGrid zero({0.0f, 0.0f, 0.0f});
    SimParams p = slab_params(1e-12f);
    Particle far{{-0.080f, 0.001f, 0.0f}, 0, {proper_speed(14.7), 0.0f, 0.0f}, 1};
    Particle a = far, b = far;
    DetectorTally ta = tally_with_room(1), tb = tally_with_room(1);
    push(0, a, p, {zero.grid, nullptr}, ta);
    p.straight_flight = 0;
    push(0, b, p, {zero.grid, nullptr}, tb);
    ASSERT_EQ(ta.hit_count, 1u);
    ASSERT_EQ(tb.hit_count, 1u);
    const double step_m = double(far.velocity.x) / double(lorentz_factor(far.velocity)) * 1e-12;
    EXPECT_LE(a.step_count, std::ceil(0.010 / step_m) + 2);
    EXPECT_GE(b.step_count, std::floor(0.130 / step_m));
    EXPECT_NEAR(ta.hits[0].position.x, tb.hits[0].position.x, 1e-9);
    EXPECT_FLOAT_EQ(ta.hits[0].position.x, 0.001f);
}

// ---------------------------------------------------------------------------
// Accuracy against an independent reference (tests/support/exact_trajectory.hpp).

namespace {

// A field sampled on an n³ grid over the box from an analytic one; trilinear
// interpolation reproduces a field linear in each coordinate exactly.
struct SampledField {
    std::vector<float> samples;
    FieldGrid grid;
    SampledField(std::uint32_t n, const exact::Problem& p, bool electric) {
        for (std::uint32_t k = 0; k < n; ++k)
            for (std::uint32_t j = 0; j < n; ++j)
                for (std::uint32_t i = 0; i < n; ++i) {
                    auto at = [&](std::uint32_t q, int a) {
                        return p.box_min[a] + (p.box_max[a] - p.box_min[a]) * double(q) / double(n - 1);
                    };
                    const exact::D3 v = (electric ? p.e : p.b)({at(i, 0), at(j, 1), at(k, 2)});
                    samples.insert(samples.end(), {float(v[0]), float(v[1]), float(v[2])});
                }
        grid = FieldGrid{samples, n, n, n};
    }
};

SimParams params_for(const exact::Problem& p, float dt) {
    SimParams s;
    s.dt = dt;
    s.n_particles = 1;
    s.steps_per_dispatch = 1000000;
    s.max_steps = 1000000;
    s.field_min = {float(p.box_min[0]), float(p.box_min[1]), float(p.box_min[2]), 0.0f};
    s.field_max = {float(p.box_max[0]), float(p.box_max[1]), float(p.box_max[2]), 0.0f};
    s.detector_pos = {float(p.plane_point[0]), float(p.plane_point[1]), float(p.plane_point[2]), 0.0f};
    s.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
    s.detector_extent = {0.5f, 0.5f, 0.0f, 0.0f};
    s.detector_up = {0.0f, 1.0f, 0.0f, 0.0f};
    return s;
}

// The push's hit on the plane x = const (detector axes y, z), if any.
std::optional<Vec2> pushed_hit(const Particle& start, const SimParams& params, const PushFields& fields) {
    Particle p = start;
    DetectorTally tally = tally_with_room(1);
    push(0, p, params, fields, tally);
    if (tally.hit_count != 1) return std::nullopt;
    return tally.hits[0].position;
}

std::optional<Vec2> exact_hit(const exact::Problem& problem, const Particle& start) {
    const exact::State s{{start.position.x, start.position.y, start.position.z},
                         {start.velocity.x, start.velocity.y, start.velocity.z}};
    const auto h = exact::hit(problem, s);
    if (!h) return std::nullopt;
    return Vec2{float((*h)[1] - problem.plane_point[1]), float((*h)[2] - problem.plane_point[2])};
}

// Errors at the detector of a set of protons at one time step: median distance
// and mean signed offset (along y and z), m.
struct ErrorStats {
    double median = 0.0;
    double mean_y = 0.0, mean_z = 0.0;
};

ErrorStats detector_errors(const exact::Problem& problem, const std::vector<Particle>& protons,
                           const std::vector<Vec2>& exact_hits, const PushFields& fields, float dt) {
    const SimParams params = params_for(problem, dt);
    std::vector<double> distances;
    ErrorStats out;
    for (std::size_t i = 0; i < protons.size(); ++i) {
        const auto h = pushed_hit(protons[i], params, fields);
        EXPECT_TRUE(h) << "proton " << i << " at dt " << dt;
        if (!h) continue;
        const double dy = double(h->x) - exact_hits[i].x, dz = double(h->y) - exact_hits[i].y;
        distances.push_back(std::hypot(dy, dz));
        out.mean_y += dy / double(protons.size());
        out.mean_z += dz / double(protons.size());
    }
    std::sort(distances.begin(), distances.end());
    out.median = distances.empty() ? 0.0 : distances[distances.size() / 2];
    return out;
}

}  // namespace

TEST(PushConvergence, SecondOrderWithoutBiasThroughAFieldThatDoesNotVanishAtTheFaces) {
    // B = (4 T·z/5 mm, 0, 15 T + 5 T·y/5 mm) over a 10 mm cube: 10 to 20 T on the
    // faces the protons enter and leave by. 14.7 MeV protons from a point 10 mm
    // before the box into a 20° cone; detector 40 mm behind the box.
    exact::Problem problem;
    problem.b = [](exact::D3 x) { return exact::D3{4.0 * x[2] / 0.005, 0.0, 15.0 + 5.0 * x[1] / 0.005}; };
    problem.e = [](exact::D3) { return exact::D3{0, 0, 0}; };
    problem.box_min = {-0.005, -0.005, -0.005};
    problem.box_max = {0.005, 0.005, 0.005};
    problem.plane_point = {0.045, 0.0, 0.0};
    problem.plane_normal = {1.0, 0.0, 0.0};
    problem.dt = 2e-14;
    const SampledField b(3, problem, false);
    const PushFields fields{b.grid, nullptr};
    std::vector<Particle> protons;
    std::vector<Vec2> exact_hits;
    const float u = proper_speed(14.7);
    for (int i = 0; i < 24; ++i) {
        const double theta = 0.35 * std::sqrt((i + 0.5) / 24.0),
                     phi = 2.399963 * i;  // a sunflower over the cone
        const Vec3 dir{float(std::cos(theta)), float(std::sin(theta) * std::cos(phi)),
                       float(std::sin(theta) * std::sin(phi))};
        protons.push_back(Particle{{-0.015f, 0.0f, 0.0f}, 0, dir * u, 1});
        const auto h = exact_hit(problem, protons.back());
        ASSERT_TRUE(h) << i;
        exact_hits.push_back(*h);
    }
    // Halving dt quarters the error (a least-squares order over four steps; below
    // 1 ps the error reaches the float floor of ~10 nm), and the mean offset falls
    // as fast: no first-order bias from the entry and exit faces.
    const float dts[] = {16e-12f, 8e-12f, 4e-12f, 2e-12f};
    std::vector<ErrorStats> stats;
    std::vector<double> dt_list, medians;
    for (float dt : dts) {
        stats.push_back(detector_errors(problem, protons, exact_hits, fields, dt));
        dt_list.push_back(dt);
        medians.push_back(stats.back().median);
        RecordProperty(fmt::format("median_error_m_at_{}ps", dt * 1e12),
                       fmt::format("{:e}", stats.back().median));
    }
    const double order = exact::fitted_order(dt_list, medians);
    EXPECT_GT(order, 1.7);
    EXPECT_LT(order, 2.6);
    EXPECT_LT(stats.back().median, 5e-8);
    const double bias16 = std::hypot(stats[0].mean_y, stats[0].mean_z);
    for (std::size_t i = 1; i < stats.size(); ++i) {
        const double ratio = double(dts[i] / dts[0]);
        EXPECT_LT(std::hypot(stats[i].mean_y, stats[i].mean_z), 2.0 * bias16 * ratio * ratio + 2e-8)
            << dts[i];
    }
}

TEST(PushConvergence, PathsTurningBackJustInsideAFaceStayInTheField) {
    // 14.7 MeV protons in a uniform 40 T field (gyroradius ~14 mm) start on the
    // entry face at an angle α and turn back within δ of the face y = 5 mm. A
    // step's chord can end outside the box while the arc stays in (the sagitta of
    // a 10 ps step is ~2.5 µm): the shortened step ends inside and the proton must
    // go on with Boris steps, not be flown straight through the field. Its hit then
    // matches the exact one to the push's second-order error.
    exact::Problem problem;
    problem.b = [](exact::D3) { return exact::D3{0.0, 0.0, 40.0}; };
    problem.e = [](exact::D3) { return exact::D3{0, 0, 0}; };
    problem.box_min = {0.0, -0.020, -0.005};
    problem.box_max = {0.010, 0.005, 0.005};
    problem.plane_point = {0.050, 0.0, 0.0};
    problem.plane_normal = {1.0, 0.0, 0.0};
    problem.dt = 2e-14;
    const SampledField b(2, problem, false);
    const PushFields fields{b.grid, nullptr};
    const float u = proper_speed(14.7);
    const double r = u / (kProtonChargeToMassCPerKg * 40.0);  // u = γv: the relativistic radius
    for (double alpha : {0.1, 0.2, 0.3}) {
        for (double delta : {1e-6, 3e-6, 10e-6, 100e-6}) {
            const double y0 = 0.005 - delta - r * (1 - std::cos(alpha));
            const Particle p{{0.0f, float(y0), 0.0f},
                             0,
                             {float(u * std::cos(alpha)), float(u * std::sin(alpha)), 0.0f},
                             1};
            const auto ex = exact_hit(problem, p);
            ASSERT_TRUE(ex);
            for (float dt : {10e-12f, 3e-12f, 1e-12f}) {
                const auto h = pushed_hit(p, params_for(problem, dt), fields);
                ASSERT_TRUE(h) << alpha << " " << delta << " " << dt;
                const double ps = dt * 1e12;
                EXPECT_LT(std::hypot(h->x - ex->x, h->y - ex->y), 0.06e-6 * ps * ps + 0.02e-6)
                    << "alpha " << alpha << " delta " << delta << " dt " << dt;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The layout check behind the generated GLSL declarations: records laid out as
// GLSL lays them out pass; a member where GLSL would not put it, a record size
// that differs and a type without a rule are each reported at the member.

namespace glsl_check {

struct Good {  // mat4, vec4, then scalars packed after it; a vec3 with a scalar in its last word
    float m[16];
    Vec4 v;
    Vec3 p;
    std::uint32_t n;
    float a;
};
struct Packed {  // a float straight after a float: GLSL puts a vec4 at 16, not at 4
    float a;
    float v[4];
};

}  // namespace glsl_check

TEST(GlslLayout, MismatchesAreFoundAtTheirMember) {
    using glsl_check::Good;
    using glsl_check::Packed;
    const GlslField good[] = {
        TARVOSK_GLSL_FIELD("mat4", Good, m),  TARVOSK_GLSL_FIELD("vec4", Good, v),
        TARVOSK_GLSL_FIELD("vec3", Good, p),  TARVOSK_GLSL_FIELD("uint", Good, n),
        TARVOSK_GLSL_FIELD("float", Good, a),
    };
    const GlslField packed[] = {TARVOSK_GLSL_FIELD("float", Packed, a),
                                TARVOSK_GLSL_FIELD("vec4", Packed, v)};
    const GlslField unknown[] = {TARVOSK_GLSL_FIELD("dvec2", Packed, v)};
    const struct Case {
        const char* what;
        GlslRecord record;
        bool as_struct;
        std::optional<GlslMismatch> want;
    } cases[] = {
        {"block ends at its last member", {"GOOD", 100, good}, false, std::nullopt},
        {"struct rounds up to 16", {"Good", 112, good}, true, std::nullopt},
        {"struct size left unrounded", {"Good", 100, good}, true, GlslMismatch{{}, 0, 112, 0, 100}},
        {"block size bigger than its members", {"GOOD", 112, good}, false, GlslMismatch{{}, 0, 100, 0, 112}},
        {"vec4 after a float", {"PACKED", 20, packed}, false, GlslMismatch{"v", 16, 16, 4, 16}},
        {"type without a rule", {"X", 20, unknown}, false, GlslMismatch{"v", 0, 0, 4, 16, true}},
    };
    for (const Case& c : cases) {
        const auto got = glsl_layout_mismatch(c.record, c.as_struct);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->member, c.want->member) << c.what;
        EXPECT_EQ(got->glsl_offset, c.want->glsl_offset) << c.what;
        EXPECT_EQ(got->glsl_size, c.want->glsl_size) << c.what;
        EXPECT_EQ(got->cpp_offset, c.want->cpp_offset) << c.what;
        EXPECT_EQ(got->cpp_size, c.want->cpp_size) << c.what;
        EXPECT_EQ(got->unknown_type, c.want->unknown_type) << c.what;
    }
}

TEST(GlslLayout, Vec4ArraysHaveStride16AndOtherArraysNoRule) {
    struct Case {
        std::string_view type;
        std::optional<std::size_t> size;  // none: no rule
    };
    for (const Case& c :
         {Case{"vec4[16]", 256}, Case{"vec4[1]", 16}, Case{"vec4[0]", std::nullopt},
          Case{"vec4[]", std::nullopt}, Case{"vec4[x]", std::nullopt}, Case{"vec4[2", std::nullopt},
          Case{"vec3[2]", std::nullopt}, Case{"float[4]", std::nullopt}}) {
        const auto rule = glsl_type_rule(c.type);
        ASSERT_EQ(rule.has_value(), c.size.has_value()) << c.type;
        if (rule) {
            EXPECT_EQ(rule->size, *c.size) << c.type;
            EXPECT_EQ(rule->align, 16u) << c.type;
        }
    }
}
