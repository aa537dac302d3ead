#include "engine/hit_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/log.hpp"

namespace tarvosk::engine {

namespace {

constexpr std::string_view kTarget = "tarvosk::engine";

}  // namespace

void log_hit_diagnostics(std::span<const physics::DetectorHit> hits) {
    if (hits.empty()) {
        log::info(kTarget, "Hit diagnostics: No hits recorded");
        return;
    }
    const double n = static_cast<double>(hits.size());
    log::info(kTarget, "Hit diagnostics ({} hits):", hits.size());
    auto axis_line = [&](std::string_view name, auto coordinate) {
        double sum = 0.0, sum_sq = 0.0;
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        for (const physics::DetectorHit& hit : hits) {
            const float v = coordinate(hit);
            sum += v;
            sum_sq += static_cast<double>(v) * v;
            if (!std::isnan(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        const double mean = sum / n;
        const double sd = std::sqrt(std::max(sum_sq / n - mean * mean, 0.0));
        log::info(kTarget, "  {}: mean={:+.2f} mm, std={:.2f} mm, range=[{:.2f}, {:.2f}] mm", name,
                  mean * 1000.0, sd * 1000.0, lo * 1000.0f, hi * 1000.0f);
    };
    axis_line("Y", [](const physics::DetectorHit& h) { return h.position.x; });
    axis_line("Z", [](const physics::DetectorHit& h) { return h.position.y; });
}

}  // namespace tarvosk::engine
