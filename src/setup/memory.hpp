// The memory a run needs, estimated before anything large is read: the field
// blocks (as read, and the push engine's copy), the protons (their records and
// the engine's state), the images and each worker's own count image. A run,
// validate and explain refuse a run that does not fit in the memory the system
// can still give, naming both figures, instead of reading until the process is
// killed; loaders of large inputs check the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "loaders/config/sim_config.hpp"

namespace tarvosk::setup {

// Bytes per grid sample of one vector block: three f32 as read, and the engine's
// copy (a four-component f32 texel and its staging copy on the Vulkan engine,
// the larger of the two engines).
inline constexpr std::uint64_t kFieldBytesPerSample = 3 * 4;
inline constexpr std::uint64_t kEngineFieldBytesPerSample = 2 * 4 * 4;
// Bytes per proton in the push engine beside its 32-byte record (the Vulkan
// engine's storage buffer and staging copy; the CPU engine needs less).
inline constexpr std::uint64_t kEngineBytesPerProton = 64;
// Bytes per pixel of one image of the count grid (counts, floats, or RGB and its row pointers).
inline constexpr std::uint64_t kPixelBytes = 4;
// Images of the export: raw and processed counts, the undeflected counts, the
// radiograph and its figure.
inline constexpr std::uint64_t kExportImages = 5;
// Bytes per pixel of one stack layer's image: 64-bit fixed-point sums, or doubles in Gy.
inline constexpr std::uint64_t kStackPixelBytes = 8;

// The estimate, part by part, in bytes.
struct MemoryEstimate {
    std::uint64_t field = 0;       // field blocks as read and the engine's copy
    std::uint64_t protons = 0;     // proton records and the engine's state
    std::uint64_t images = 0;      // export images and the hit list
    std::uint64_t per_worker = 0;  // one worker's count image
    std::uint32_t workers = 1;

    // The sum (saturating at the largest 64-bit value).
    std::uint64_t total() const;
};

// A field of `grid_points` samples with `blocks` vector blocks held at once (B,
// and E when one is given), alone: what a loader of the field needs.
MemoryEstimate field_memory(std::uint64_t grid_points, std::uint32_t blocks);

// A whole run: the field as above, `n_particles` protons, the images of a count
// grid of `image_pixels` pixels, and `workers` workers (each with its own count image).
// A detector stack adds, per recording layer, a 64-bit fixed-point image per
// worker and the summed and exported images (8 + 8 bytes per pixel).
MemoryEstimate run_memory(std::uint64_t grid_points, std::uint32_t blocks, std::uint64_t n_particles,
                          std::uint32_t workers, std::uint64_t image_pixels = 1024ull * 1024ull,
                          std::uint64_t stack_records = 0);

// The workers a run may start: one per core.
std::uint32_t default_workers();

// Fails when the estimate does not fit in `available` (never when it is none):
// "{what} needs about {total} bytes of memory (field {}, protons {}, images {},
// {workers} workers × {per_worker}), more than the {available} bytes available".
// `available` is usually available_memory_bytes() (common/system_memory.hpp).
Result<void> check_memory(const MemoryEstimate& need, std::optional<std::uint64_t> available,
                          std::string_view what);

// The estimate of a configuration's run, from its field files (found beside the
// deck; only a BFLD header or an openPMD series' records are read, see
// field_shape), checked against the available memory.
Result<MemoryEstimate> check_run_memory(const std::filesystem::path& deck,
                                        const loaders::config::SimConfig& config,
                                        std::uint64_t stack_records = 0,
                                        std::uint32_t workers = default_workers());

}  // namespace tarvosk::setup
