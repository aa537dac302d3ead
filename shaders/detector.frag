#version 450
// The detector plane's colour: the pixel's count scaled (linear or logarithmic,
// exposure, gamma) and mapped through one of five colour maps.

#include "scene.glsl"

layout(std140, set = 0, binding = 1) uniform DetectorParams {
    DETECTOR_PARAMS_MEMBERS
} params;

layout(set = 0, binding = 0) uniform usampler2D detector_texture;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

// colormap_rcf and colormap_scientific come from scene.glsl.

void main() {
    float count = float(texture(detector_texture, uv).r);
    float value;
    if (params.use_log_scale != 0u && count > 0.0) {
        value = log(count + 1.0) / log(params.max_count + 1.0);
    } else {
        value = count / params.max_count;
    }
    value = pow(clamp(value * params.exposure, 0.0, 1.0), params.gamma);

    vec3 color;
    uint mode = params.colormap_mode;
    if (mode == 0u) {
        color = colormap_rcf(value);
    } else if (mode == 1u) {
        color = colormap_scientific(value);
    } else if (mode == 2u) {
        color = vec3(clamp(value, 0.0, 1.0));
    } else if (mode == 3u) {
        float t = clamp(value, 0.0, 1.0);
        if (t < 1.0 / 3.0) color = mix(vec3(0.0), vec3(1.0, 0.0, 0.0), 3.0 * t);
        else if (t < 2.0 / 3.0) color = mix(vec3(1.0, 0.0, 0.0), vec3(1.0, 1.0, 0.0), 3.0 * (t - 1.0 / 3.0));
        else color = mix(vec3(1.0, 1.0, 0.0), vec3(1.0), 3.0 * (t - 2.0 / 3.0));
    } else {
        color = vec3(1.0 - clamp(value, 0.0, 1.0));
    }
    // Film and inverted grey are opaque; on the dark maps empty pixels are transparent.
    float alpha = (mode == 0u || mode == 4u) ? 1.0 : smoothstep(0.0, 0.1, value);
    out_color = vec4(color, alpha);
}
