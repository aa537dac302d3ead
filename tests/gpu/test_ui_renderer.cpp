// The UI renderer: scissor rectangles, buffer growth, and the UI texture's full
// and partial updates on the machine's Vulkan driver.
#include <gtest/gtest.h>
#include <volk.h>

#include <vector>

#include "gpu/allocator.hpp"
#include "gpu/context.hpp"
#include "viewer/ui_renderer.hpp"
#include "gpu/vk.hpp"

using namespace tarvosk::gpu;
using namespace tarvosk::viewer;

namespace {

// Each case traces a clip rectangle (min x, min y, max x, max y in points) through scaling and
// rounding. At ppp 2, {10, 20, 110, 70} gives x 20, y 40, width (110 − 10)·2 = 200 and height 100.
TEST(UiScissor, ScaledRoundedAndClampedToTheScreen) {
    const struct {
        ClipRect clip;
        float ppp;
        std::optional<Scissor> want;
    } cases[] = {
        {{10.0f, 20.0f, 110.0f, 70.0f}, 1.0f, Scissor{10, 20, 100, 50}},
        {{10.0f, 20.0f, 110.0f, 70.0f}, 2.0f, Scissor{20, 40, 200, 100}},
        {{0.4f, 0.5f, 10.6f, 10.4f}, 1.0f, Scissor{0, 1, 11, 9}},  // each edge to the nearest pixel
        {{-50.0f, -50.0f, 2000.0f, 2000.0f}, 1.0f, Scissor{0, 0, 1280, 720}},  // clamped
        {{1300.0f, 10.0f, 1400.0f, 20.0f}, 1.0f, std::nullopt},                // right of the window
        {{10.0f, -40.0f, 20.0f, -10.0f}, 1.0f, std::nullopt},                  // above it
        {{10.0f, 10.0f, 10.0f, 20.0f}, 1.0f, std::nullopt},                    // empty
    };
    for (const auto& c : cases) {
        const auto s = scissor_for(c.clip, c.ppp, 1280, 720);
        // ASSERT_EQ ends the test at the first case whose presence differs, naming that case by
        // its clip's min corner.
        ASSERT_EQ(s.has_value(), c.want.has_value()) << c.clip[0] << "," << c.clip[1];
        // Off-screen and empty cases expect no scissor, so there are no fields to compare.
        if (!s) continue;
        EXPECT_EQ(s->x, c.want->x);
        EXPECT_EQ(s->y, c.want->y);
        EXPECT_EQ(s->width, c.want->width);
        EXPECT_EQ(s->height, c.want->height);
    }
}

// The capacity doubles the need but never falls below the given floor: 10 against the vertex floor
// gives 65536. When doubling would overflow 32 bits, it stops at the maximum instead of wrapping.
TEST(UiBuffers, GrowthRule) {
    EXPECT_EQ(grown_capacity(100000, kInitialVertexCapacity), 200000u);
    EXPECT_EQ(grown_capacity(70000, kInitialIndexCapacity), 140000u);
    EXPECT_EQ(grown_capacity(10, kInitialVertexCapacity), 65536u);
    EXPECT_EQ(grown_capacity(0xFFFFFFF0u, 1), 0xFFFFFFFFu);
}

class UiTexture : public ::testing::Test {
protected:
    void SetUp() override {
        // Output printed while the headless context is created is captured and dropped.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto c = context::VulkanContext::new_headless();
        // Capture ends here, before the ASSERT below can return early and leave both streams
        // captured.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(c) << c.error().report();
        ctx_ = *c;
        auto a = allocator::GpuAllocator::create(ctx_);
        ASSERT_TRUE(a) << a.error().report();
        alloc_ = *a;
        // Builds a render pass with one cleared BGRA8 colour attachment, which is handed to
        // UiRenderer::create.
        VkAttachmentDescription colour{};
        colour.format = VK_FORMAT_B8G8R8A8_UNORM;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &ref;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 1;
        info.pAttachments = &colour;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        ASSERT_EQ(vkCreateRenderPass(ctx_->device, &info, nullptr, &pass_), VK_SUCCESS);
    }
    void TearDown() override {
        // The renderer goes first, then the render pass, allocator and context, so the device
        // outlives everything made from it. pass_ stays null when SetUp failed before creating it.
        ui_.reset();
        if (pass_) vkDestroyRenderPass(ctx_->device, pass_, nullptr);
        alloc_.reset();
        ctx_.reset();
    }

    context::SharedContext ctx_;
    allocator::SharedAllocator alloc_;
    VkRenderPass pass_ = nullptr;
    // The fixture holds the renderer so TearDown can destroy it before the render pass.
    std::unique_ptr<UiRenderer> ui_;
};

TEST_F(UiTexture, FullAndPartialUpdatesAndAnEmptyFrame) {
    auto ui = UiRenderer::create(ctx_, alloc_, pass_);
    ASSERT_TRUE(ui) << ui.error().report();
    ui_ = std::move(*ui);
    // Before any update the texture is 1×1, and the vertex and index buffers start at their
    // initial capacities.
    EXPECT_EQ(ui_->texture_size(), (std::array<std::uint32_t, 2>{1, 1}));
    EXPECT_EQ(ui_->vertex_capacity(0), kInitialVertexCapacity);
    EXPECT_EQ(ui_->index_capacity(1), kInitialIndexCapacity);

    // No position means a full update: 64×32 texels of 4 bytes each replace the texture and set
    // its size.
    UiTextureUpdate atlas{std::nullopt, 64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 255)};
    auto ok = ui_->apply_textures_delta(std::span(&atlas, 1));
    ASSERT_TRUE(ok) << ok.error().report();
    EXPECT_EQ(ui_->texture_size(), (std::array<std::uint32_t, 2>{64, 32}));

    const std::array<std::uint32_t, 2> at{60, 30};
    // The region fits exactly against the corner: 60 + 4 = 64 and 30 + 2 = 32.
    UiTextureUpdate region{at, 4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 0)};
    ok = ui_->apply_textures_delta(std::span(&region, 1));
    ASSERT_TRUE(ok) << ok.error().report();
    EXPECT_EQ(ui_->texture_size(), (std::array<std::uint32_t, 2>{64, 32}))
        << "a partial update keeps the texture";

    // One texel further right, 61 + 4 = 65 exceeds the width of 64, so the update is refused.
    region.position = std::array<std::uint32_t, 2>{61, 30};
    ok = ui_->apply_textures_delta(std::span(&region, 1));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "UI texture region 4x2 at (61, 30) lies outside the 64x32 texture");

    // Nothing to draw: nothing is recorded (no command buffer is touched).
    UiDrawList empty;
    // The screen is 1280×720 at one pixel per point. The null command buffer only works because
    // the list holds no draws.
    auto drawn = ui_->render(nullptr, 0, std::span(&empty, 1), {1280.0f, 720.0f}, 1.0f);
    ASSERT_TRUE(drawn) << drawn.error().report();
    EXPECT_EQ(ui_->last_draw_count(), 0u);
}

}  // namespace
