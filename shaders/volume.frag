#version 450
// The field volume: a ray march through the magnetic field box, accumulating
// colour and opacity from |B| front to back.

#include "scene.glsl"

layout(std140, set = 0, binding = 1) uniform VolumeParams {
    VOLUME_PARAMS_MEMBERS
} params;

layout(set = 0, binding = 0) uniform sampler3D field_texture;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

// Slab test: the entry and exit distances along the ray, hit when t_max > max(t_min, 0).
bool ray_box_intersect(vec3 origin, vec3 dir, vec3 bmin, vec3 bmax, out float t_min, out float t_max) {
    vec3 inv = 1.0 / dir;
    vec3 t0 = (bmin - origin) * inv;
    vec3 t1 = (bmax - origin) * inv;
    vec3 lo = min(t0, t1);
    vec3 hi = max(t0, t1);
    t_min = max(max(lo.x, lo.y), lo.z);
    t_max = min(min(hi.x, hi.y), hi.z);
    return t_max > max(t_min, 0.0);
}

vec3 field_to_color(float m) {
    float t = clamp(m, 0.0, 1.0);
    if (t < 0.25) return mix(vec3(0.0, 0.0, 0.2), vec3(0.0, 0.3, 0.8), t / 0.25);
    if (t < 0.5) return mix(vec3(0.0, 0.3, 0.8), vec3(0.2, 0.7, 0.9), (t - 0.25) / 0.25);
    if (t < 0.75) return mix(vec3(0.2, 0.7, 0.9), vec3(0.9, 0.9, 1.0), (t - 0.5) / 0.25);
    return mix(vec3(0.9, 0.9, 1.0), vec3(1.0, 1.0, 0.5), (t - 0.75) / 0.25);
}

float field_to_opacity(float m) {
    return smoothstep(0.05, 0.5, clamp(m, 0.0, 1.0)) * params.density_scale;
}

// The texture coordinate of a position, as in the push: grid point i sits at the
// centre of texel i, s = ((p − min)/(max − min)·(n − 1) + 0.5)/n.
vec3 grid_texcoord(vec3 pos) {
    vec3 n = vec3(textureSize(field_texture, 0));
    vec3 span = max(params.volume_max.xyz - params.volume_min.xyz, vec3(1e-30));
    vec3 t = clamp((pos - params.volume_min.xyz) / span, 0.0, 1.0);
    return (t * (n - 1.0) + 0.5) / n;
}

void main() {
    vec2 ndc = uv * 2.0 - 1.0;
    vec4 near_h = params.inv_view_proj * vec4(ndc, -1.0, 1.0);
    vec4 far_h = params.inv_view_proj * vec4(ndc, 1.0, 1.0);
    vec3 near_p = near_h.xyz / near_h.w;
    vec3 far_p = far_h.xyz / far_h.w;
    vec3 origin = params.camera_pos.xyz;
    vec3 dir = normalize(far_p - near_p);

    float t_min, t_max;
    if (!ray_box_intersect(origin, dir, params.volume_min.xyz, params.volume_max.xyz, t_min, t_max)) {
        out_color = vec4(0.0);
        gl_FragDepth = 1.0;
        return;
    }
    float t = max(t_min, 0.0);
    vec3 entry = origin + dir * t;
    vec4 clip = params.view_proj * vec4(entry, 1.0);
    // The projection already maps depth to [0, 1].
    gl_FragDepth = clamp(clip.z / clip.w, 0.0, 1.0);

    vec3 acc = vec3(0.0);
    float acc_alpha = 0.0;
    for (uint i = 0u; i < params.num_steps && t < t_max; ++i) {
        vec3 p = origin + dir * t;
        vec3 b = textureLod(field_texture, grid_texcoord(p), 0.0).xyz;
        float m = length(b) * params.brightness;
        float w = field_to_opacity(m) * (1.0 - acc_alpha);
        acc += field_to_color(m) * w;
        acc_alpha += w;
        if (acc_alpha > 0.95) break;
        t += params.step_size;
    }
    out_color = vec4(acc, acc_alpha);
}
