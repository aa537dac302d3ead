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

const float C = 299792448.0;                    // speed of light, m/s (nearest f32)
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
    // hit_count: hits attempted (may exceed the list); exit_count: protons that
    // left the domain, became non-finite or used up max_steps.
    DETECTOR_BUFFER_HEADER_MEMBERS
    DetectorHit hits[];
};

layout(set = 0, binding = 3, r32ui) uniform uimage2D detector_image;

layout(set = 0, binding = 4) uniform sampler3D e_field_texture;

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
        float gamma = lorentz_factor(vel);
        hits[hit_idx].position = local_2d;
        hits[hit_idx].energy = (gamma - 1.0) * C * C;
        hits[hit_idx].particle_id = idx;
    }
}

void main() {
    uint idx = gl_GlobalInvocationID.x;
    if (idx >= params.n_particles) return;
    Particle p = particles[idx];
    if (p.is_active == 0u) return;

    vec3 pos = p.position;
    vec3 vel = p.velocity;
    bool alive = true;
    uint steps = p.step_count;
    vec3 b_size = vec3(textureSize(field_texture, 0));
    vec3 e_size = vec3(textureSize(e_field_texture, 0));
    float h = 0.5 * params.q_over_m * params.dt;
    vec3 plane_point = params.detector_pos.xyz;
    vec3 normal = params.detector_normal.xyz;

    // How the proton ends in this dispatch. The counters, the image and the hit list
    // are updated once, after the loop: the CPU driver runs a branch for all lanes
    // of a SIMD group, so recording inside the loop would cost every step.
    bool hit = false;
    bool exited = false;
    for (uint k = 0u; k < params.steps_per_dispatch && alive; ++k) {
        if (steps >= params.max_steps) {
            exited = true;
            alive = false;
            break;
        }
        steps += 1u;
        vec3 pos_old = pos;
        vec3 B = sample_field(pos, b_size);

        // boris: u⁻ = u + h·E; t = (h/γ⁻)·B; s = 2t/(1 + t·t);
        // u′ = u⁻ + u⁻ × t; u⁺ = u⁻ + u′ × s; u = u⁺ + h·E; x += (u/γ)·dt.
        vec3 hE = vec3(0.0);
        vec3 u_minus = vel;
        if (SAMPLE_E_FIELD) {
            hE = h * sample_efield(pos, e_size);
            u_minus = vel + hE;
        }
        float gamma_minus = lorentz_factor(u_minus);
        vec3 t = (h / gamma_minus) * B;
        vec3 s = 2.0 * t / (1.0 + dot(t, t));
        vec3 u_prime = u_minus + cross(u_minus, t);
        vec3 u_plus = u_minus + cross(u_prime, s);
        vel = SAMPLE_E_FIELD ? u_plus + hE : u_plus;
        float gamma = lorentz_factor(vel);
        pos = pos + (vel / gamma) * params.dt;

        // push: a non-finite state can no longer be followed: an exit, never a hit.
        if (any(isnan(pos)) || any(isinf(pos)) || any(isnan(vel)) || any(isinf(vel))) {
            exited = true;
            alive = false;
            break;
        }

        // plane_crossing: different sides of the plane (on it = non-negative side).
        float d_old = dot(pos_old - plane_point, normal);
        float d_new = dot(pos - plane_point, normal);
        if ((d_old < 0.0) != (d_new < 0.0)) {
            float t_hit = abs(d_old) / (abs(d_old) + abs(d_new));
            pos = pos_old + t_hit * (pos - pos_old);
            hit = true;
            alive = false;
        } else if (is_outside_domain(pos, vel)) {
            exited = true;
            alive = false;
        }
    }

    if (hit) record_hit(idx, pos, vel);
    if (exited) atomicAdd(exit_count, 1u);

    particles[idx].position = pos;
    particles[idx].velocity = vel;
    particles[idx].step_count = steps;
    particles[idx].is_active = alive ? 1u : 0u;
}
