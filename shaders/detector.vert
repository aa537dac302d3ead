#version 450
// The detector plane: two triangles spanning ±extent about the plane's centre,
// textured with the count image. The in-plane axes are the push's: u_y (the
// image's column axis) is the world up projected into the plane, v_z = n × u_y
// (its row axis), so a proton is drawn where it crossed the plane.

#include "scene.glsl"

layout(std140, set = 0, binding = 1) uniform DetectorParams {
    DETECTOR_PARAMS_MEMBERS
} params;

layout(location = 0) out vec2 uv;

const vec2 CORNERS[6] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                               vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));

void main() {
    vec2 p = CORNERS[gl_VertexIndex];
    uv = p * 0.5 + 0.5;
    vec3 n = normalize(params.detector_normal.xyz);
    // Near the y axis the world up is ill-defined in the plane: use x instead.
    vec3 up0 = abs(n.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 right = normalize(cross(up0, n));
    vec3 up = cross(n, right);          // = u_y
    vec3 row_axis = cross(n, up);       // = v_z = −right
    vec3 world = params.detector_pos.xyz + up * p.x * params.detector_extent.x
               + row_axis * p.y * params.detector_extent.y;
    gl_Position = params.view_proj * vec4(world, 1.0);
}
