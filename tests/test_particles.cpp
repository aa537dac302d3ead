// Source sampling: energies, geometries, the draw order, Morton ordering and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "loaders/particles/particle_data.hpp"
#include "loaders/particles/sampling.hpp"
#include "random/chacha.hpp"
#include "support/log_capture.hpp"

namespace cfg = tarvosk::loaders::config;
namespace particles = tarvosk::loaders::particles;
using particles::Particle;
using particles::ParticleData;
using particles::Vec3;

namespace {

// Only the source section is filled in, so everything else stays at SimConfig's defaults. The
// energy defaults to 14.7 MeV, the value that the mono-energy checks and the sanity log compare
// against.
cfg::SimConfig source_config(cfg::SimSourceGeometry geometry, std::uint32_t n, double energy_mev = 14.7) {
    cfg::SimConfig c;
    c.source.n_particles = n;
    c.source.particle_energy_mev = energy_mev;
    c.source.geometry = std::move(geometry);
    return c;
}

// A failed generation records a gtest failure carrying the error report but still returns an empty
// ParticleData. The calling test therefore carries on instead of throwing from value().
ParticleData generate_ok(const cfg::SimConfig& c) {
    auto r = ParticleData::generate(c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().report());
    return r.value_or(ParticleData{});
}

// Copies the stored physics vector into the loader's indexable Vec3, so that norm, dot and
// equality checks all work on one type.
Vec3 arr(const tarvosk::physics::Vec3& v) { return {v.x, v.y, v.z}; }

// The sum is taken in float, the same precision as the stored components.
float norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
// Each product is widened to double before summing, so the 1e-8 in-plane check is not limited by
// float accumulation.
double dot(const Vec3& a, const Vec3& b) {
    return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

// Kinetic energy (MeV) back from the stored proper velocity.
double energy_of(const Particle& p) {
    // u is the proper speed in units of c. For example, |u| = 5.3275e7 m/s gives u ≈ 0.1777 and
    // sqrt(1 + u²) − 1 ≈ 0.01567, which times the proton rest energy (about 938.3 MeV) gives 14.7
    // MeV.
    const double u = norm(arr(p.velocity)) / cfg::kSpeedOfLightMPerS;
    return (std::sqrt(1.0 + u * u) - 1.0) * cfg::kProtonRestMeV;
}

// Sorting discards particle order, so two sets are compared as multisets of speeds whatever their
// draw order.
std::vector<float> sorted_speeds(const ParticleData& d) {
    std::vector<float> out;
    for (const auto& p : d.particles) out.push_back(norm(arr(p.velocity)));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Particles, PencilGivesIdenticalRecordsAlongTheNormalisedDirection) {
    // The direction (0, 3, 4) has length 5, so the expected unit direction is (0, 0.6, 0.8) and
    // each velocity component is that times u.
    const auto d =
        generate_ok(source_config(cfg::PencilGeometry{{0.001f, -0.002f, 0.0f}, {0.0f, 3.0f, 4.0f}}, 1000));
    ASSERT_EQ(d.count, 1000u);
    ASSERT_EQ(d.particles.size(), 1000u);
    const float u = particles::energy_to_u(14.7);
    for (const auto& p : d.particles) {
        EXPECT_EQ(arr(p.position), (Vec3{0.001f, -0.002f, 0.0f}));
        EXPECT_EQ(p.step_count, 0u);
        EXPECT_EQ(p.is_active, 1u);
        EXPECT_FLOAT_EQ(p.velocity[0], 0.0f);
        EXPECT_FLOAT_EQ(p.velocity[1], 0.6f * u);
        EXPECT_FLOAT_EQ(p.velocity[2], 0.8f * u);
    }
}

TEST(Particles, MonoEnergyStoresProperVelocity) {
    // gamma v, not v: v itself would be about 5.2453e7 m/s.
    EXPECT_NEAR(particles::energy_to_u(14.7), 5.3275e7, 0.0001e7);
    // The 0.2 rad cone changes only the direction, so every magnitude must still equal the mono
    // proper speed.
    const auto d = generate_ok(source_config(cfg::PointGeometry{{0, 0, 0}, {1, 0, 0}, 0.2f}, 2000));
    for (const auto& p : d.particles) EXPECT_NEAR(norm(arr(p.velocity)), 5.3275e7, 0.0001e7);
}

TEST(Particles, ZeroRadiusDiskWithoutConeIsAPencil) {
    // With zero radius and zero cone, every position sits on the centre and every velocity points
    // straight along +x.
    const auto d = generate_ok(source_config(cfg::DiskGeometry{{-0.08f, 0, 0}, {1, 0, 0}, 0.0f, 0.0f}, 500));
    for (const auto& p : d.particles) {
        EXPECT_EQ(arr(p.position), (Vec3{-0.08f, 0.0f, 0.0f}));
        EXPECT_EQ(p.velocity[1], 0.0f);
        EXPECT_EQ(p.velocity[2], 0.0f);
        EXPECT_GT(p.velocity[0], 0.0f);
    }
}

TEST(Particles, DiskAndParallelPositionsAreUniformOverTheDisk) {
    const float radius = 1e-3f;
    const Vec3 center{0.01f, 0.02f, -0.03f};
    const Vec3 dir{0.0f, 0.6f, 0.8f};
    // The direction (0, 1.2, 1.6) is twice dir, so this case checks that generation normalises it;
    // both geometries are then measured in the frame of dir.
    cfg::ParallelGeometry parallel{center, {0.0f, 1.2f, 1.6f}, double(radius), 0.0f};  // not normalised
    for (const cfg::SimSourceGeometry& g :
         {cfg::SimSourceGeometry{cfg::DiskGeometry{center, dir, radius, 0.0f}},
          cfg::SimSourceGeometry{parallel}}) {
        const int n = 200000;
        const auto d = generate_ok(source_config(g, n));
        // The frame supplies the axis d and the two transverse axes e1 and e2 that split the disk
        // into quadrants.
        const auto frame = particles::make_frame(dir);
        int inner = 0, quadrant[4] = {};
        for (const auto& p : d.particles) {
            const Vec3 r{p.position[0] - center[0], p.position[1] - center[1], p.position[2] - center[2]};
            const double rho = norm(r);
            ASSERT_LE(rho, radius * 1.0001);
            ASSERT_NEAR(dot(r, frame.d), 0.0, 1e-8);  // in the plane across the beam
            // Under uniform area density, the radius/√2 circle (about 7.07e-4 m here) holds half
            // the disk's area, so about half of the points fall inside it.
            inner += rho < radius / std::sqrt(2.0);   // half the area
            const double a = dot(r, frame.e1), b = dot(r, frame.e2);
            // The quadrant index is 0 for a≥0, b≥0; 1 for a<0, b≥0; 2 for a≥0, b<0; and 3 when
            // both are negative.
            quadrant[(a >= 0 ? 0 : 1) + (b >= 0 ? 0 : 2)]++;
            // Parallel without spread and disk without cone: every velocity along d.
            EXPECT_NEAR(dot(arr(p.velocity), frame.d) / norm(arr(p.velocity)), 1.0, 1e-6);
        }
        // With n = 200000, the binomial standard error of 0.5 is about 0.0011, so 0.006 is roughly
        // five standard errors. For 0.25 it is about 0.00097, roughly six.
        EXPECT_NEAR(double(inner) / n, 0.5, 0.006);
        for (int q : quadrant) EXPECT_NEAR(double(q) / n, 0.25, 0.006);
    }
}

TEST(Particles, ConeDirectionsAreUniformOverTheCap) {
    const float theta_max = 0.3f;
    const Vec3 dir{1.0f, 0.0f, 0.0f};
    const int n = 200000;
    const auto d = generate_ok(source_config(cfg::PointGeometry{{0, 0, 0}, dir, theta_max}, n));
    const double cos_max = std::cos(theta_max);
    double sum_cos = 0;
    int upper = 0, positive_y = 0;
    for (const auto& p : d.particles) {
        // The cone axis is +x, so vx/|v| is the cosine of each direction's angle from the axis.
        const double c = p.velocity[0] / norm(arr(p.velocity));
        ASSERT_GE(c, cos_max - 1e-6);
        sum_cos += c;
        // For cos_max = cos(0.3) ≈ 0.9553, the midpoint is about 0.9777.
        upper += c > (1.0 + cos_max) / 2;  // cos(theta) is uniform on [cos_max, 1]
        // Directions are symmetric about the axis, so half should have positive y.
        positive_y += p.velocity[1] > 0;
    }
    EXPECT_NEAR(sum_cos / n, (1.0 + cos_max) / 2, 2e-4);
    EXPECT_NEAR(double(upper) / n, 0.5, 0.006);
    EXPECT_NEAR(double(positive_y) / n, 0.5, 0.006);
}

// Sorting by Vec3's ordering lets two position sets be compared regardless of particle order.
std::vector<Vec3> sorted_positions(const ParticleData& d) {
    std::vector<Vec3> out;
    for (const auto& p : d.particles) out.push_back(arr(p.position));
    std::sort(out.begin(), out.end());
    return out;
}

// The comparison is byte for byte, so even a one-bit difference in any float makes the sets
// differ.
bool same_records(const ParticleData& a, const ParticleData& b) {
    return a.particles.size() == b.particles.size() &&
           std::memcmp(a.particles.data(), b.particles.data(), a.particles.size() * sizeof(Particle)) == 0;
}

TEST(Particles, SeedFixesTheWholeParticleSet) {
    auto c = source_config(cfg::DiskGeometry{{0, 0, 0}, {1, 0, 0}, 1e-3f, 0.1f}, 5000);
    c.source.energy_spread_percent = 5.0;
    c.source.seed = 42;
    // Generating twice from one config with a fixed seed must give identical records.
    const auto a = generate_ok(c), b = generate_ok(c);
    EXPECT_TRUE(same_records(a, b));  // positions and directions too, byte for byte
    c.source.seed = 43;
    const auto other = generate_ok(c);
    EXPECT_NE(sorted_speeds(other), sorted_speeds(a));
    EXPECT_NE(sorted_positions(other), sorted_positions(a));
    // The energies are the seed's ChaCha12 stream drawn in particle order, as before
    // the placement had a seeded stream of its own.
    auto rng = tarvosk::random::ChaChaRng::from_u64(42);
    const auto dist = particles::choose_energy_distribution(c.source);
    ASSERT_TRUE(dist.has_value());
    std::vector<float> expected;
    // One draw per particle, in particle order, reproduces the energies of run a; sorting both
    // sides makes the comparison independent of order.
    for (int i = 0; i < 5000; ++i) expected.push_back(particles::sample_u(rng, *dist, 0.0f));
    std::sort(expected.begin(), expected.end());
    const auto speeds = sorted_speeds(a);  // |u d| with |d| = 1 up to rounding
    ASSERT_EQ(speeds.size(), expected.size());
    // The relative tolerance absorbs rounding in |u·d| when d is only unit length to float
    // precision.
    for (std::size_t i = 0; i < speeds.size(); ++i) ASSERT_NEAR(speeds[i], expected[i], 1e-6 * expected[i]);
    // The spread is 5 % of 14.7 MeV.
    double sum = 0, sum2 = 0;
    for (const auto& p : a.particles) {
        const double e = energy_of(p);
        sum += e;
        sum2 += e * e;
    }
    const double mean = sum / 5000, sd = std::sqrt(sum2 / 5000 - mean * mean);
    EXPECT_NEAR(mean, 14.7, 0.05);
    // The expected spread is 0.05 × 14.7 = 0.735 MeV. Over 5000 samples the mean's standard error
    // is about 0.010 and the spread's about 0.007, so the tolerances allow roughly four to five of
    // each.
    EXPECT_NEAR(sd, 0.735, 0.03);
}

// A proton's place depends on (seed, index) only: not on how many protons there
// are, nor on how many energy draws came before it.
TEST(Particles, PlacementDependsOnSeedAndIndexOnly) {
    for (const cfg::SimSourceGeometry& g :
         {cfg::SimSourceGeometry{cfg::DiskGeometry{{0, 0, 0}, {1, 0, 0}, 2e-3f, 0.2f}},
          cfg::SimSourceGeometry{cfg::ParallelGeometry{std::array<float, 3>{-0.1f, 0, 0}, {1, 0, 0}, 5e-3, 0.05f}}}) {
        // few uses 300 mono protons and many uses 600 thermal ones. If placement shared the energy
        // stream, the extra energy draws would shift every position.
        auto c = source_config(g, 300);
        c.source.seed = 9;
        const auto few = generate_ok(c);
        c.source.n_particles = 600;
        c.source.temperature_mev = 2.0;  // a thermal spectrum: one energy draw per proton
        const auto many = generate_ok(c);
        std::vector<std::pair<Vec3, Vec3>> first, all;
        // Velocities are reduced to unit directions so that the different energies of the two runs
        // do not affect the comparison.
        auto key = [](const Particle& p) {
            const Vec3 v = arr(p.velocity);
            const float n = norm(v);
            return std::pair{arr(p.position), Vec3{v[0] / n, v[1] / n, v[2] / n}};
        };
        for (const auto& p : few.particles) first.push_back(key(p));
        for (const auto& p : many.particles) all.push_back(key(p));
        const auto by_position = [](const auto& x, const auto& y) { return x.first < y.first; };
        std::sort(all.begin(), all.end(), by_position);
        for (const auto& f : first) {
            // The search relies on exact position equality: every one of the 300 positions must
            // reappear unchanged among the 600.
            auto it = std::lower_bound(all.begin(), all.end(), f, by_position);
            ASSERT_TRUE(it != all.end() && it->first == f.first) << "position moved";
            // Directions agree to rounding (u · d is stored, d recovered by division).
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(it->second[i], f.second[i], 1e-6f);
        }
    }
}

TEST(Particles, WithoutASeedOneIsDrawnAndRecorded) {
    auto c = source_config(cfg::DiskGeometry{{0, 0, 0}, {1, 0, 0}, 1e-3f, 0.1f}, 2000);
    // No seed at all: every generation differs.
    EXPECT_NE(sorted_positions(generate_ok(c)), sorted_positions(generate_ok(c)));

    cfg::SimSourceConfig given = c.source;
    given.seed = 77;
    // With a seed given, resolving it copies that value into seed_used.
    ASSERT_TRUE(particles::resolve_seed(given).has_value());
    EXPECT_EQ(given.seed_used, std::optional<std::uint64_t>(77));

    cfg::SimSourceConfig drawn = c.source, drawn_again = c.source;
    ASSERT_TRUE(particles::resolve_seed(drawn).has_value());
    ASSERT_TRUE(particles::resolve_seed(drawn_again).has_value());
    ASSERT_TRUE(drawn.seed_used.has_value());
    // With no seed, each resolution draws a fresh seed_used and leaves seed empty.
    EXPECT_NE(drawn.seed_used, drawn_again.seed_used);
    EXPECT_FALSE(drawn.seed.has_value());

    // The drawn seed repeats the run exactly when given as the seed.
    c.source = drawn;
    // The first run starts from the recorded seed_used with no seed set. The second clears
    // seed_used and passes the same value as seed, and both must give identical bytes.
    const auto first = generate_ok(c);
    c.source.seed_used.reset();
    c.source.seed = *drawn.seed_used;
    EXPECT_TRUE(same_records(first, generate_ok(c)));
}
TEST(Particles, ThermalSpectrumStaysBelowTheCutoff) {
    auto c = source_config(cfg::PencilGeometry{{0, 0, 0}, {1, 0, 0}}, 100000);
    c.source.temperature_mev = 1.0;
    c.source.energy_spread_percent = 5.0;  // ignored: the temperature takes precedence
    c.source.seed = 9;
    const auto d = generate_ok(c);
    // With cutoff_mev unset, every speed stays at or below the proper speed of 100 MeV.
    const float u_cut = particles::energy_to_u(100.0);
    double sum = 0;
    for (const auto& p : d.particles) {
        ASSERT_LE(norm(arr(p.velocity)), u_cut);
        sum += energy_of(p);
    }
    // The standard error of the mean of 100000 exponential samples with T = 1 is about 0.003, so
    // 0.02 is a wide margin.
    EXPECT_NEAR(sum / 100000, 1.0, 0.02);  // mean energy of exp(-E/T) is T
    c.source.cutoff_mev = 0.5;
    // The 1e-3 MeV margin covers float rounding when energy is recovered from the stored velocity.
    for (const auto& p : generate_ok(c).particles) ASSERT_LE(energy_of(p), 0.5 + 1e-3);
}

TEST(Particles, NoPositiveSpreadMeansMono) {
    // Both a zero spread and a negative spread must fall back to a single energy.
    for (double spread : {0.0, -3.0}) {
        auto c = source_config(cfg::PointGeometry{{0, 0, 0}, {0, 0, 1}, 0.1f}, 300);
        c.source.energy_spread_percent = spread;
        const auto speeds = sorted_speeds(generate_ok(c));
        EXPECT_NEAR(speeds.front() / speeds.back(), 1.0, 1e-6);  // only rounding of u times the direction
    }
}

TEST(Particles, Refusals) {
    struct Case {
        const char* name;
        cfg::SimConfig config;
        const char* message;
    };
    // Each case is a 10-proton pencil with the given mean energy and spread.
    auto gaussian = [](double energy, double spread) {
        auto c = source_config(cfg::PencilGeometry{{0, 0, 0}, {1, 0, 0}}, 10, energy);
        c.source.energy_spread_percent = spread;
        return c;
    };
    const Case cases[] = {
        {"zero mean", gaussian(0.0, 5.0),
         "Invalid Gaussian energy distribution: energy_MeV must be positive when energy_spread_percent is "
         "set (got 0)"},
        {"negative mean", gaussian(-2.5, 5.0),
         "Invalid Gaussian energy distribution: energy_MeV must be positive when energy_spread_percent is "
         "set (got "
         "-2.5)"},
        {"infinite sigma", gaussian(14.7, INFINITY),
         "Invalid Gaussian energy distribution: variation parameter is non-finite in (log)normal "
         "distribution"},
        {"parallel without centre", source_config(cfg::ParallelGeometry{}, 10),
         "Beam center not resolved — ensure load_simulation() runs before generate()"},
    };
    // Each case must return an error instead of particles, and the report must match character for
    // character, including the numbers formatted as 0 and -2.5.
    for (const auto& c : cases) {
        auto r = ParticleData::generate(c.config);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().report(), c.message) << c.name;
    }
}

TEST(Particles, NoParticlesNoLog) {
    tarvosk::testing::LogCapture logs;
    // A zero count still succeeds, yields no records and writes no log line.
    const auto d = generate_ok(source_config(cfg::PencilGeometry{}, 0));
    EXPECT_EQ(d.count, 0u);
    EXPECT_TRUE(d.particles.empty());
    EXPECT_TRUE(logs.messages().empty());
}

TEST(Particles, SanityLogNamesFirstMiddleAndLast) {
    tarvosk::testing::LogCapture logs;
    // The five pencil records are identical, so each logged line shows the same position to four
    // decimals and |u| rounded from 5.3275e7 to 5.328e7.
    generate_ok(source_config(cfg::PencilGeometry{{0.001f, -0.002f, 0.0f}, {1, 0, 0}}, 5));
    const std::vector<std::string> expected = {
        "Particle sanity check:",
        "  [0] pos=(0.0010, -0.0020, 0.0000) |u|=5.328e7 m/s",
        "  [1] pos=(0.0010, -0.0020, 0.0000) |u|=5.328e7 m/s",
        "  [2] pos=(0.0010, -0.0020, 0.0000) |u|=5.328e7 m/s",
        "  [2] pos=(0.0010, -0.0020, 0.0000) |u|=5.328e7 m/s",
        "  [4] pos=(0.0010, -0.0020, 0.0000) |u|=5.328e7 m/s",
    };
    EXPECT_EQ(logs.messages(), expected);
}

// Particle i is the same record for any n_particles above i: its index is its
// id in the hit tables, for every source geometry.
TEST(Particles, ProtonIIsTheSameForAnyCount) {
    const std::vector<cfg::SimSourceGeometry> geometries = {
        cfg::DiskGeometry{{0, 0, 0}, {0.3f, 0.4f, 0.866f}, 5e-3f, 0.2f},
        cfg::PencilGeometry{{0.001f, -0.002f, 0.0f}, {1, 0, 0}},
    };
    for (const auto& g : geometries) {
        auto small_config = source_config(g, 1000), large_config = source_config(g, 3000);
        small_config.source.seed = large_config.source.seed = 5;
        const auto small = generate_ok(small_config);
        const auto large = generate_ok(large_config);
        ASSERT_EQ(large.particles.size(), 3000u);
        // The leading 1000 records of the 3000-particle run must match the 1000-particle run byte
        // for byte.
        EXPECT_EQ(std::memcmp(small.particles.data(), large.particles.data(), 1000 * sizeof(Particle)), 0);
    }
}

TEST(PlacementDraws, UniformInUnitIntervalAndDistinctPerIndex) {
    // Each PlacementDraws built from a key and an index gives its own stream of draws.
    const auto key = particles::placement_key(5);
    double sum = 0;
    int low = 0, n = 0;
    for (std::uint64_t i = 0; i < 25000; ++i) {
        particles::PlacementDraws draws(key, i);
        // Four draws for each of 25000 indices give 100000 values. The mean's standard error is
        // about 0.0009 and the fraction below 0.1 has about 0.00095, so the tolerances allow
        // roughly four to five of each.
        for (int k = 0; k < 4; ++k, ++n) {
            const float r = draws.next();
            ASSERT_GE(r, 0.0f);
            ASSERT_LT(r, 1.0f);
            sum += r;
            low += r < 0.1f;
        }
    }
    EXPECT_NEAR(sum / n, 0.5, 0.005);
    EXPECT_NEAR(double(low) / n, 0.1, 0.004);
    // The same key and index repeat the first draw, while another index or another seed's key
    // changes it.
    particles::PlacementDraws a(key, 3), b(key, 3), c(key, 4), d(particles::placement_key(6), 3);
    const float first = a.next();
    EXPECT_EQ(first, b.next());
    EXPECT_NE(first, c.next());
    EXPECT_NE(first, d.next());
}
