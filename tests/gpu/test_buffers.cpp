// Buffers and the allocator on the machine's Vulkan driver: mapped writes and
// reads with their checks, device-local buffers, double clean-up, sub-allocation
// from shared blocks and the return of memory to them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <type_traits>

#include "gpu/allocator.hpp"
#include "gpu/buffers.hpp"
#include "gpu/context.hpp"
#include "gpu/vk.hpp"
#include "support/log_capture.hpp"

using namespace tarvosk::gpu;

namespace {

class Buffers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto c = context::VulkanContext::new_headless();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(c) << c.error().report();
        ctx_ = *c;
    }
    static void TearDownTestSuite() { ctx_.reset(); }
    void SetUp() override {
        auto a = allocator::GpuAllocator::create(ctx_);
        ASSERT_TRUE(a) << a.error().report();
        alloc_ = *a;
    }
    VkDevice device() const { return ctx_->device; }

    static inline context::SharedContext ctx_;
    allocator::SharedAllocator alloc_;
};

}  // namespace

TEST_F(Buffers, MappedWritesAndReadsCheckTheirSize) {
    auto b = buffers::GpuBuffer::create(device(), *alloc_, 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                        allocator::MemoryLocation::CpuToGpu, "test");
    ASSERT_TRUE(b) << b.error().report();
    const std::array<std::uint32_t, 4> four{1, 2, 3, 4};
    ASSERT_TRUE(b->write(std::span<const std::uint32_t>(four)));  // exactly the size
    const std::array<std::uint32_t, 5> five{9, 9, 9, 9, 9};
    auto too_big = b->write(std::span<const std::uint32_t>(five));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "Data size 20 exceeds buffer size 16");
    std::array<std::uint32_t, 4> back{};
    ASSERT_TRUE(b->read(std::span<std::uint32_t>(back)));
    EXPECT_EQ(back, four);  // the failed write left the buffer unchanged
    // A shorter write leaves the rest untouched.
    const std::array<std::uint32_t, 1> one{7};
    ASSERT_TRUE(b->write(std::span<const std::uint32_t>(one)));
    ASSERT_TRUE(b->read(std::span<std::uint32_t>(back)));
    EXPECT_EQ(back, (std::array<std::uint32_t, 4>{7, 2, 3, 4}));

    b->cleanup();
    auto after = b->read(std::span<std::uint32_t>(back));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Buffer has no allocation");
    b->cleanup();  // a second clean-up does nothing
    EXPECT_EQ(alloc_->block_count(), 0u);
}

// A copy would release the same memory twice: the wrappers only move, and a move
// leaves the source empty, so cleaning up both releases the resource once; a
// wrapper that goes without a clean-up releases its resource itself.
static_assert(!std::is_copy_constructible_v<buffers::GpuBuffer>);
static_assert(!std::is_copy_assignable_v<buffers::FieldTexture>);
static_assert(!std::is_copy_constructible_v<buffers::DetectorTexture>);
static_assert(std::is_nothrow_move_constructible_v<buffers::GpuBuffer>);

TEST_F(Buffers, AMovedBufferIsReleasedOnce) {
    auto b = buffers::GpuBuffer::create(device(), *alloc_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                        allocator::MemoryLocation::CpuToGpu, "moved");
    ASSERT_TRUE(b);
    buffers::GpuBuffer moved = std::move(*b);
    EXPECT_FALSE(*b);
    EXPECT_EQ(b->mapped(), nullptr);
    EXPECT_TRUE(moved);
    EXPECT_NE(moved.mapped(), nullptr);
    b->cleanup();  // nothing to release
    EXPECT_EQ(alloc_->block_count(), 1u);
    moved.cleanup();
    moved.cleanup();
    EXPECT_EQ(alloc_->block_count(), 0u);
    // A wrapper that goes without a clean-up releases what it holds all the same.
    {
        auto dropped = buffers::GpuBuffer::create(device(), *alloc_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                  allocator::MemoryLocation::CpuToGpu, "dropped");
        ASSERT_TRUE(dropped);
        EXPECT_EQ(alloc_->block_count(), 1u);
    }
    EXPECT_EQ(alloc_->block_count(), 0u);
}

TEST_F(Buffers, DeviceLocalBuffersAreNotMapped) {
    auto b = buffers::GpuBuffer::create(device(), *alloc_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                        allocator::MemoryLocation::GpuOnly, "device");
    ASSERT_TRUE(b);
    std::array<float, 4> v{};
    auto r = b->read(std::span<float>(v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Buffer is not mapped");
    b->cleanup();
}

TEST_F(Buffers, AllocationsShareBlocksAndFreeBackToThem) {
    std::vector<buffers::GpuBuffer> list;
    for (int i = 0; i < 8; ++i) {
        auto b = buffers::StagingBuffer::create(device(), *alloc_, 1 << 20);
        ASSERT_TRUE(b);
        list.push_back(std::move(b->buffer));
    }
    EXPECT_EQ(alloc_->block_count(), 1u);  // eight 1 MiB buffers in one 64 MiB block
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const auto& a = *list[i].allocation;
            const auto& b = *list[j].allocation;
            EXPECT_TRUE(a.offset + a.size <= b.offset || b.offset + b.size <= a.offset) << i << " " << j;
        }
    }
    // Freed ranges are reused; a resource larger than a block gets its own.
    list[3].cleanup();
    auto again = buffers::StagingBuffer::create(device(), *alloc_, 1 << 20);
    ASSERT_TRUE(again);
    EXPECT_EQ(alloc_->block_count(), 1u);
    auto big = buffers::StagingBuffer::create(device(), *alloc_, 80ull << 20);
    ASSERT_TRUE(big);
    EXPECT_EQ(alloc_->block_count(), 2u);
    big->cleanup();
    again->cleanup();
    for (auto& b : list) b.cleanup();
    EXPECT_EQ(alloc_->block_count(), 0u);
}

TEST_F(Buffers, TexturesLogTheirSizeAndReleaseTheirMemory) {
    tarvosk::testing::LogCapture logs;
    auto field = buffers::FieldTexture::create(device(), *alloc_, 4, 3, 2);
    ASSERT_TRUE(field) << field.error().report();
    auto detector = buffers::DetectorTexture::create(device(), *alloc_, 8, 8);
    ASSERT_TRUE(detector) << detector.error().report();
    EXPECT_TRUE(buffers::clear_detector_texture(*ctx_, *detector));
    const std::vector<float> one{1.0f, 2.0f, 3.0f};
    auto uploaded = buffers::upload_field_texture(*ctx_, *alloc_, 1, 1, 1, one);
    ASSERT_TRUE(uploaded) << uploaded.error().report();
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"Created field texture: 4x3x2", "Created detector texture: 8x8",
                                        "Created field texture: 1x1x1"}));
    field->cleanup();
    detector->cleanup();
    uploaded->cleanup();
    EXPECT_EQ(alloc_->block_count(), 0u);
}

TEST_F(Buffers, LeakedAllocationsAreReportedWhenTheAllocatorGoes) {
    auto b = buffers::GpuBuffer::create(device(), *alloc_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                        allocator::MemoryLocation::CpuToGpu, "forgotten");
    ASSERT_TRUE(b);
    // Drop the buffer without giving its memory back to the allocator.
    b->buffer.reset();
    (void)b->allocation.release();
    tarvosk::testing::LogCapture logs;
    alloc_.reset();
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0], "Leaked GPU allocation \"forgotten\" (64 bytes)");
}
