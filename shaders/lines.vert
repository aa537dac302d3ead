#version 450
// Scene lines (the field box outline, the proton tracks): world positions with a
// colour each, drawn with the camera's view-projection.

layout(std140, set = 0, binding = 0) uniform MarkerParams {
    mat4 view_proj;
    vec4 position;
    vec4 color;
} params;

layout(location = 0) in vec4 position;  // xyz, m
layout(location = 1) in vec4 color;     // straight alpha

layout(location = 0) out vec4 v_color;

void main() {
    v_color = color;
    gl_Position = params.view_proj * vec4(position.xyz, 1.0);
}
