// `--param` values: lists and start:stop:step ranges.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/format.hpp"
#include "sweep/sweep.hpp"

namespace tarvosk::sweep {

namespace {

// A range longer than this is a typo (0:1e12:1) or a step too small to move x;
// refusing it keeps the sweep from exhausting memory before the first point.
constexpr std::size_t kMaxRangeValues = 1'000'000;

// The number parse of the override values (same grammar), with its own cause.
Result<double> parse_float(std::string_view text) {
    if (text.empty()) return fail("cannot parse float from empty string");
    auto v = overrides::parse_f64("", text);
    if (!v) return fail("invalid float literal");
    return *v;
}

}  // namespace

std::string range_value_text(double x) {
    // 15 significant digits hold every value a person types and drop the last-bit
    // noise of the running sum; the shortest form of the result reads back exactly.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    const double rounded = std::strtod(buf, nullptr);
    return display(rounded == 0.0 ? 0.0 : rounded);  // no "-0"
}

Result<std::vector<std::string>> expand_range(std::string_view range) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto colon = range.find(':', start);
        parts.push_back(range.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3) {
        return fail(fmt::format("Range syntax is start:stop:step (e.g. 5:20:5), got {}", debug(range)));
    }
    double nums[3] = {};
    constexpr const char* names[3] = {"start", "stop", "step"};
    for (int i = 0; i < 3; ++i) {
        const std::string_view part = overrides::trim(parts[static_cast<std::size_t>(i)]);
        auto parsed = parse_float(part);
        if (!parsed) {
            return fail(std::move(parsed.error())
                            .context(fmt::format("Range {} is not a number: {}", names[i], debug(part))));
        }
        nums[i] = *parsed;
    }
    const double lo = nums[0], hi = nums[1], step = nums[2];
    if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(step)) {
        return fail(fmt::format("Range start, stop and step must be finite numbers, got {}", debug(range)));
    }
    if (step == 0.0) return fail("Range step must not be zero");
    if (step > 0.0 && lo > hi) {
        return fail(fmt::format("Range start ({}) > stop ({}) with positive step", display(lo), display(hi)));
    }
    if (step < 0.0 && lo < hi) {
        return fail(fmt::format("Range start ({}) < stop ({}) with negative step", display(lo), display(hi)));
    }
    // The tolerance keeps the last value when the running sum overshoots by
    // rounding (0.1 + 0.1 + 0.1 > 0.3).
    const double tol = std::abs(step) * 1e-9;
    std::vector<std::string> values;
    for (double x = lo; step > 0.0 ? x <= hi + tol : x >= hi - tol; x += step) {
        if (values.size() == kMaxRangeValues) {
            return fail(fmt::format("Range {}:{}:{} produces more than {} values", display(lo), display(hi),
                                    display(step), kMaxRangeValues));
        }
        values.push_back(range_value_text(x));
    }
    if (values.empty()) {
        return fail(
            fmt::format("Range {}:{}:{} produced no values", display(lo), display(hi), display(step)));
    }
    return values;
}

Result<std::vector<std::string>> parse_param_values(std::string_view values) {
    if (values.find(':') != std::string_view::npos) return expand_range(values);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = values.find(',', start);
        out.emplace_back(
            overrides::trim(values.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace tarvosk::sweep
