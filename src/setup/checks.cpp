/*
 * Builds the setup warnings shown before a run from the config and the loaded field. face_field
 * scans a three-component field block for the largest magnitude on the grid's outer nodes and over
 * the whole grid. share_beside_box traces a fixed fan of source rays against the field box.
 * setup_warnings calls face_field for B and E, then compares a thermal spectrum's mean energy with
 * energy_MeV, then calls share_beside_box, adding one message for each check that fails.
 */
#include "setup/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "common/format.hpp"
#include "common/units.hpp"

namespace tarvosk::setup {

using loaders::config::SimSourceConfig;
using Vec3 = std::array<double, 3>;

// Each node holds three floats with x fastest, at 3·(i + nx·(j + ny·k)); a block shorter than
// 3·nx·ny·nz, such as an absent E field, returns the FaceField unscanned.
FaceField face_field(const std::vector<float>& block, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    FaceField out;
    const std::size_t n = std::size_t(nx) * ny * nz;
    if (block.size() < 3 * n) return out;
    for (std::uint32_t k = 0; k < nz; ++k) {
        for (std::uint32_t j = 0; j < ny; ++j) {
            for (std::uint32_t i = 0; i < nx; ++i) {
                const std::size_t s = 3 * (i + std::size_t(nx) * (j + std::size_t(ny) * k));
                const float m = std::sqrt(block[s] * block[s] + block[s + 1] * block[s + 1] +
                                          block[s + 2] * block[s + 2]);
                // NaN compares unequal to itself, so a NaN node is left out of both maxima.
                if (!(m == m)) continue;  // NaN
                out.box_max = std::max(out.box_max, m);
                // A node counts as a face node when it lies on any of the six outer layers; with
                // nx, ny or nz equal to 1, every node does.
                const bool face = i == 0 || j == 0 || k == 0 || i + 1 == nx || j + 1 == ny || k + 1 == nz;
                if (face) out.face_max = std::max(out.face_max, m);
            }
        }
    }
    return out;
}

namespace {

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Has no zero-length guard; share_beside_box checks the direction's length before calling it.
Vec3 unit(const Vec3& v) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / len, v[1] / len, v[2] / len};
}

// Whether the ray o + t d (t >= 0) meets the box (slab test).
bool ray_meets_box(const Vec3& o, const Vec3& d, const std::array<float, 6>& b) {
    // t_lo starts at 0, so only the forward half of the ray counts. On an axis the ray is parallel
    // to, the origin must already lie inside that slab. Example: o = (0,0,−1), d = (0,0,1), box
    // [−1,1]³ gives z entry 0 and exit 2, so the ray meets the box.
    double t_lo = 0.0, t_hi = INFINITY;
    for (int a = 0; a < 3; ++a) {
        const double lo = b[2 * a], hi = b[2 * a + 1];
        if (std::fabs(d[a]) < 1e-12) {
            if (o[a] < lo || o[a] > hi) return false;
            continue;
        }
        double t1 = (lo - o[a]) / d[a], t2 = (hi - o[a]) / d[a];
        if (t1 > t2) std::swap(t1, t2);
        t_lo = std::max(t_lo, t1);
        t_hi = std::min(t_hi, t2);
        if (t_lo > t_hi) return false;
    }
    return true;
}

// Points spread evenly over a unit disk (equal-area rings), as (radius, angle).
std::vector<std::pair<double, double>> disk_points(int rings, int spokes) {
    std::vector<std::pair<double, double>> out;
    for (int r = 0; r < rings; ++r) {
        // Ring r sits at √((r + 0.5)/rings), the middle of an equal-area annulus; for 16 rings,
        // ring 0 is at 0.177. Odd rings turn by half a spoke.
        const double rho = std::sqrt((r + 0.5) / rings);
        for (int s = 0; s < spokes; ++s) out.emplace_back(rho, 2.0 * M_PI * (s + 0.5 * (r % 2)) / spokes);
    }
    return out;
}

}  // namespace

