#include "config/detector_response.hpp"

namespace tarvosk::config {

json::Value to_json(const DetectorResponseConfig& response) {
    return json::Object{}
        .add("blur_sigma_um", response.blur_sigma_um)
        .add("background_counts", response.background_counts)
        .add("poisson_noise", response.poisson_noise)
        .add("noise_seed", json::Value::optional(response.noise_seed));
}

}  // namespace tarvosk::config
