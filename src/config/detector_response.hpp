// Settings of the detector response model that turns raw hit counts into
// processed counts: Gaussian blur, constant background, optional Poisson noise.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "common/json_writer.hpp"

namespace tarvosk::json {
class Binder;
struct Node;
}  // namespace tarvosk::json

namespace tarvosk::config {

struct DetectorResponseConfig {
    double blur_sigma_um = 0.0;               // standard deviation of the blur, micrometres
    double background_counts = 0.0;           // background added to every pixel, counts
    bool poisson_noise = false;               // whether Poisson noise is applied
    std::optional<std::uint64_t> noise_seed;  // seed of the noise generator; absent = not fixed

    bool operator==(const DetectorResponseConfig&) const = default;
};

// {"blur_sigma_um", "background_counts", "poisson_noise", "noise_seed"} in this
// order; an absent seed is written as null.
json::Value to_json(const DetectorResponseConfig& response);

// Reads the JSON object through the binder: each key optional (absent or null
// keeps the default; a null seed is absent).
Result<void> read_record(json::Binder& binder, const json::Node& node, DetectorResponseConfig& out);

}  // namespace tarvosk::config
