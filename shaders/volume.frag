#version 450
// The field volume: a ray march through the magnetic field box, accumulating
// colour and opacity from |B| front to back through a transfer function: a
// window [lo, hi] in tesla on a log or linear axis, a perceptual colormap, and an
// opacity small enough that what lies behind the box stays visible.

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

// The transfer input u in [0, 1] of |B| (T): 0 at and below the window, 1 at
// and above it; log(B/lo)/log(hi/lo) on the log axis, (B − lo)/(hi − lo) on the linear.
float transfer_input(float b) {
    float lo = params.transfer.x;
    float hi = params.transfer.y;
    if (!(b > lo)) return 0.0;
    if (b >= hi) return 1.0;
    if (params.transfer.z > 0.5 && lo > 0.0) return log(b / lo) / log(hi / lo);
    return (b - lo) / (hi - lo);
}

// The colour (rgb) and the optical depth along the box diagonal (a) at transfer
// input u, between the colormap's knots.
vec4 field_to_knot(float u) {
    float x = clamp(u, 0.0, 1.0) * 15.0;
    int i = min(int(x), 14);
    return mix(params.colormap[i], params.colormap[i + 1], x - float(i));
}

// The opacity of one march step of length ds (m) of a medium whose opacity along
// the whole box diagonal D at transfer input u is opacity·u: with the optical
// depth τ(u) = −ln(1 − opacity·u) of the knots, α(ds) = 1 − exp(−τ·ds/D)
// (= 1 − (1 − opacity·u)^(ds/D)). Zero below the window (τ(0) = 0).
float field_to_opacity(float tau, float ds_over_diagonal) { return 1.0 - exp(-tau * ds_over_diagonal); }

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
    // The projection already maps depth to [0, 1]. Tested, not written: the
    // detector or a track in front of the box hides it, one inside or behind it
    // shows through.
    gl_FragDepth = clamp(clip.z / clip.w, 0.0, 1.0);

    float diagonal = max(length(params.volume_max.xyz - params.volume_min.xyz), 1e-12);
    // The chord in n equal pieces of at most step_size (n at most num_steps),
    // each sampled at its middle.
    float chord = t_max - t;
    uint n = uint(clamp(ceil(chord / max(params.step_size, 1e-12)), 1.0, float(max(params.num_steps, 1u))));
    float ds = chord / float(n);
    float ds_over_diagonal = ds / diagonal;
    vec3 acc = vec3(0.0);
    float acc_alpha = 0.0;
    for (uint i = 0u; i < n; ++i) {
        vec3 p = origin + dir * (t + (float(i) + 0.5) * ds);
        vec3 b = textureLod(field_texture, grid_texcoord(p), 0.0).xyz;
        float u = transfer_input(length(b));
        if (u <= 0.0) continue;
        vec4 knot = field_to_knot(u);
        float w = field_to_opacity(knot.a, ds_over_diagonal) * (1.0 - acc_alpha);
        acc += knot.rgb * w;
        acc_alpha += w;
    }
    // Straight alpha for the blend: the mean colour of what was crossed.
    out_color = acc_alpha > 0.0 ? vec4(acc / acc_alpha, acc_alpha) : vec4(0.0);
}
