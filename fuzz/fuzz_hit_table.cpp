// The hit-table reader and binning on any bytes, onto a small detector.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imaging/hit_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tarvosk::imaging::HitBinning binning{50.0, 30.0, 64, 40};
    auto binned = tarvosk::imaging::bin_hit_table_text(text, binning);
    if (!binned) (void)binned.error().report();
    return 0;
}
