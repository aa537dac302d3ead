/*
 * Loads the Vulkan loader at run time, builds an instance, chooses a physical device and queue
 * families, and creates the logical device with its queues and one command pool. It does this
 * either headless or for a window surface. The choosers work on plain lists of device types and
 * queue flags, so the Vulkan-facing code only gathers those lists and applies the index chosen.
 * VulkanContext holds the loader handle, instance, surface, device and pool, storing each as soon
 * as it exists, so an early return leaves the destructor to undo just what was made. probe_device
 * opens and tears down its own loader and instance.
 */
#include "gpu/context.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "common/log.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::gpu::context {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::context";

// Opens the loader library and points volk at it.
Result<void*> open_loader() {
    // RTLD_LOCAL keeps the loader's symbols out of the global namespace; Vulkan calls then go
    // through volk's pointers.
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    const char* why = nullptr;
    // dlerror is read at once, since a later dl call replaces its message.
    if (!lib) why = dlerror();
    void* gipa = lib ? dlsym(lib, "vkGetInstanceProcAddr") : nullptr;
    // A library without vkGetInstanceProcAddr is closed and treated like one that failed to open.
    if (lib && !gipa) {
        why = dlerror();
        dlclose(lib);
        lib = nullptr;
    }
    if (!lib) {
        return fail(Error(why ? why : "libvulkan.so.1: cannot be loaded")
                        .context("Failed to load Vulkan. Is the Vulkan SDK installed?"));
    }
    // The returned handle must stay open while volk's pointers are in use; the context destructor
    // or probe_device closes it.
    volkInitializeCustom(reinterpret_cast<PFN_vkGetInstanceProcAddr>(gipa));
    return lib;
}

// Whether the loader offers an instance extension.
bool instance_extension_available(std::string_view name) {
    std::uint32_t count = 0;
    // Uses the two-call pattern, first for the count and then for the data; either call failing
    // reports the extension as absent.
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> properties(count);
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, properties.data()) != VK_SUCCESS)
        return false;
    // Only the first count entries are searched, because the second call may report fewer than the
    // first.
    return std::any_of(properties.begin(), properties.begin() + count,
                       [&](const VkExtensionProperties& p) { return name == p.extensionName; });
}

// The instance, with VK_EXT_debug_utils besides `extensions` when the loader has
// it: the objects then carry debug names (in the validation layer's messages).
VkResult create_instance(std::span<const char* const> requested, VkInstance* instance) {
    std::vector<const char*> extensions(requested.begin(), requested.end());
    const bool debug_names = instance_extension_available(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // The extension is added only when the loader offers it, so instance creation never fails for
    // lack of it.
    if (debug_names) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = nullptr;
    app.applicationVersion = 0;
    app.pEngineName = nullptr;
    app.engineVersion = 0;
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    const VkResult created = vkCreateInstance(&info, nullptr, instance);
    // Debug naming is switched on only once the instance exists, and only if the extension was
    // enabled.
    if (created == VK_SUCCESS) enable_debug_names(debug_names);
    return created;
}

std::vector<VkQueueFamilyProperties> queue_family_properties(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    // Trimmed to the count the second call returned.
    families.resize(count);
    return families;
}

}  // namespace

