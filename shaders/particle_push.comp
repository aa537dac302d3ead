#version 450
// Particle push: every invocation advances one proton through the magnetic and
// electric field grids with the relativistic Boris integrator, for up to
// steps_per_dispatch steps, and records where it crosses the detector plane.
// A line-by-line port of src/physics (field_sampling, boris, plane_crossing,
// detector, domain, push); SI units throughout, velocity = proper velocity γ·v.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

// False for a run whose electric field is zero everywhere: the E texture is then
// never sampled and the two half kicks vanish (the host picks the variant).
layout(constant_id = 0) const bool SAMPLE_E_FIELD = true;

const float INV_C2 = 1.1126500718040606e-17;    // 1/c², s²/m²

// Particle (position m, step_count, proper velocity u = γ·v m/s, is_active),
// DetectorHit (plane position m, (γ − 1)·c² J/kg, particle_id) and the member
// lists of the push constants and the hit-buffer header, generated from the
// host's declarations.
#include "layouts.glsl"

layout(std430, set = 0, binding = 0) buffer ParticleBuffer {
    Particle particles[];
};

layout(set = 0, binding = 1) uniform sampler3D field_texture;

layout(std430, set = 0, binding = 2) buffer DetectorBuffer {
    // hit_count: plane crossings (may exceed the list); exit_count: protons that
    // left the domain or became non-finite; budget_count: protons out of max_steps.
    DETECTOR_BUFFER_HEADER_MEMBERS
    DetectorHit hits[];
};

layout(set = 0, binding = 3, r32ui) uniform uimage2D detector_image;

layout(set = 0, binding = 4) uniform sampler3D e_field_texture;

// The rounding errors of every proton's velocity and position, carried between
// dispatches (index for index with the particles).
layout(std430, set = 0, binding = 5) buffer CompensationBuffer {
    ParticleCompensation compensation[];
};

layout(push_constant) uniform SimParams {
    SIM_PARAMS_MEMBERS
} params;

// field_sampling: texture coordinate putting grid point i at the centre of texel i,
// s = ((p − min)/(max − min)·(n − 1) + 0.5)/n with the normalised position clamped.
vec3 grid_texcoord(vec3 pos, vec3 n) {
    vec3 span = max(params.field_max.xyz - params.field_min.xyz, vec3(1e-30));  // a flat axis reads t = 0
    vec3 t = clamp((pos - params.field_min.xyz) / span, 0.0, 1.0);
    return (t * (n - 1.0) + 0.5) / n;
}

bool outside_field_box(vec3 pos) {
    return any(lessThan(pos, params.field_min.xyz)) || any(greaterThan(pos, params.field_max.xyz));
}

// field_sampling: zero outside the box, the trilinear blend of the grid inside.
// The texture is read unconditionally at the clamped coordinate and the result
// selected: a SIMD driver would run a branch for all lanes anyway.
vec3 sample_field(vec3 pos, vec3 n) {
    vec3 f = textureLod(field_texture, grid_texcoord(pos, n), 0.0).xyz;
    return outside_field_box(pos) ? vec3(0.0) : f;
}

vec3 sample_efield(vec3 pos, vec3 n) {
    vec3 f = textureLod(e_field_texture, grid_texcoord(pos, n), 0.0).xyz;
    return outside_field_box(pos) ? vec3(0.0) : f;
}

// boris: γ = √(1 + u·u/c²).
float lorentz_factor(vec3 u) {
    return sqrt(1.0 + dot(u, u) * INV_C2);
}

// boris: (γ − 1)·c² in the stable form u·u/(γ + 1).
float kinetic_energy_per_mass(vec3 u) {
    return dot(u, u) / (lorentz_factor(u) + 1.0);
}

