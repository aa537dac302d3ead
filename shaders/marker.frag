#version 450
// The source marker: a disc that fades at its rim, with a white glow at its centre.

#include "scene.glsl"

layout(std140, set = 0, binding = 0) uniform MarkerParams {
    MARKER_PARAMS_MEMBERS
} params;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

void main() {
    float d = length(uv);
    if (d > 1.0) discard;
    float alpha = 1.0 - smoothstep(0.6, 1.0, d);
    float shade = 1.0 - 0.3 * d;
    float glow = 0.5 * exp(-2.0 * d);
    out_color = vec4(params.color.rgb * shade + vec3(glow), alpha * params.color.a);
}
