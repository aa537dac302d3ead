// Device and queue-family choice (made-up property lists), the headless context
// on the machine's driver, API version text and timestamps, and the validation
// layer when the environment asks for it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gpu/context.hpp"
#include "gpu/vk.hpp"

using namespace tarvosk::gpu::context;

TEST(DeviceChoice, DiscreteFirstElseTheFirstDevice) {
    struct Case {
        std::vector<std::int32_t> types;
        std::optional<std::size_t> chosen;
    };
    const std::int32_t integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const std::int32_t discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const std::int32_t cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const std::int32_t virt = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    const Case cases[] = {
        {{integrated, discrete}, 1},
        {{discrete, integrated}, 0},
        {{cpu, discrete, discrete}, 1},  // two discrete: the first enumerated
        {{cpu, integrated}, 0},          // no ranking among the others
        {{virt, cpu, integrated}, 0},
        {{cpu}, 0},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_physical_device(c.types), c.chosen) << c.types.size();
}

TEST(QueueFamilyChoice, HighestIndexWins) {
    const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFlags c = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFlags t = VK_QUEUE_TRANSFER_BIT;

    auto split = choose_queue_families(std::vector<VkQueueFlags>{gc, t, c});
    ASSERT_TRUE(split);
    EXPECT_EQ(split->compute, 2u);
    EXPECT_EQ(split->graphics, 0u);

    auto single = choose_queue_families(std::vector<VkQueueFlags>{gc});
    ASSERT_TRUE(single);
    EXPECT_EQ(single->compute, 0u);
    EXPECT_EQ(single->graphics, 0u);

    auto compute_only = choose_queue_families(std::vector<VkQueueFlags>{t, c, c});
    ASSERT_TRUE(compute_only);
    EXPECT_EQ(compute_only->compute, 2u);
    EXPECT_EQ(compute_only->graphics, 2u);  // no graphics family: the compute family

    auto none = choose_queue_families(std::vector<VkQueueFlags>{t, VK_QUEUE_GRAPHICS_BIT});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No compute queue family found");
}

TEST(ContextText, ApiVersionSoftwareRendererAndDeviceName) {
    EXPECT_EQ(format_api_version(VK_MAKE_API_VERSION(0, 1, 3, 250)), "1.3.250");
    EXPECT_EQ(format_api_version(VK_MAKE_API_VERSION(0, 1, 0, 0)), "1.0.0");
    EXPECT_TRUE(is_software_renderer("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_TRUE(is_software_renderer("Mesa SoftPipe"));
    EXPECT_FALSE(is_software_renderer("NVIDIA GeForce RTX 4090"));
    EXPECT_EQ(decode_utf8_lossy(std::string_view("caf\xc3\xa9\0junk", 10)), "caf\xc3\xa9");
    EXPECT_EQ(decode_utf8_lossy("a\xff"
                                "b\xc3"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(HeadlessContext, ChoosesTheDeviceAndWarnsAboutSoftwareRendering) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto ctx = VulkanContext::new_headless();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ctx) << ctx.error().report();
    const VulkanContext& c = **ctx;
    EXPECT_EQ(out, "Selected Vulkan device: " + c.device_name + "\n");
    if (is_software_renderer(c.device_name)) {
        EXPECT_EQ(err, "WARNING: tarvosk is running on a software Vulkan renderer (" + c.device_name +
                           ").\nThis is ~100× slower than a real GPU and likely unintentional.\n"
                           "On Linux/NVIDIA, ensure DISPLAY is set (e.g. via Xvfb) and\n"
                           "VK_ICD_FILENAMES points to the NVIDIA ICD before running.\n");
    }
    EXPECT_NE(c.device, nullptr);
    EXPECT_NE(c.command_pool, nullptr);
    EXPECT_EQ(c.surface, nullptr);
    EXPECT_NE(c.compute_queue, nullptr);
    if (c.compute_queue_family == c.graphics_queue_family) {
        EXPECT_EQ(c.compute_queue, c.graphics_queue);
    }
    // "major.minor.patch", Vulkan 1.3 or later.
    std::string version = c.vulkan_api_version();
    EXPECT_EQ(version.rfind("1.", 0), 0u) << version;
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2);
    (void)c.timestamps_supported();
}

TEST(WindowedContext, ASurfaceFailureEndsTheSetUp) {
    const char* const extensions[] = {"VK_KHR_surface"};
    ::testing::internal::CaptureStdout();
    auto ctx = VulkanContext::create(
        extensions, [](VkInstance) -> tarvosk::Result<VkSurfaceKHR> { return tarvosk::fail("no window"); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no device was chosen
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().report(), "Failed to create window surface\n\nCaused by:\n    no window");
}

// The one family of a windowed context does graphics, compute and presentation.
TEST(WindowedContext, QueueFamilyAsOneTable) {
    constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    struct Case {
        std::vector<VkQueueFlags> flags;
        std::vector<bool> present;
        std::optional<std::uint32_t> family;
    };
    const Case cases[] = {
        {{G | C | T}, {true}, 0u},
        {{G | C | T}, {false}, std::nullopt},
        {{C | T, G | C}, {true, true}, 1u},  // compute-only family cannot draw
        {{G | C, C, G | C}, {false, true, true}, 2u},
        {{G, C}, {true, true}, std::nullopt},  // no single family does both
        {{}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::unique_ptr<bool[]> present(new bool[c.present.size() + 1]);
        for (std::size_t i = 0; i < c.present.size(); ++i) present[i] = c.present[i];
        EXPECT_EQ(
            choose_windowed_queue_family(c.flags, std::span<const bool>(present.get(), c.present.size())),
            c.family);
    }
}

// The Khronos validation layer, when the environment names it (CI sets
// TARVOSK_EXPECT_VALIDATION_LAYER=1 beside VK_INSTANCE_LAYERS): a context loads
// the layer's library into the process. With TARVOSK_VALIDATION_MARKER=1 the test
// makes one deliberate, harmless mistake (a buffer with no usage flags,
// VUID-VkBufferCreateInfo-usage-requiredbitmask) for the caller to find in the
// layer's log: an empty log then means no messages, not a layer that never ran
// or a log written elsewhere.
TEST(ValidationLayer, LoadsWhenRequested) {
    if (!std::getenv("TARVOSK_EXPECT_VALIDATION_LAYER")) {
        GTEST_SKIP() << "TARVOSK_EXPECT_VALIDATION_LAYER is not set";
    }
    auto ctx = VulkanContext::new_headless();
    ASSERT_TRUE(ctx) << ctx.error().report();
    void* layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(layer, nullptr) << "the validation layer was requested but is not loaded "
                                 "(VK_INSTANCE_LAYERS, vulkan-validationlayers)";
    if (layer) dlclose(layer);
    if (std::getenv("TARVOSK_VALIDATION_MARKER")) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 16;
        info.usage = 0;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = nullptr;
        if (vkCreateBuffer((*ctx)->device, &info, nullptr, &buffer) == VK_SUCCESS) {
            vkDestroyBuffer((*ctx)->device, buffer, nullptr);
        }
    }
}
