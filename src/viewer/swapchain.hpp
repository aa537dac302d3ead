// The window's swapchain: its images with one view each, the surface format and
// the extent, recreated (not replaced) when the window changes size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "gpu/context.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::viewer {

// The surface's answers that the swapchain's shape depends on.
struct SurfaceFormat {
    std::int32_t format = 0;       // VkFormat
    std::int32_t color_space = 0;  // VkColorSpaceKHR
};
struct Extent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};
struct SurfaceLimits {
    Extent current;  // width 0xFFFFFFFF: the window lets the swapchain decide
    Extent min_extent;
    Extent max_extent;
    std::uint32_t min_image_count = 0;
    std::uint32_t max_image_count = 0;  // 0: no limit
};

// The first B8G8R8A8_SRGB with sRGB non-linear colour space, else the first
// B8G8R8A8_UNORM, else the first listed; none for an empty list.
std::optional<SurfaceFormat> choose_surface_format(std::span<const SurfaceFormat> formats);
// The current extent, or the requested size clamped to the surface's limits when
// the current width is 0xFFFFFFFF.
Extent choose_extent(const SurfaceLimits& limits, std::uint32_t width, std::uint32_t height);
// One more than the minimum, limited to the maximum when there is one.
std::uint32_t choose_image_count(const SurfaceLimits& limits);

class Swapchain {
public:
    static Result<Swapchain> create(gpu::context::SharedContext context, std::uint32_t width,
                                    std::uint32_t height);
    Swapchain() = default;
    Swapchain(Swapchain&&) = default;
    Swapchain& operator=(Swapchain&&) = default;

    // Waits for the device, destroys the views, builds a new swapchain from the
    // old one and its views; logs the new extent (and a warning when the window
    // system gave another size than requested).
    Result<void> recreate(std::uint32_t width, std::uint32_t height);
    void cleanup();

    VkSwapchainKHR handle() const { return swapchain_; }
    const std::vector<VkImage>& images() const { return images_; }
    std::vector<VkImageView> image_views() const;
    SurfaceFormat format() const { return format_; }
    Extent extent() const { return extent_; }
    std::uint32_t image_count() const { return static_cast<std::uint32_t>(images_.size()); }
    // Whether the images can be copied from (for frame captures).
    bool transfer_source() const { return transfer_source_; }

private:
    // A swapchain for the surface (passing the previous one when recreating), its
    // images and views.
    Result<void> build(std::uint32_t width, std::uint32_t height);
    void destroy_views();

    gpu::context::SharedContext context_;
    gpu::Owned<VkSwapchainKHR> swapchain_;
    std::vector<VkImage> images_;  // owned by the swapchain
    std::vector<gpu::Owned<VkImageView>> views_;
    SurfaceFormat format_;
    Extent extent_;
    bool transfer_source_ = false;
};

}  // namespace tarvosk::viewer
