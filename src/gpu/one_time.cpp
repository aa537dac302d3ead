/*
 * Runs caller-recorded commands once and blocks until the GPU has finished them. It allocates one
 * primary command buffer from the context's pool, records into it between begin and end, submits
 * it to the compute queue without a fence and waits for that queue to go idle.
 */
#include "gpu/one_time.hpp"

#include "gpu/vk.hpp"

namespace tarvosk::gpu {

Result<void> run_one_time_commands(const context::VulkanContext& context,
                                   const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = context.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = nullptr;
    if (VkResult r = vkAllocateCommandBuffers(context.device, &alloc, &cmd); r != VK_SUCCESS) {
        return fail(vk_error(r));
    }
    // The lambda gathers every failure after allocation into one result, so the buffer is freed on
    // each path before that result is returned.
    auto result = [&]() -> Result<void> {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (auto r = vk_check(vkBeginCommandBuffer(cmd, &begin)); !r) return r;
        record(cmd);
        if (auto r = vk_check(vkEndCommandBuffer(cmd)); !r) return r;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        if (auto r = vk_check(vkQueueSubmit(context.compute_queue, 1, &submit, VK_NULL_HANDLE)); !r) return r;
        // Waiting on the whole queue also waits for any other work already submitted to it.
        return vk_check(vkQueueWaitIdle(context.compute_queue));
    }();
    vkFreeCommandBuffers(context.device, context.command_pool, 1, &cmd);
    return result;
}

}  // namespace tarvosk::gpu