// compensated: s + x with the part of it that the rounding of s loses kept in c
// (Kahan): y = x + c; t = s + y; c = y − (t − s); s = t. `precise` keeps the
// compiler from reassociating or fusing these operations.
void compensated_add(inout vec3 s, inout vec3 c, vec3 x) {
    precise vec3 y = x + c;
    precise vec3 t = s + y;
    precise vec3 lost = y - (t - s);
    c = lost;
    s = t;
}

// boris: one step over dt in B and E, with h = q/m·dt/2:
// u⁻ = u + h·E; t = (h/γ⁻)·B; s = 2t/(1 + t·t); u′ = u⁻ + u⁻ × t;
// Δu = 2h·E + u′ × s into the compensated u; x += (u/γ)·dt compensated.
void boris_step(inout vec3 pos, inout vec3 pos_c, inout vec3 vel, inout vec3 vel_c, vec3 B, vec3 E, float dt) {
    float h = 0.5 * params.q_over_m * dt;
    vec3 hE = h * E;
    vec3 u_minus = (vel + vel_c) + hE;
    float gamma_minus = lorentz_factor(u_minus);
    vec3 t = (h / gamma_minus) * B;
    vec3 s = 2.0 * t / (1.0 + dot(t, t));
    vec3 u_prime = u_minus + cross(u_minus, t);
    compensated_add(vel, vel_c, (hE + hE) + cross(u_prime, s));
    vec3 u_new = vel + vel_c;
    float gamma = lorentz_factor(u_new);
    compensated_add(pos, pos_c, (u_new / gamma) * dt);
}

// straight_flight: the fraction of the step x0 → x1 inside the field box (x0 inside).
float chord_fraction_inside(vec3 x0, vec3 x1) {
    float f = 1.0;
    for (int a = 0; a < 3; ++a) {
        if (x1[a] > params.field_max[a]) f = min(f, (params.field_max[a] - x0[a]) / (x1[a] - x0[a]));
        if (x1[a] < params.field_min[a]) f = min(f, (params.field_min[a] - x0[a]) / (x1[a] - x0[a]));
    }
    return max(f, 0.0);
}

// domain: outside the box around field and detector on some axis, and moving away.
bool is_outside_domain(vec3 pos, vec3 vel) {
    vec3 margin = vec3(0.5 * (params.field_max.x - params.field_min.x), params.detector_extent.x,
                       params.detector_extent.y);
    vec3 domain_min = min(params.field_min.xyz, params.detector_pos.xyz) - margin;
    vec3 domain_max = max(params.field_max.xyz, params.detector_pos.xyz) + margin;
    bvec3 below = bvec3(uvec3(lessThan(pos, domain_min)) & uvec3(lessThan(vel, vec3(0.0))));
    bvec3 above = bvec3(uvec3(greaterThan(pos, domain_max)) & uvec3(greaterThan(vel, vec3(0.0))));
    return any(below) || any(above);
}

// straight_flight: where x0 + s·d enters the field box (slab method), +∞ when never.
float box_entry(vec3 x0, vec3 d) {
    const float INF = uintBitsToFloat(0x7f800000u);
    float near_s = 0.0;
    float far_s = INF;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0) {
            if (x0[a] < params.field_min[a] || x0[a] > params.field_max[a]) return INF;
            continue;
        }
        float s1 = (params.field_min[a] - x0[a]) / d[a];
        float s2 = (params.field_max[a] - x0[a]) / d[a];
        near_s = max(near_s, min(s1, s2));
        far_s = min(far_s, max(s1, s2));
    }
    return near_s <= far_s ? near_s : INF;
}

// straight_flight: where x0 + s·d changes side of the detector plane, +∞ when never.
float plane_entry(vec3 x0, vec3 d, vec3 plane_point, vec3 normal) {
    float d0 = dot(x0 - plane_point, normal);
    float rate = dot(d, normal);
    bool crosses = (d0 < 0.0 && rate > 0.0) || (d0 >= 0.0 && rate < 0.0);
    return crosses ? -d0 / rate : uintBitsToFloat(0x7f800000u);
}

