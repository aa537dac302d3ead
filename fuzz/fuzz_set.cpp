// `--set key=value` on any bytes: each line of the input is one argument,
// parsed and applied to a small valid deck, which is then resolved.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "loaders/config/deck.hpp"
#include "loaders/config/sim_config.hpp"
#include "overrides/overrides.hpp"

namespace cfg = tarvosk::loaders::config;

namespace {

constexpr std::string_view kDeck = R"(name = "fuzz"
[field]
path = "field.bfld"
[source]
type = "parallel"
n_particles = 1000
energy_MeV = 14.7
[detector]
center_mm = [0.0, 0.0, 100.0]
width_mm = 50.0
height_mm = 50.0
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<tarvosk::overrides::ConfigOverride> list;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view arg = text.substr(0, nl);
        auto parsed = tarvosk::overrides::parse_override(arg);
        if (parsed) list.push_back(std::move(*parsed));
        else (void)parsed.error().report();
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    auto deck = cfg::parse_deck_text(kDeck);
    if (!deck) __builtin_trap();  // the fixed deck must read
    if (cfg::apply_overrides(*deck, list)) (void)cfg::SimConfig::from_deck(*deck);
    return 0;
}
