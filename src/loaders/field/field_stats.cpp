/*
 * Computes statistics of one field block for a report before a run. grid_spacing turns sample
 * indices into metres from the box bounds. magnitude_stats walks the block once, x fastest, in the
 * same order as it is stored. It tracks the smallest and largest |v|, the first sample holding the
 * largest, and the largest value on each box face. faces_with_field then names the faces whose
 * largest value is a noticeable share of the block's maximum.
 */
#include "loaders/field/field_stats.hpp"

#include <algorithm>
#include <cmath>

namespace tarvosk::loaders::field {

std::array<double, 3> grid_spacing(const FieldData& f) {
    const std::array<std::uint32_t, 3> n{f.nx, f.ny, f.nz};
    std::array<double, 3> d{};
    for (int a = 0; a < 3; ++a) {
        // Example: bounds −0.04 to 0.04 m with 82 samples gives 0.08 / 81 ≈ 9.88e-4 m.
        d[a] = n[a] > 1 ? (double(f.bounds[2 * a + 1]) - double(f.bounds[2 * a])) / (n[a] - 1) : 0.0;
    }
    return d;
}

MagnitudeStats magnitude_stats(const FieldData& f, const std::vector<float>& block) {
    MagnitudeStats s;
    // A short block or an empty grid gives the all-zero default stats rather than reading past the
    // end.
    if (block.size() < f.element_count() || f.element_count() == 0) return s;
    // Starts at the largest finite float so the first sample always replaces it.
    s.min = 3.4028235e38f;
    std::size_t idx = 0;
    for (std::uint32_t k = 0; k < f.nz; ++k) {
        for (std::uint32_t j = 0; j < f.ny; ++j) {
            for (std::uint32_t i = 0; i < f.nx; ++i, idx += 3) {
                const float x = block[idx], y = block[idx + 1], z = block[idx + 2];
                const float m = std::sqrt(x * x + y * y + z * z);
                s.min = std::min(s.min, m);
                // The strict > keeps the first sample reaching the maximum; an all-zero block
                // leaves argmax at (0, 0, 0).
                if (m > s.max) {
                    s.max = m;
                    s.argmax = {i, j, k};
                }
                // A sample may lie on several faces: a corner counts for three.
                const std::array<bool, 6> on{i == 0, i + 1 == f.nx, j == 0, j + 1 == f.ny, k == 0, k + 1 == f.nz};
                for (int face = 0; face < 6; ++face) {
                    if (on[face]) s.face_max[face] = std::max(s.face_max[face], m);
                }
            }
        }
    }
    const auto d = grid_spacing(f);
    for (int a = 0; a < 3; ++a) s.argmax_m[a] = double(f.bounds[2 * a]) + s.argmax[a] * d[a];
    return s;
}

std::vector<std::string> faces_with_field(const MagnitudeStats& stats, float fraction) {
    static constexpr const char* kNames[] = {"x_min", "x_max", "y_min", "y_max", "z_min", "z_max"};
    std::vector<std::string> out;
    // An all-zero block names no faces, since any fraction of zero would be exceeded by nothing
    // meaningful.
    if (stats.max <= 0.0f) return out;
    for (int face = 0; face < 6; ++face) {
        if (stats.face_max[face] > fraction * stats.max) out.push_back(kNames[face]);
    }
    return out;
}

}  // namespace tarvosk::loaders::field
