// The volk meta-loader: Vulkan function pointers resolved at run time from the
// loader library (VK_NO_PROTOTYPES is defined for the whole engine).
#include <volk.c>
