#include "inversion/line_integral.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "physics/field_sampling.hpp"

namespace tarvosk::inversion {

LineIntegrals line_integrals(const loaders::field::FieldData& field, const Rays& rays, const Grid& grid,
                             double scale_b) {
    using physics::Vec3;
    const auto& b = field.bounds;
    const physics::FieldGrid samples{field.b_field, field.nx, field.ny, field.nz};
    const Vec3 lo{b[0], b[2], b[4]}, hi{b[1], b[3], b[5]};
    const double step = 0.25 * std::min({double(b[1] - b[0]) / std::max(1u, field.nx - 1),
                                         double(b[3] - b[2]) / std::max(1u, field.ny - 1),
                                         double(b[5] - b[4]) / std::max(1u, field.nz - 1)});
    LineIntegrals out{Image(grid.size(), 0.0), Image(grid.size(), 0.0)};
    for (std::uint32_t r = 0; r < grid.rows; ++r) {
        for (std::uint32_t c = 0; c < grid.cols; ++c) {
            imaging::Vec3d p;
            for (int k = 0; k < 3; ++k) {
                p[k] = rays.origin_m[k] + 1e-3 * (grid.y(c) * rays.axis_y[k] + grid.z(r) * rays.axis_z[k]);
            }
            imaging::Vec3d t = rays.direction;
            if (!rays.parallel) {
                for (int k = 0; k < 3; ++k) t[k] = p[k] - rays.source_m[k];
            }
            const double len = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
            for (double& x : t) x /= len;
            // The part of the line p + s·t inside the box (slab method).
            double s0 = -std::numeric_limits<double>::infinity(),
                   s1 = std::numeric_limits<double>::infinity();
            bool misses = false;
            for (int k = 0; k < 3; ++k) {
                const double a = lo[k], bb = hi[k];
                if (t[k] == 0.0) {
                    misses = misses || p[k] < a || p[k] > bb;
                    continue;
                }
                const double u = (a - p[k]) / t[k], v = (bb - p[k]) / t[k];
                s0 = std::max(s0, std::min(u, v));
                s1 = std::min(s1, std::max(u, v));
            }
            if (misses || !(s1 > s0)) continue;
            const long n = std::max(1L, long(std::ceil((s1 - s0) / step)));
            const double ds = (s1 - s0) / n;
            double sum[3] = {0.0, 0.0, 0.0};
            for (long i = 0; i < n; ++i) {
                const double s = s0 + (i + 0.5) * ds;
                const Vec3 q{float(p[0] + s * t[0]), float(p[1] + s * t[1]), float(p[2] + s * t[2])};
                const Vec3 f = physics::sample_field(samples, q, lo, hi);
                sum[0] += f.x;
                sum[1] += f.y;
                sum[2] += f.z;
            }
            const double to_tmm = ds * 1000.0 * scale_b;  // T·m → T·mm
            const std::size_t i = grid.at(r, c);
            out.int_b_y[i] =
                to_tmm * (sum[0] * rays.axis_y[0] + sum[1] * rays.axis_y[1] + sum[2] * rays.axis_y[2]);
            out.int_b_z[i] =
                to_tmm * (sum[0] * rays.axis_z[0] + sum[1] * rays.axis_z[1] + sum[2] * rays.axis_z[2]);
        }
    }
    return out;
}

}  // namespace tarvosk::inversion