// Returns the index of the first discrete GPU, else 0. For example, {integrated, discrete,
// discrete} gives 1, {cpu, integrated} gives 0, and an empty list gives nullopt.
std::optional<std::size_t> choose_physical_device(std::span<const std::int32_t> device_types) {
    if (device_types.empty()) return std::nullopt;
    for (std::size_t i = 0; i < device_types.size(); ++i) {
        if (device_types[i] == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return i;
    }
    return 0;
}

Result<QueueFamilies> choose_queue_families(std::span<const VkQueueFlags> family_flags) {
    std::optional<std::uint32_t> compute;
    std::optional<std::uint32_t> graphics;
    // Later families overwrite earlier ones, so the last family with each bit wins. For example,
    // flags {graphics|compute, compute} give compute 1 and graphics 0.
    for (std::uint32_t i = 0; i < family_flags.size(); ++i) {
        if (family_flags[i] & VK_QUEUE_COMPUTE_BIT) compute = i;
        if (family_flags[i] & VK_QUEUE_GRAPHICS_BIT) graphics = i;
    }
    if (!compute) return fail("No compute queue family found");
    // With no graphics family, graphics falls back to the compute family.
    return QueueFamilies{*compute, graphics.value_or(*compute)};
}

std::string format_api_version(std::uint32_t v) {
    // Unpacks the version word: 7 bits of major from bit 22, 10 bits of minor from bit 12, and 12
    // bits of patch. The bits above 28 are dropped, so (1<<22)|(3<<12)|250 gives "1.3.250".
    return fmt::format("{}.{}.{}", (v >> 22) & 0x7f, (v >> 12) & 0x3ff, v & 0xfff);
}

bool is_software_renderer(std::string_view device_name) {
    std::string lower(device_name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Lowercasing first makes the match case-insensitive; either name may appear anywhere in the
    // device name.
    return lower.find("llvmpipe") != std::string::npos || lower.find("softpipe") != std::string::npos;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    // The fixed-size name field is cut at its first null; if there is none, the whole field is
    // decoded.
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // The lead byte decides the length. The range 0x80-0xC1 (continuation bytes and overlong
        // two-byte leads) and 0xF5-0xFF get length 0 and are rejected.
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {  // no overlong forms, no surrogates
            ok = !(c == 0xE0 && s[i + 1] < 0xA0) && !(c == 0xED && s[i + 1] >= 0xA0);
        }
        // Rejects overlong four-byte forms and code points above U+10FFFF.
        if (ok && len == 4) ok = !(c == 0xF0 && s[i + 1] < 0x90) && !(c == 0xF4 && s[i + 1] >= 0x90);
        // Each bad position yields one U+FFFD and advances a single byte, so the next byte is
        // tried afresh. For example, "\xE0\x80\x80" becomes three replacement characters, and a
        // truncated "A\xC3" becomes "A" followed by one.
        if (!ok) {
            out += "\xEF\xBF\xBD";
            i += 1;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::optional<std::uint32_t> choose_windowed_queue_family(std::span<const VkQueueFlags> family_flags,
                                                          std::span<const bool> can_present) {
    const VkQueueFlags needed = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // Both spans are walked only as far as the shorter one; the first family with graphics,
    // compute and presentation wins.
    for (std::uint32_t i = 0; i < family_flags.size() && i < can_present.size(); ++i) {
        if ((family_flags[i] & needed) == needed && can_present[i]) return i;
    }
    return std::nullopt;
}

namespace {

// Picks the physical device (discrete first, else the first), reports it on
// standard output, warns about a software renderer and logs the choice.
Result<void> select_physical_device(VulkanContext& ctx, std::string_view log_label) {
    std::uint32_t count = 0;
    if (VkResult r = vkEnumeratePhysicalDevices(ctx.instance, &count, nullptr); r != VK_SUCCESS) {
        return fail(vk_error(r));
    }
    std::vector<VkPhysicalDevice> devices(count);
    // VK_INCOMPLETE is accepted, and devices is then resized to the number actually written.
    if (VkResult r = vkEnumeratePhysicalDevices(ctx.instance, &count, devices.data());
        r != VK_SUCCESS && r != VK_INCOMPLETE) {
        return fail(vk_error(r));
    }
    devices.resize(count);
    std::vector<std::int32_t> types;
    for (VkPhysicalDevice d : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(d, &props);
        types.push_back(props.deviceType);
    }
    auto chosen = choose_physical_device(types);
    // An empty device list gives no choice and ends here.
    if (!chosen) return fail("No Vulkan-capable GPU found");
    ctx.physical_device = devices[*chosen];

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
    // The name is decoded from the full fixed array, so invalid bytes become replacement
    // characters rather than reaching the output raw.
    ctx.device_name = decode_utf8_lossy(std::string_view(props.deviceName, sizeof(props.deviceName)));
    // Printed and flushed to stdout directly, separately from the logger.
    std::fputs(fmt::format("Selected Vulkan device: {}\n", ctx.device_name).c_str(), stdout);
    std::fflush(stdout);
    if (is_software_renderer(ctx.device_name)) {
        std::fputs(fmt::format("WARNING: tarvosk is running on a software Vulkan renderer ({}).\n"
                               "This is ~100× slower than a real GPU and likely unintentional.\n"
                               "On Linux/NVIDIA, ensure DISPLAY is set (e.g. via Xvfb) and\n"
                               "VK_ICD_FILENAMES points to the NVIDIA ICD before running.\n",
                               ctx.device_name)
                       .c_str(),
                   stderr);
    }
    log::info(kTarget, "{}: {}", log_label, ctx.device_name);
    return {};
}

// The logical device with one queue for each distinct family (compute first),
// the queues and the command pool on the compute family.
Result<void> create_device(VulkanContext& ctx, std::span<const char* const> device_extensions) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
    // Both queue infos point at this one priority, which stays alive through vkCreateDevice.
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queues[2]{};
    for (auto& q : queues) {
        q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        q.queueCount = 1;
        q.pQueuePriorities = &priority;
    }
    queues[0].queueFamilyIndex = ctx.compute_queue_family;
    queues[1].queueFamilyIndex = ctx.graphics_queue_family;
    // Shaders compiled for Vulkan 1.3 (SPIR-V 1.6) declare their work-group size with
    // LocalSizeId, which needs maintenance4: a feature every 1.3 device has.
    VkPhysicalDeviceVulkan13Features features13{};
    features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    features13.maintenance4 = VK_TRUE;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The 1.3 features struct is chained only for devices reporting 1.3 or later; a device at 1.2
    // gets no chain and no maintenance4.
    if (VK_API_VERSION_MINOR(props.apiVersion) >= 3 || VK_API_VERSION_MAJOR(props.apiVersion) > 1) {
        device_info.pNext = &features13;
    }
    // queues[1] is passed only when the graphics family differs from the compute family.
    device_info.queueCreateInfoCount = ctx.graphics_queue_family != ctx.compute_queue_family ? 2 : 1;
    device_info.pQueueCreateInfos = queues;
    device_info.enabledExtensionCount = static_cast<std::uint32_t>(device_extensions.size());
    device_info.ppEnabledExtensionNames = device_extensions.empty() ? nullptr : device_extensions.data();
    if (VkResult r = vkCreateDevice(ctx.physical_device, &device_info, nullptr, &ctx.device);
        r != VK_SUCCESS) {
        // Set to null so the destructor does not destroy a device that was never made.
        ctx.device = nullptr;
        return fail(vk_error(r));
    }
    // When both family indices are equal, the two handles name the same queue.
    vkGetDeviceQueue(ctx.device, ctx.graphics_queue_family, 0, &ctx.graphics_queue);
    vkGetDeviceQueue(ctx.device, ctx.compute_queue_family, 0, &ctx.compute_queue);

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The reset flag lets each command buffer from this pool be reset on its own.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = ctx.compute_queue_family;
    if (VkResult r = vkCreateCommandPool(ctx.device, &pool_info, nullptr, &ctx.command_pool);
        r != VK_SUCCESS) {
        // Set to null so the destructor skips a pool that was never made.
        ctx.command_pool = nullptr;
        return fail(vk_error(r));
    }
    return {};
}

}  // namespace

// CPU and other device types do not count as GPUs.
bool DeviceProbe::is_gpu() const {
    return type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ||
           type == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
}

Result<DeviceProbe> probe_device() {
    auto lib = open_loader();
    if (!lib) return fail(lib.error());
    VkInstance instance = nullptr;
    // Starts as a failure, so an empty device list ends with "No Vulkan-capable GPU found".
    Result<DeviceProbe> out = fail("No Vulkan-capable GPU found");
    if (VkResult r = create_instance({}, &instance); r != VK_SUCCESS) {
        out = fail(vk_error(r).context("Failed to create Vulkan instance (headless)"));
    } else {
        // Loads volk's instance-level pointers for this short-lived instance.
        volkLoadInstance(instance);
        std::uint32_t count = 0;
        std::vector<VkPhysicalDevice> devices;
        VkResult listed = vkEnumeratePhysicalDevices(instance, &count, nullptr);
        if (listed == VK_SUCCESS) {
            devices.resize(count);
            listed = vkEnumeratePhysicalDevices(instance, &count, devices.data());
            devices.resize(count);
        }
        // Either listing call failing with anything but VK_INCOMPLETE is an error.
        if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) {
            out = fail(vk_error(listed));
        } else {
            std::vector<std::int32_t> types;
            std::vector<std::string> names;
            for (VkPhysicalDevice d : devices) {
                VkPhysicalDeviceProperties props;
                vkGetPhysicalDeviceProperties(d, &props);
                types.push_back(props.deviceType);
                names.push_back(
                    decode_utf8_lossy(std::string_view(props.deviceName, sizeof(props.deviceName))));
            }
            if (auto chosen = choose_physical_device(types))
                out = DeviceProbe{names[*chosen], types[*chosen]};
        }
        // Once the instance exists it is destroyed on every path, and the library is closed after
        // it.
        vkDestroyInstance(instance, nullptr);
    }
    dlclose(*lib);
    return out;
}

Result<SharedContext> VulkanContext::new_headless() {
    // Every early return drops ctx, whose destructor releases the handles stored so far.
    std::shared_ptr<VulkanContext> ctx(new VulkanContext());

    auto lib = open_loader();
    if (!lib) return fail(lib.error());
    ctx->entry = *lib;

    if (VkResult r = create_instance({}, &ctx->instance); r != VK_SUCCESS) {
        ctx->instance = nullptr;
        return fail(vk_error(r).context("Failed to create Vulkan instance (headless)"));
    }
    volkLoadInstance(ctx->instance);
    // Looked up for the destructor, which calls it only when a surface exists; a headless context
    // never sets one.
    ctx->surface_loader =
        reinterpret_cast<void*>(vkGetInstanceProcAddr(ctx->instance, "vkDestroySurfaceKHR"));

    if (auto ok = select_physical_device(*ctx, "Selected GPU (headless)"); !ok) return fail(ok.error());

    std::vector<VkQueueFamilyProperties> families = queue_family_properties(ctx->physical_device);
    std::vector<VkQueueFlags> flags;
    for (const auto& f : families) flags.push_back(f.queueFlags);
    auto chosen_families = choose_queue_families(flags);
    if (!chosen_families) return fail(chosen_families.error());
    ctx->compute_queue_family = chosen_families->compute;
    ctx->graphics_queue_family = chosen_families->graphics;
    // Kept for display_read_stage, which checks the compute family's flags for graphics.
    ctx->compute_queue_flags = flags[ctx->compute_queue_family];

    // A headless device enables no device extensions.
    if (auto ok = create_device(*ctx, {}); !ok) return fail(ok.error());
    return SharedContext(std::move(ctx));
}

Result<SharedContext> VulkanContext::create(std::span<const char* const> instance_extensions,
                                            const SurfaceFactory& make_surface) {
    std::shared_ptr<VulkanContext> ctx(new VulkanContext());
    auto lib = open_loader();
    if (!lib) return fail(lib.error());
    ctx->entry = *lib;
    if (VkResult r = create_instance(instance_extensions, &ctx->instance); r != VK_SUCCESS) {
        ctx->instance = nullptr;
        return fail(vk_error(r).context("Failed to create Vulkan instance"));
    }
    volkLoadInstance(ctx->instance);
    ctx->surface_loader =
        reinterpret_cast<void*>(vkGetInstanceProcAddr(ctx->instance, "vkDestroySurfaceKHR"));

    // The surface must exist before queue family selection, since presentation support is queried
    // per family against it.
    auto surface = make_surface(ctx->instance);
    if (!surface) return fail(surface.error().context("Failed to create window surface"));
    ctx->surface = *surface;

    if (auto ok = select_physical_device(*ctx, "Selected GPU"); !ok) return fail(ok.error());

    std::vector<VkQueueFamilyProperties> families = queue_family_properties(ctx->physical_device);
    std::vector<VkQueueFlags> flags;
    // std::vector<bool> has no contiguous storage to view as a span.
    std::unique_ptr<bool[]> present(new bool[families.size() + 1]);
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        flags.push_back(families[i].queueFlags);
        VkBool32 supported = VK_FALSE;
        if (VkResult r =
                vkGetPhysicalDeviceSurfaceSupportKHR(ctx->physical_device, i, ctx->surface, &supported);
            r != VK_SUCCESS) {
            return fail(vk_error(r).context("Failed to query presentation support"));
        }
        // present is indexed by queue family, in the same order as flags.
        present[i] = supported == VK_TRUE;
    }
    auto family = choose_windowed_queue_family(flags, std::span<const bool>(present.get(), families.size()));
    if (!family) return fail("No queue family does graphics, compute and presentation to the window");
    ctx->compute_queue_family = *family;
    // One family does all three jobs, so both indices are equal and create_device asks for a
    // single queue.
    ctx->graphics_queue_family = *family;
    ctx->compute_queue_flags = flags[*family];

    // The swapchain extension is the one device extension the windowed path enables.
    const char* const device_extensions[] = {"VK_KHR_swapchain"};
    if (auto ok = create_device(*ctx, device_extensions); !ok) return fail(ok.error());
    return SharedContext(std::move(ctx));
}

VulkanContext::~VulkanContext() {
    if (device) {
        // Waits for all queues to go idle before anything is destroyed.
        vkDeviceWaitIdle(device);
        // Destruction runs in reverse of creation: the pool, then the device, then the surface,
        // then the instance.
        if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (surface && surface_loader) {
        reinterpret_cast<PFN_vkDestroySurfaceKHR>(surface_loader)(instance, surface, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
    // The loader is closed last, since the destroy calls above go through function pointers from
    // it.
    if (entry) dlclose(entry);
}

std::string VulkanContext::vulkan_api_version() const {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    return format_api_version(props.apiVersion);
}

bool VulkanContext::timestamps_supported() const {
    std::vector<VkQueueFamilyProperties> families = queue_family_properties(physical_device);
    // An out-of-range family index answers false, as does a compute family with zero valid
    // timestamp bits.
    return compute_queue_family < families.size() && families[compute_queue_family].timestampValidBits != 0;
}

VulkanContext::Limits VulkanContext::limits() const {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    Limits out{props.limits.maxImageDimension3D, props.limits.maxStorageBufferRange,
               props.limits.maxComputeWorkGroupCount[0], props.limits.minStorageBufferOffsetAlignment,
               props.limits.maxImageDimension2D};
    // maxBufferSize is read only on 1.3 devices; otherwise max_buffer_size keeps whatever Limits
    // defaults it to.
    if (VK_API_VERSION_MINOR(props.apiVersion) >= 3 || VK_API_VERSION_MAJOR(props.apiVersion) > 1) {
        VkPhysicalDeviceMaintenance4Properties maintenance4{};
        maintenance4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
        VkPhysicalDeviceProperties2 props2{};
        props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props2.pNext = &maintenance4;
        vkGetPhysicalDeviceProperties2(physical_device, &props2);
        out.max_buffer_size = maintenance4.maxBufferSize;
    }
    return out;
}

float VulkanContext::timestamp_period() const {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    // The number of nanoseconds per timestamp tick.
    return props.limits.timestampPeriod;
}

}  // namespace tarvosk::gpu::context
