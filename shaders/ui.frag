#version 450
// Vertex colour times the font atlas (white texels whose alpha is the glyph coverage).

layout(set = 0, binding = 0) uniform sampler2D font_texture;

layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = color * texture(font_texture, uv);
}
