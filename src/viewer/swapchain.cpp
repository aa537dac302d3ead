/*
 * Builds and rebuilds the window's Vulkan swapchain. Three pure choosers pick the format, extent
 * and image count from plain surface answers, so they work without a device. build queries the
 * surface, fills the create info, passes the current swapchain as oldSwapchain, then fetches the
 * images and makes one view per image. create builds once and cleans up on failure. recreate waits
 * for the device, drops the views and builds again from the live handle.
 */
#include "viewer/swapchain.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/format.hpp"
#include "common/log.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::viewer {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::swapchain";
// Sentinel in currentExtent.width meaning the extent is chosen by the swapchain.
constexpr std::uint32_t kWindowDecides = 0xFFFFFFFFu;

// Names only the formats worth reading in the creation log; any other value prints as "Format(n)".
std::string format_name(std::int32_t format) {
    switch (format) {
        case VK_FORMAT_B8G8R8A8_SRGB:
            return "B8G8R8A8_SRGB";
        case VK_FORMAT_B8G8R8A8_UNORM:
            return "B8G8R8A8_UNORM";
        case VK_FORMAT_R8G8B8A8_SRGB:
            return "R8G8B8A8_SRGB";
        case VK_FORMAT_R8G8B8A8_UNORM:
            return "R8G8B8A8_UNORM";
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
            return "A2B10G10R10_UNORM_PACK32";
        case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
            return "A2R10G10B10_UNORM_PACK32";
        default:
            return fmt::format("Format({})", format);
    }
}

}  // namespace

std::optional<SurfaceFormat> choose_surface_format(std::span<const SurfaceFormat> formats) {
    if (formats.empty()) return std::nullopt;
    // Separate passes make the preferred pair win wherever it sits. For [B8G8R8A8_UNORM,
    // B8G8R8A8_SRGB/nonlinear], the second entry is returned.
    for (const SurfaceFormat& f : formats) {
        if (f.format == VK_FORMAT_B8G8R8A8_SRGB && f.color_space == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            return f;
    }
    for (const SurfaceFormat& f : formats) {
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM) return f;
    }
    return formats.front();
}

Extent choose_extent(const SurfaceLimits& limits, std::uint32_t width, std::uint32_t height) {
    // A fixed current extent is returned as is, ignoring the requested width and height.
    if (limits.current.width != kWindowDecides) return limits.current;
    // The max keeps clamp's upper bound at least its lower bound, as std::clamp requires. A
    // request of 5000 with limits 1..4096 yields 4096.
    return {std::clamp(width, limits.min_extent.width,
                       std::max(limits.min_extent.width, limits.max_extent.width)),
            std::clamp(height, limits.min_extent.height,
                       std::max(limits.min_extent.height, limits.max_extent.height))};
}

std::uint32_t choose_image_count(const SurfaceLimits& limits) {
    // With min 2 and max 3 the count is 3. With min 3 and max 3 it is 3. With max 0 it is min+1.
    std::uint32_t count = limits.min_image_count + 1;
    if (limits.max_image_count != 0) count = std::min(count, limits.max_image_count);
    return count;
}

Result<Swapchain> Swapchain::create(gpu::context::SharedContext context, std::uint32_t width,
                                    std::uint32_t height) {
    Swapchain s;
    s.context_ = std::move(context);
    // Releases whatever build created before failing, since the partial Swapchain is discarded.
    if (auto ok = s.build(width, height); !ok) {
        s.cleanup();
        return fail(ok.error().context("Failed to create swapchain"));
    }
    log::info(kTarget, "Created swapchain: {}x{}, {} images, {}", s.extent_.width, s.extent_.height,
              s.image_count(), format_name(s.format_.format));
    return s;
}

