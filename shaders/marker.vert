#version 450
// The source marker: a camera-facing square about the source position.

#include "scene.glsl"

layout(std140, set = 0, binding = 0) uniform MarkerParams {
    MARKER_PARAMS_MEMBERS
} params;

layout(location = 0) out vec2 uv;

const vec2 CORNERS[6] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                               vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));

void main() {
    vec2 p = CORNERS[gl_VertexIndex];
    uv = p;
    // The first two rows of the view-projection's upper 3 × 3: screen right and up.
    vec3 right = normalize(vec3(params.view_proj[0][0], params.view_proj[1][0], params.view_proj[2][0]));
    vec3 up = normalize(vec3(params.view_proj[0][1], params.view_proj[1][1], params.view_proj[2][1]));
    vec3 world = params.position.xyz + right * p.x * params.position.w + up * p.y * params.position.w;
    gl_Position = params.view_proj * vec4(world, 1.0);
}
