#include "loaders/config/sim_config.hpp"

#include <cmath>

#include "loaders/config/deck.hpp"
#include "loaders/config/legacy_json.hpp"

namespace tarvosk::loaders::config {

std::string_view geometry_tag(const SimSourceGeometry& geometry) {
    static constexpr std::string_view kTags[] = {"parallel", "pencil", "point", "disk"};
    return kTags[geometry.index()];
}

ProtonKinematics proton_kinematics(double energy_mev) {
    const double gamma = energy_mev / kProtonRestMeV + 1.0;
    return {energy_mev * kJoulesPerMeV, kSpeedOfLightMPerS * std::sqrt(1.0 - 1.0 / (gamma * gamma))};
}

Result<SimConfig> SimConfig::load(const std::filesystem::path& path) { return load_with_overrides(path, {}); }

Result<SimConfig> SimConfig::load_with_overrides(const std::filesystem::path&,
                                                 std::span<const overrides::ConfigOverride>) {
    return fail("configuration resolution is not available yet in this build");
}

Result<SimConfig> SimConfig::from_deck(const DeckConfig&) {
    return fail("configuration resolution is not available yet in this build");
}

Result<SimConfig> SimConfig::from_raw(const RawConfig&) {
    return fail("configuration resolution is not available yet in this build");
}

json::Value SimConfig::to_json() const { return json::Object{}; }

std::string SimConfig::to_json_text() const { return json::to_pretty(to_json()); }

}  // namespace tarvosk::loaders::config
