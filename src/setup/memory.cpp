/*
 * Estimates a run's memory in bytes from its grid size, block count, proton count, workers and
 * image size, and refuses a run whose total exceeds the memory the system reports.
 * check_run_memory reads only the field headers for the grid shape and block count, builds the
 * estimate with run_memory, and hands it to check_memory, which lists each nonzero part in its
 * error. All arithmetic saturates, so an absurd grid gives a huge total that fails the check
 * instead of wrapping to a small one.
 */
#include "setup/memory.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "common/format.hpp"
#include "common/system_memory.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/field/field_source.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::setup {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An overflowing result becomes kMax and stays kMax through later add and mul calls, so total()
// stays above any real available figure.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// "12884901888 bytes (12.0 GiB)"
std::string bytes(std::uint64_t n) {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    // At 1 GiB and above the size is shown in GiB, below in MiB; 12884901888 gives 12.0 GiB and
    // 5242880 gives 5.0 MiB.
    if (n >= 1024ull * 1024ull * 1024ull) return fmt::format("{} bytes ({:.1f} GiB)", n, double(n) / kGiB);
    return fmt::format("{} bytes ({:.1f} MiB)", n, double(n) / kMiB);
}

}  // namespace

std::uint64_t MemoryEstimate::total() const {
    return add(add(add(field, protons), images), mul(per_worker, workers));
}

MemoryEstimate field_memory(std::uint64_t grid_points, std::uint32_t blocks) {
    MemoryEstimate m;
    // Only the blocks as read, without the engine's copy; workers 0 keeps check_memory from naming
    // a worker part.
    m.field = mul(mul(grid_points, blocks), kFieldBytesPerSample);
    m.workers = 0;
    return m;
}

MemoryEstimate run_memory(std::uint64_t grid_points, std::uint32_t blocks, std::uint64_t n_particles,
                          std::uint32_t workers, std::uint64_t image_pixels, std::uint64_t stack_records) {
    const std::uint64_t image_bytes = mul(image_pixels, kPixelBytes);
    // Each recording layer costs 8 bytes per image pixel; 2 layers on 1024 × 1024 pixels give
    // 16777216 bytes.
    const std::uint64_t stack_bytes = mul(mul(stack_records, image_pixels), kStackPixelBytes);
    MemoryEstimate m;
    m.field = mul(mul(grid_points, blocks), kFieldBytesPerSample + kEngineFieldBytesPerSample);
    m.protons = mul(n_particles, sizeof(physics::Particle) + kEngineBytesPerProton);
    const std::uint64_t hits =
        n_particles < physics::kHitListCapacity ? n_particles : physics::kHitListCapacity;
    // The stack image is counted twice here, for the summed and exported images; each worker's own
    // copy is in per_worker.
    m.images = add(add(mul(kExportImages, image_bytes), mul(hits, sizeof(physics::DetectorHit))),
                   mul(stack_bytes, 2));
    m.per_worker = add(image_bytes, stack_bytes);
    // 0 workers counts as one, so per_worker is added at least once.
    m.workers = workers == 0 ? 1 : workers;
    return m;
}

std::uint32_t default_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

Result<void> check_memory(const MemoryEstimate& need, std::optional<std::uint64_t> available,
                          std::string_view what) {
    // With no known available figure this never fails.
    if (!available || need.total() <= *available) return {};
    std::string parts = fmt::format("field {}", bytes(need.field));
    if (need.protons != 0) parts += fmt::format(", protons {}", bytes(need.protons));
    if (need.images != 0) parts += fmt::format(", images {}", bytes(need.images));
    if (need.workers != 0 && need.per_worker != 0) {
        parts += fmt::format(", {} workers × {}", need.workers, bytes(need.per_worker));
    }
    return fail(fmt::format("{} needs about {} of memory ({}), more than the {} available", what,
                            bytes(need.total()), parts, bytes(*available)));
}

Result<MemoryEstimate> check_run_memory(const std::filesystem::path& deck,
                                        const loaders::config::SimConfig& config, std::uint64_t stack_records,
                                        std::uint32_t workers) {
    const auto field_path = loaders::config::beside_deck(deck, config.field_path);
    auto shape = loaders::field::field_shape(field_path, config.field_source);
    if (!shape) return std::unexpected(std::move(shape.error()));
    std::uint32_t blocks = shape->blocks;
    if (config.e_field_path) {
        auto e = loaders::field::read_field_header(loaders::config::beside_deck(deck, *config.e_field_path));
        if (!e) return std::unexpected(std::move(e.error()));
        // A separate E file of header version 2 counts as two blocks, any other version as one.
        blocks += e->version == 2 ? 2 : 1;
    }
    const auto& px = config.detector.pixels;
    const MemoryEstimate need = run_memory(shape->points(), blocks, config.source.n_particles, workers,
                                           std::uint64_t{px[0]} * px[1], stack_records);
    const std::string what = fmt::format(
        "A run of {} protons through the {}x{}x{} field of {}, binned on {} x {} pixels",
        config.source.n_particles, shape->nx, shape->ny, shape->nz, debug(field_path), px[0], px[1]);
    if (auto r = check_memory(need, available_memory_bytes(), what); !r)
        return std::unexpected(std::move(r.error()));
    return need;
}

}  // namespace tarvosk::setup
