#version 450
// The field volume: one triangle covering the screen; the fragment shader marches
// the view ray through the field box.

layout(location = 0) out vec2 uv;

const vec2 CORNERS[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

void main() {
    vec2 p = CORNERS[gl_VertexIndex];
    gl_Position = vec4(p, 0.0, 1.0);
    uv = p * 0.5 + 0.5;
}
