#version 450
// The detector plane's colour: the pixel's count scaled (linear or logarithmic,
// exposure, gamma) and mapped through one of five colour maps.

layout(std140, set = 0, binding = 1) uniform DetectorParams {
    mat4 view_proj;
    vec4 detector_pos;
    vec4 detector_normal;
    vec4 detector_extent;
    float max_count;
    float gamma;
    float exposure;
    uint use_log_scale;
    uint colormap_mode;
} params;

layout(set = 0, binding = 0) uniform usampler2D detector_texture;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

// Radiochromic film: pale at zero dose, dark purple at full scale.
vec3 colormap_rcf(float t) {
    t = clamp(t, 0.0, 1.0);
    if (t < 0.1) return mix(vec3(0.75, 0.88, 0.82), vec3(0.60, 0.78, 0.80), t / 0.1);
    if (t < 0.3) return mix(vec3(0.60, 0.78, 0.80), vec3(0.40, 0.55, 0.75), (t - 0.1) / 0.2);
    if (t < 0.5) return mix(vec3(0.40, 0.55, 0.75), vec3(0.35, 0.35, 0.65), (t - 0.3) / 0.2);
    if (t < 0.7) return mix(vec3(0.35, 0.35, 0.65), vec3(0.40, 0.25, 0.50), (t - 0.5) / 0.2);
    if (t < 0.9) return mix(vec3(0.40, 0.25, 0.50), vec3(0.35, 0.18, 0.35), (t - 0.7) / 0.2);
    return mix(vec3(0.35, 0.18, 0.35), vec3(0.20, 0.10, 0.15), (t - 0.9) / 0.1);
}

// Near black to pale yellow.
vec3 colormap_scientific(float t) {
    t = clamp(t, 0.0, 1.0);
    if (t < 0.25) return mix(vec3(0.02, 0.02, 0.05), vec3(0.10, 0.20, 0.60), t / 0.25);
    if (t < 0.5) return mix(vec3(0.10, 0.20, 0.60), vec3(0.20, 0.60, 0.80), (t - 0.25) / 0.25);
    if (t < 0.75) return mix(vec3(0.20, 0.60, 0.80), vec3(0.90, 0.90, 0.95), (t - 0.5) / 0.25);
    return mix(vec3(0.90, 0.90, 0.95), vec3(1.00, 1.00, 0.70), (t - 0.75) / 0.25);
}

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