Result<void> Swapchain::build(std::uint32_t width, std::uint32_t height) {
    const gpu::context::VulkanContext& ctx = *context_;
    if (!ctx.surface) return fail("The context has no window surface");
    VkSurfaceCapabilitiesKHR caps;
    if (auto ok =
            gpu::vk_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(ctx.physical_device, ctx.surface, &caps));
        !ok) {
        return ok;
    }
    // Standard two-call enumeration: count first, then data.
    std::uint32_t n = 0;
    if (auto ok = gpu::vk_check(
            vkGetPhysicalDeviceSurfaceFormatsKHR(ctx.physical_device, ctx.surface, &n, nullptr));
        !ok) {
        return ok;
    }
    std::vector<VkSurfaceFormatKHR> vk_formats(n);
    // VK_INCOMPLETE is accepted and the vector is trimmed to the count actually written.
    if (VkResult r =
            vkGetPhysicalDeviceSurfaceFormatsKHR(ctx.physical_device, ctx.surface, &n, vk_formats.data());
        r != VK_SUCCESS && r != VK_INCOMPLETE) {
        return fail(gpu::vk_error(r));
    }
    vk_formats.resize(n);
    std::vector<SurfaceFormat> formats;
    for (const auto& f : vk_formats) formats.push_back({f.format, f.colorSpace});
    auto format = choose_surface_format(formats);
    if (!format) return fail("The surface offers no image format");

    SurfaceLimits limits{{caps.currentExtent.width, caps.currentExtent.height},
                         {caps.minImageExtent.width, caps.minImageExtent.height},
                         {caps.maxImageExtent.width, caps.maxImageExtent.height},
                         caps.minImageCount,
                         caps.maxImageCount};
    const Extent extent = choose_extent(limits, width, height);
    // Copies out of the images serve frame captures, where the surface allows them.
    transfer_source_ = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;

    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = ctx.surface;
    info.minImageCount = choose_image_count(limits);
    info.imageFormat = static_cast<VkFormat>(format->format);
    info.imageColorSpace = static_cast<VkColorSpaceKHR>(format->color_space);
    info.imageExtent = {extent.width, extent.height};
    info.imageArrayLayers = 1;
    // Colour attachment and transfer-destination usage are always requested; transfer source only
    // when the surface supports it.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                      (transfer_source_ ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    // With exclusive sharing, Vulkan ignores the queue family list.
    info.pQueueFamilyIndices = &ctx.graphics_queue_family;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the one present mode the Vulkan spec guarantees, so no mode query is needed.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    // Null on the first build. On recreate, this is the live swapchain, which the driver may reuse
    // resources from.
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR created = nullptr;
    if (auto ok = gpu::vk_check(vkCreateSwapchainKHR(ctx.device, &info, nullptr, &created)); !ok) return ok;
    // format_ and extent_ are updated only after creation succeeds, so a failure leaves them
    // describing the previous swapchain.
    swapchain_ = gpu::Owned<VkSwapchainKHR>(ctx.device, created);  // the old one goes now
    format_ = *format;
    extent_ = extent;

    std::uint32_t count = 0;
    if (auto ok = gpu::vk_check(vkGetSwapchainImagesKHR(ctx.device, swapchain_, &count, nullptr)); !ok)
        return ok;
    // The images belong to the swapchain and are never destroyed here; only the handles are
    // stored.
    images_.assign(count, nullptr);
    if (auto ok = gpu::vk_check(vkGetSwapchainImagesKHR(ctx.device, swapchain_, &count, images_.data()));
        !ok) {
        return ok;
    }
    // If a view fails midway, earlier views stay in views_ and are released by cleanup or the next
    // destroy_views.
    for (VkImage image : images_) {
        VkImageViewCreateInfo v{};
        v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        v.image = image;
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = info.imageFormat;
        v.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        // Colour aspect, mip level 0 (one level), array layer 0 (one layer).
        v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        gpu::Owned<VkImageView> view;
        if (auto ok = gpu::create_object(
                view, ctx.device,
                [&](auto* slot) { return vkCreateImageView(ctx.device, &v, nullptr, slot); });
            !ok)
            return ok;
        views_.push_back(std::move(view));
    }
    return {};
}

Result<void> Swapchain::recreate(std::uint32_t width, std::uint32_t height) {
    // Waits so that no submitted frame still uses the views or images being replaced.
    if (auto ok = gpu::vk_check(vkDeviceWaitIdle(context_->device)); !ok) {
        return fail(ok.error().context("Failed to recreate swapchain"));
    }
    destroy_views();
    if (auto ok = build(width, height); !ok) return fail(ok.error().context("Failed to recreate swapchain"));
    // The extent can differ when currentExtent is fixed or the request falls outside the surface
    // limits.
    if (extent_.width != width || extent_.height != height) {
        log::warn(kTarget,
                  "Swapchain extent {}x{} != requested {}x{} — the window system has not applied the new "
                  "size yet, will retry",
                  extent_.width, extent_.height, width, height);
    }
    log::info(kTarget, "Recreated swapchain: {}x{} (requested {}x{})", extent_.width, extent_.height, width,
              height);
    return {};
}

// Raw handles, valid only until the next recreate or cleanup.
std::vector<VkImageView> Swapchain::image_views() const {
    std::vector<VkImageView> out;
    for (const auto& v : views_) out.push_back(v);
    return out;
}

void Swapchain::destroy_views() {
    for (auto& v : views_) {
        v.reset();
    }
    views_.clear();
}

void Swapchain::cleanup() {
    // A default-constructed or moved-from Swapchain has no context, so cleanup does nothing.
    if (!context_) return;
    destroy_views();
    // Views go before the swapchain whose images they view.
    swapchain_.reset();
    images_.clear();
}

}  // namespace tarvosk::viewer