// push: a state whose |x|² + |u|² is not finite (a NaN or infinite component)
// can no longer be followed.
bool is_non_finite(vec3 pos, vec3 vel) {
    float q = dot(pos, pos) + dot(vel, vel);
    return isnan(q) || isinf(q);
}

// detector: orthonormal axes (u_y, v_z, n) of the plane.
void get_detector_basis(out vec3 u_y, out vec3 v_z, out vec3 n) {
    n = normalize(params.detector_normal.xyz);
    vec3 up = normalize(params.detector_up.xyz);
    u_y = normalize(up - dot(up, n) * n);
    v_z = normalize(cross(n, u_y));
}

// detector: the pixel of a plane position; nothing outside ±extent or for NaN
// (the comparisons are written so that NaN fails them: no NaN reaches the cast).
void write_to_detector_texture(vec2 local_pos) {
    ivec2 size = imageSize(detector_image);
    vec2 uv = (local_pos / params.detector_extent.xy) * 0.5 + 0.5;
    if (!(uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0)) return;
    ivec2 pixel = clamp(ivec2(uv * vec2(size)), ivec2(0), size - ivec2(1));
    imageAtomicAdd(detector_image, pixel, 1u);
}

// push: bin the crossing, then claim a hit-list slot while there is room.
void record_hit(uint idx, vec3 hit_pos, vec3 vel) {
    vec3 local = hit_pos - params.detector_pos.xyz;
    vec3 u_y, v_z, n;
    get_detector_basis(u_y, v_z, n);
    vec2 local_2d = vec2(dot(local, u_y), dot(local, v_z));
    write_to_detector_texture(local_2d);
    uint hit_idx = atomicAdd(hit_count, 1u);
    if (hit_idx < uint(hits.length())) {
        hits[hit_idx].position = local_2d;
        hits[hit_idx].energy = kinetic_energy_per_mass(vel);
        hits[hit_idx].particle_id = params.first_particle + idx;
    }
}

