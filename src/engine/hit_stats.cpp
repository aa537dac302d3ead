/*
 * Turns a finished engine's proton records into plane crossings, read in chunks through a
 * callback, and reduces them to running sums. crossing_source reads a range of records by id and
 * keeps only protons that have a crossing. CrossingStats adds each one into double sums and float
 * extremes. log_hit_diagnostics streams every crossing through those sums and logs the mean,
 * spread and range per axis in millimetres.
 */
#include "engine/hit_stats.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/log.hpp"

namespace tarvosk::engine {

namespace {

constexpr std::string_view kTarget = "tarvosk::engine";

// For example, sum=3, sum_sq=5 and n=2 give mean 1.5 and variance 2.5 − 2.25 = 0.25, so std 0.5.
// The clamp at 0 keeps rounding from passing a slightly negative value to sqrt.
double population_std(double sum, double sum_sq, std::uint64_t n) {
    if (n == 0) return 0.0;
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    return std::sqrt(std::max(sum_sq / count - mean * mean, 0.0));
}

}  // namespace

physics::CrossingSource crossing_source(const PushEngine& engine, const physics::SimParams& params) {
    physics::CrossingSource source;
    source.n_particles = engine.particle_count();
    const ImageSize image = engine.image_size();
    // The engine is captured by reference, which is why it must outlive the source. Params and the
    // image size are copied. A chunk can return fewer than count crossings, because protons
    // without a crossing are dropped.
    source.read = [&engine, params, image](
                      std::uint64_t first,
                      std::uint64_t count) -> Result<std::vector<physics::PlaneCrossing>> {
        auto particles = engine.read_particles(first, count);
        if (!particles) return fail(std::move(particles.error()));
        std::vector<physics::PlaneCrossing> out;
        for (std::size_t k = 0; k < particles->size(); ++k) {
            // The proton id is the chunk start plus its offset, truncated to 32 bits.
            if (auto c = physics::crossing_of(static_cast<std::uint32_t>(first + k), (*particles)[k], params,
                                              static_cast<std::int32_t>(image.width),
                                              static_cast<std::int32_t>(image.height))) {
                out.push_back(*c);
            }
        }
        return out;
    };
    return source;
}

void CrossingStats::add(const physics::PlaneCrossing& c) {
    // The plane's 2D x and y are the detector's y and z axes.
    const float y = c.position.x, z = c.position.y;
    n += 1;
    sum_y += y;
    // Squared in double, so large float coordinates neither lose precision nor overflow.
    sum_y2 += static_cast<double>(y) * y;
    sum_z += z;
    sum_z2 += static_cast<double>(z) * z;
    // A NaN coordinate still reaches the sums, making the mean NaN, but it is kept out of min and
    // max, whose infinite starting values would otherwise stay meaningless.
    if (!std::isnan(y)) {
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    if (!std::isnan(z)) {
        min_z = std::min(min_z, z);
        max_z = std::max(max_z, z);
    }
}

double CrossingStats::std_y() const { return population_std(sum_y, sum_y2, n); }
double CrossingStats::std_z() const { return population_std(sum_z, sum_z2, n); }

void log_hit_diagnostics(const physics::CrossingSource& crossings) {
    CrossingStats stats;
    auto read = crossings.for_each([&](const physics::PlaneCrossing& c) -> Result<void> {
        stats.add(c);
        return {};
    });
    // When a chunk fails to read, nothing is logged at all, not even the no-hits line.
    if (!read) return;
    if (stats.n == 0) {
        log::info(kTarget, "Hit diagnostics: No hits recorded");
        return;
    }
    log::info(kTarget, "Hit diagnostics ({} hits):", stats.n);
    auto axis_line = [&](std::string_view name, double mean, double sd, float lo, float hi) {
        // Sums are in metres, so each value is scaled by 1000 to print in millimetres.
        log::info(kTarget, "  {}: mean={:+.2f} mm, std={:.2f} mm, range=[{:.2f}, {:.2f}] mm", name,
                  mean * 1000.0, sd * 1000.0, lo * 1000.0f, hi * 1000.0f);
    };
    axis_line("Y", stats.mean_y(), stats.std_y(), stats.min_y, stats.max_y);
    axis_line("Z", stats.mean_z(), stats.std_z(), stats.min_z, stats.max_z);
}

}  // namespace tarvosk::engine
