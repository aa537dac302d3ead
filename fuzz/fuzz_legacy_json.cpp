// The legacy JSON configuration reader and its resolution, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loaders/config/legacy_json.hpp"
#include "loaders/config/sim_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto raw = tarvosk::loaders::config::parse_legacy_json(text);
    if (raw) (void)tarvosk::loaders::config::SimConfig::from_raw(*raw);
    else (void)raw.error().report();
    return 0;
}
