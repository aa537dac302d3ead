#version 450
// The control panel's triangles: positions in points (origin top left), the
// font atlas coordinate, and the UI's sRGB-encoded straight-alpha colour, which
// is turned into linear light here because the swapchain encodes sRGB on write.

layout(push_constant) uniform PushConstants {
    vec2 screen_size;  // in points
} pc;

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;

layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 color;

vec3 srgb_to_linear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main() {
    gl_Position = vec4(2.0 * in_position / pc.screen_size - 1.0, 0.0, 1.0);
    uv = in_uv;
    color = vec4(srgb_to_linear(in_color.rgb), in_color.a);
}
