// One-time GPU work: a command buffer from the context's pool, recorded by the
// caller, submitted to the compute queue (the pool's family) and waited for.
#pragma once

#include <functional>

#include "common/error.hpp"
#include "gpu/context.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu {

Result<void> run_one_time_commands(const context::VulkanContext& context,
                                   const std::function<void(VkCommandBuffer)>& record);

}  // namespace tarvosk::gpu