void main() {
    uint idx = gl_GlobalInvocationID.x;
    if (idx >= params.n_particles) return;
    Particle p = particles[idx];
    if (p.is_active == 0u) return;
    ParticleCompensation comp = compensation[idx];

    // Position and proper velocity as compensated sums (value = sum + comp).
    vec3 pos = p.position;
    vec3 pos_c = comp.position;
    vec3 vel = p.velocity;
    vec3 vel_c = comp.velocity;
    bool alive = true;
    uint steps = p.step_count;
    vec3 b_size = vec3(textureSize(field_texture, 0));
    vec3 e_size = vec3(textureSize(e_field_texture, 0));
    vec3 plane_point = params.detector_pos.xyz;
    vec3 normal = params.detector_normal.xyz;

    // How the proton ends in this dispatch. The counters, the image and the hit list
    // are updated once, after the loop: the CPU driver runs a branch for all lanes
    // of a SIMD group, so recording inside the loop would cost every step. For the
    // same reason the rare field-free work (a straight segment, the last partial
    // step in the box) sits in the outer loop, outside the inner loop of Boris steps.
    bool hit = false;
    bool exited = false;
    bool out_of_steps = false;
    vec3 hit_pos = vec3(0.0);
    bool straight = params.straight_flight != 0u;
    uint k = 0u;

    // 1. Outside the box the field is zero: the whole straight segment at once, to
    //    where the line enters the box or to the detector plane. (A proton that
    //    has left the box never returns to it, so this happens only before it.)
    vec3 x0 = pos + pos_c;
    if (straight && outside_field_box(x0) && k < params.steps_per_dispatch) {
        if (steps >= params.max_steps) {
            out_of_steps = true;
            alive = false;
        } else {
            steps += 1u;
            k += 1u;
            vec3 u = vel + vel_c;
            float s_box = box_entry(x0, u);
            float s_plane = plane_entry(x0, u, plane_point, normal);
            if (is_non_finite(x0, u)) {
                exited = true;
                alive = false;
            } else if (s_plane <= s_box && !isinf(s_plane)) {
                hit_pos = x0 + s_plane * u;
                hit = true;
                alive = false;
            } else if (!isinf(s_box)) {
                pos = clamp(x0 + s_box * u, params.field_min.xyz, params.field_max.xyz);
                pos_c = vec3(0.0);
            } else {
                exited = true;
                alive = false;
            }
        }
    }

    // 2. Boris steps while the proton stays in the box (or everywhere without
    //    straight flight). A step that leaves the box is undone and redone in 3.
    bool leaving = false;
    vec3 pos_before, pos_c_before, vel_before, vel_c_before, B, E;
    while (alive && k < params.steps_per_dispatch) {
        if (steps >= params.max_steps) {
            out_of_steps = true;
            alive = false;
            break;
        }
        steps += 1u;
        k += 1u;
        x0 = pos + pos_c;
        B = sample_field(x0, b_size);
        E = vec3(0.0);
        if (SAMPLE_E_FIELD) E = sample_efield(x0, e_size);
        pos_before = pos;
        pos_c_before = pos_c;
        vel_before = vel;
        vel_c_before = vel_c;
        boris_step(pos, pos_c, vel, vel_c, B, E, params.dt);
        vec3 x1 = pos + pos_c;
        vec3 u_new = vel + vel_c;
        if (is_non_finite(x1, u_new)) {
            // push: a non-finite state can no longer be followed: an exit, never a hit.
            exited = true;
            alive = false;
        } else if (straight && outside_field_box(x1)) {
            leaving = true;
            alive = false;
        } else {
            // plane_crossing: different sides of the plane (on it = non-negative side).
            float d_old = dot(x0 - plane_point, normal);
            float d_new = dot(x1 - plane_point, normal);
            if ((d_old < 0.0) != (d_new < 0.0)) {
                float t_hit = abs(d_old) / (abs(d_old) + abs(d_new));
                hit_pos = x0 + t_hit * (x1 - x0);
                hit = true;
                alive = false;
            } else if (is_outside_domain(x1, u_new)) {
                exited = true;
                alive = false;
            }
        }
    }

    // 3. straight_flight: the field ends at the box face: integrate only the part
    //    of the leaving step inside the box, then fly straight from the face to the
    //    plane (the box is convex: the proton never returns), or away.
    if (leaving) {
        float f = chord_fraction_inside(x0, pos + pos_c);
        pos = pos_before;
        pos_c = pos_c_before;
        vel = vel_before;
        vel_c = vel_c_before;
        boris_step(pos, pos_c, vel, vel_c, B, E, params.dt * f);
        vec3 x1 = pos + pos_c;
        vec3 u_new = vel + vel_c;
        if (is_non_finite(x1, u_new)) {
            exited = true;
        } else {
            float d_old = dot(x0 - plane_point, normal);
            float d_new = dot(x1 - plane_point, normal);
            float s_plane = plane_entry(x1, u_new, plane_point, normal);
            if ((d_old < 0.0) != (d_new < 0.0)) {
                float t_hit = abs(d_old) / (abs(d_old) + abs(d_new));
                hit_pos = x0 + t_hit * (x1 - x0);
                hit = true;
            } else if (!isinf(s_plane)) {
                hit_pos = x1 + s_plane * u_new;
                hit = true;
            } else {
                exited = true;
            }
        }
    }

    if (hit) {
        record_hit(idx, hit_pos, vel + vel_c);
        pos = hit_pos;
        pos_c = vec3(0.0);
    }
    if (exited) atomicAdd(exit_count, 1u);
    if (out_of_steps) atomicAdd(budget_count, 1u);

    particles[idx].position = pos;
    particles[idx].velocity = vel;
    particles[idx].step_count = steps;
    particles[idx].is_active = alive ? 1u : 0u;
    compensation[idx].position = pos_c;
    compensation[idx].velocity = vel_c;
}