// Returns the share of sampled rays that miss the box. With a radius and a cone there are 512
// positions × 128 directions; a zero radius or cone collapses its side to the single centre
// sample.
double share_beside_box(const SimSourceConfig& source, const std::array<float, 6>& bounds) {
    using namespace loaders::config;
    Vec3 origin{}, direction{};
    double radius = 0.0, cone = 0.0;
    std::visit(
        [&](const auto& g) {
            using G = std::decay_t<decltype(g)>;
            direction = {g.direction[0], g.direction[1], g.direction[2]};
            if constexpr (std::is_same_v<G, ParallelGeometry>) {
                // A parallel beam with no centre stays at the origin.
                if (g.center_m) origin = {(*g.center_m)[0], (*g.center_m)[1], (*g.center_m)[2]};
                radius = g.radius_m;
                cone = g.angular_spread_rad;
            } else if constexpr (std::is_same_v<G, DiskGeometry>) {
                origin = {g.center_m[0], g.center_m[1], g.center_m[2]};
                radius = g.radius_m;
                cone = g.half_angle_rad;
            } else if constexpr (std::is_same_v<G, PointGeometry>) {
                origin = {g.position_m[0], g.position_m[1], g.position_m[2]};
                cone = g.half_angle_rad;
            } else {
                // Any other geometry gives only a position, so it traces one ray along its
                // direction.
                origin = {g.position_m[0], g.position_m[1], g.position_m[2]};
            }
        },
        source.geometry);
    const double len = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                                 direction[2] * direction[2]);
    if (!(len > 0.0) || !std::isfinite(len)) return 0.0;
    const Vec3 d = unit(direction);
    // The helper axis is chosen away from d, so the cross product is never near zero; d, e1 and e2
    // then form an orthonormal frame.
    const Vec3 a = std::fabs(d[2]) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
    const Vec3 e1 = unit(cross(d, a));
    const Vec3 e2 = cross(d, e1);

    // Positions over the disk, directions uniform over the cap (equal-area rings in
    // 1 - cos theta, which maps the unit disk's area onto the cap's).
    const auto positions = radius > 0.0 ? disk_points(16, 32) : std::vector<std::pair<double, double>>{{0.0, 0.0}};
    const auto directions = cone > 0.0 ? disk_points(8, 16) : std::vector<std::pair<double, double>>{{0.0, 0.0}};
    std::size_t beside = 0;
    for (const auto& [pr, pa] : positions) {
        Vec3 o;
        for (int i = 0; i < 3; ++i)
            o[i] = origin[i] + radius * pr * (std::cos(pa) * e1[i] + std::sin(pa) * e2[i]);
        for (const auto& [dr, da] : directions) {
            // dr² is uniform in area, and mapping it linearly onto 1 − cos θ makes the directions
            // uniform over the cap. dr = 0 points along d; dr near 1 points near the cone edge.
            const double cos_t = 1.0 - dr * dr * (1.0 - std::cos(cone));
            const double sin_t = std::sqrt(std::max(0.0, 1.0 - cos_t * cos_t));
            Vec3 v;
            for (int i = 0; i < 3; ++i)
                v[i] = sin_t * (std::cos(da) * e1[i] + std::sin(da) * e2[i]) + cos_t * d[i];
            // Each ray that misses the box adds one.
            beside += !ray_meets_box(o, v, bounds);
        }
    }
    return static_cast<double>(beside) / static_cast<double>(positions.size() * directions.size());
}

std::vector<std::string> setup_warnings(const loaders::config::SimConfig& config,
                                        const loaders::field::FieldData& field) {
    std::vector<std::string> out;
    auto faces = [&](const std::vector<float>& block, std::string_view name, auto format) {
        const FaceField f = face_field(block, field.nx, field.ny, field.nz);
        // A zero field (box_max 0) never warns.
        if (f.box_max > 0.0f && f.face_max > kFaceFieldFraction * f.box_max) {
            out.push_back(fmt::format(
                "The {} field does not fall to zero at the field box faces: |{}| reaches {} there ({} at "
                "most inside); it ends abruptly at the box, which makes edge artefacts in the image",
                name, name == "magnetic" ? "B" : "E", format(f.face_max), format(f.box_max)));
        }
    };
    faces(field.b_field, "magnetic", [](double v) { return units::fmt_b_field(v); });
    faces(field.e_field, "electric", [](double v) { return units::fmt_e_field(v); });

    // A thermal spectrum replaces the nominal energy; when the two differ much the
    // image is not that of energy_MeV protons (slower protons deflect more).
    const auto& src = config.source;
    if (src.temperature_mev && src.n_particles > 0) {
        const double t = *src.temperature_mev;
        const double cutoff = src.cutoff_mev.value_or(100.0 * t);
        const double c = cutoff / t;
        // Mean of the exponential spectrum truncated at the cut-off.
        const double mean = c > 700.0 ? t : t * (1.0 - (1.0 + c) * std::exp(-c)) / (1.0 - std::exp(-c));
        // The warning fires when the spectrum mean differs from energy_MeV by more than 10 %.
        if (std::isfinite(mean) && std::fabs(mean - src.particle_energy_mev) > 0.1 * src.particle_energy_mev) {
            out.push_back(fmt::format(
                "temperature_MeV = {} gives a thermal spectrum (mean {} MeV, cut off at {} MeV): the protons do "
                "not have energy_MeV = {}, which sets only the time step and the summary; slower protons are "
                "deflected more and take more steps",
                display(t), fixed(mean, 2), display(cutoff), display(src.particle_energy_mev)));
        }
    }

    const double beside = share_beside_box(config.source, field.bounds);
    if (beside > kBesideBoxFraction) {
        const auto& b = field.bounds;
        out.push_back(fmt::format(
            "The beam is wider than the field box: about {}% of the protons pass beside the box ({} × {} × {}) "
            "and see no field, so the image is cut at the box edges",
            fixed(100.0 * beside, 0), units::fmt_length(double(b[1]) - b[0]), units::fmt_length(double(b[3]) - b[2]),
            units::fmt_length(double(b[5]) - b[4])));
    }
    return out;
}

}  // namespace tarvosk::setup
