/*
 * Converts detector response settings to and from JSON; to_json writes the same four keys that
 * read_record binds.
 */
#include "config/detector_response.hpp"

#include "common/json_read.hpp"

namespace tarvosk::config {

json::Value to_json(const DetectorResponseConfig& response) {
    return json::Object{}
        .add("blur_sigma_um", response.blur_sigma_um)
        .add("background_counts", response.background_counts)
        .add("poisson_noise", response.poisson_noise)
        .add("noise_seed", json::Value::optional(response.noise_seed));
}

// Each binding writes into out's own field, so a key that is absent keeps whatever out held before
// the call, and a missing or null seed leaves noise_seed empty.
Result<void> read_record(json::Binder& binder, const json::Node& node, DetectorResponseConfig& out) {
    return binder.object(node, "an object",
                         {
                             json::defaulted("blur_sigma_um", out.blur_sigma_um),
                             json::defaulted("background_counts", out.background_counts),
                             json::defaulted("poisson_noise", out.poisson_noise),
                             json::optional("noise_seed", out.noise_seed),
                         });
}

}  // namespace tarvosk::config
