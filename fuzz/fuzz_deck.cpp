// The deck reader and the resolution of a deck into a configuration, on any
// bytes: every outcome is a value or an Error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loaders/config/deck.hpp"
#include "loaders/config/sim_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto deck = tarvosk::loaders::config::parse_deck_text(text);
    if (deck) (void)tarvosk::loaders::config::SimConfig::from_deck(*deck);
    else (void)deck.error().report();
    return 0;
}
