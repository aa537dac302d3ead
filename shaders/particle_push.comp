#version 450
// Particle push: every invocation advances one proton through the magnetic and
// electric field grids with the synchronised (kick-drift-kick) relativistic Boris
// integrator, for up to steps_per_dispatch steps, and records where it crosses
// the detector plane. A port of src/physics (field_sampling, boris, box, domain,
// plane_crossing, straight_flight, push) with the records and constants generated
// from the C++; SI units throughout, velocity = proper velocity γ·v.

// Particle (position m, step_count, proper velocity u = γ·v m/s, is_active),
// DetectorHit (plane position m, (γ − 1)·c² J/kg, particle_id), the member lists
// of the push constants and the hit-buffer header, and the push's constants
// (INV_C2, MIN_LEAVING_FRACTION, PUSH_WORK_GROUP_SIZE, HIT_LIST_CAPACITY),
// generated from the host's declarations.
#include "layouts.glsl"

layout(local_size_x = PUSH_WORK_GROUP_SIZE, local_size_y = 1, local_size_z = 1) in;

// False for a run whose electric field is zero everywhere: the E texture is then
// never sampled and the half kicks have no electric part (the host picks the variant).
layout(constant_id = 0) const bool SAMPLE_E_FIELD = true;

layout(std430, set = 0, binding = 0) buffer ParticleBuffer { Particle particles[]; };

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
layout(std430, set = 0, binding = 5) buffer CompensationBuffer { ParticleCompensation compensation[]; };

layout(push_constant) uniform SimParams{SIM_PARAMS_MEMBERS} params;

// The detector stack (matter/stack_kernel, matter/stack_scoring): its slabs front to
// back, the materials' flat range tables and their floats; slab_count 0 for a run
// without a stack.
layout(std430, set = 0, binding = 6) readonly buffer StackBuffer {
    STACK_BUFFER_HEADER_MEMBERS
    KernelSlab stack_slabs[MAX_STACK_SLABS];
    FlatRangeTable stack_tables[MAX_STACK_SLABS];
    float stack_data[];
};

// The stack images: records × pixels 64-bit fixed-point sums as (low, high) words
// (energy in 2⁻²⁰ MeV quanta, or CR-39 tracks).
layout(std430, set = 0, binding = 7) buffer StackImageBuffer { uint stack_images[]; };

// How a step ended.
const int ALIVE = 0;
const int HIT = 1;
const int EXIT = 2;

// A proton between steps: position and proper velocity as compensated sums
// (value = sum + compensation) and the fields at its position.
struct State {
    vec3 pos;
    vec3 pos_c;
    vec3 vel;
    vec3 vel_c;
    vec3 B;
    vec3 E;
};

// The domain box (domain: field box and detector with margins), set in main.
vec3 domain_lo;
vec3 domain_hi;

// box: outside the closed field box on some axis (NaN counts as outside).
bool outside_field_box(vec3 p) {
    return !(all(greaterThanEqual(p, params.field_min.xyz)) && all(lessThanEqual(p, params.field_max.xyz)));
}

// field_sampling: the texture coordinate at which the texture unit's linear filter
// blends the grid points around p as the taps of the push do: per axis
// u = clamp((p − min)·(n − 1)/(max − min), 0, n − 1), s = (u + 0.5)/n (a flat
// axis or a single point reads point 0).
vec3 grid_texcoord(vec3 p, vec3 n) {
    vec3 span = params.field_max.xyz - params.field_min.xyz;
    vec3 inv_spacing = mix(vec3(0.0), (n - 1.0) / span, greaterThan(span, vec3(0.0)));
    vec3 u = clamp((p - params.field_min.xyz) * inv_spacing, vec3(0.0), n - 1.0);
    return (u + 0.5) / n;
}

// field_sampling: B and E at p, zero outside the box. The textures are read at the
// clamped coordinate and the result selected: a SIMD driver would run a branch for
// all lanes anyway.
void sample_fields(vec3 p, out vec3 B, out vec3 E) {
    bool inside = !outside_field_box(p);
    vec3 b = textureLod(field_texture, grid_texcoord(p, vec3(textureSize(field_texture, 0))), 0.0).xyz;
    B = inside ? b : vec3(0.0);
    E = vec3(0.0);
    if (SAMPLE_E_FIELD) {
        vec3 e =
            textureLod(e_field_texture, grid_texcoord(p, vec3(textureSize(e_field_texture, 0))), 0.0).xyz;
        E = inside ? e : vec3(0.0);
    }
}

// boris: γ = √(1 + u·u/c²).
float lorentz_factor(vec3 u) { return sqrt(1.0 + dot(u, u) * INV_C2); }

// boris: (γ − 1)·c² in the stable form u·u/(γ + 1).
float kinetic_energy_per_mass(vec3 u) { return dot(u, u) / (lorentz_factor(u) + 1.0); }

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

// boris: the magnetic rotation of u⁻ as u⁺ − u⁻: t = (h/γ⁻)·B,
// s = t·(2/(1 + t·t)), u′ = u⁻ + u⁻ × t, u⁺ − u⁻ = u′ × s.
vec3 boris_rotation(vec3 u_minus, vec3 B, float h_over_gamma) {
    vec3 t = h_over_gamma * B;
    vec3 s = t * (2.0 / (1.0 + dot(t, t)));
    return cross(u_minus + cross(u_minus, t), s);
}

// boris: a half kick over half a step with h = (q/m)·τ/4: u⁻ = u + h·E,
// u += 2h·E + rotation(u⁻, B, h/γ⁻).
void half_kick(inout State s, float h) {
    vec3 hE = h * s.E;
    vec3 u_minus = (s.vel + s.vel_c) + hE;
    compensated_add(s.vel, s.vel_c,
                    (hE + hE) + boris_rotation(u_minus, s.B, h * (1.0 / lorentz_factor(u_minus))));
}

// boris: the drift x += u·(τ·(1/γ)).
void drift(inout State s, float tau) {
    vec3 u = s.vel + s.vel_c;
    compensated_add(s.pos, s.pos_c, u * (tau * (1.0 / lorentz_factor(u))));
}

// boris: one synchronised step over τ: kick with the field at the start, drift,
// sample the field at the end (the next step's start), kick with it.
void boris_kdk(inout State s, float tau) {
    float h = 0.25 * params.q_over_m * tau;
    half_kick(s, h);
    drift(s, tau);
    sample_fields(s.pos + s.pos_c, s.B, s.E);
    half_kick(s, h);
}

// domain: outside the domain box on some axis, and moving away.
bool is_outside_domain(vec3 pos, vec3 vel) {
    bvec3 below = bvec3(uvec3(lessThan(pos, domain_lo)) & uvec3(lessThan(vel, vec3(0.0))));
    bvec3 above = bvec3(uvec3(greaterThan(pos, domain_hi)) & uvec3(greaterThan(vel, vec3(0.0))));
    return any(below) || any(above);
}

// push: a state whose |x|² + |u|² is not finite (a NaN or infinite component)
// can no longer be followed.
bool is_non_finite(vec3 pos, vec3 vel) {
    float q = dot(pos, pos) + dot(vel, vel);
    return isnan(q) || isinf(q);
}

// plane_crossing: different sides of the plane (on it = the non-negative side).
bool crosses_plane(float d_old, float d_new) { return (d_old < 0.0) != (d_new < 0.0); }

float plane_distance(vec3 x) { return dot(x - params.detector_pos.xyz, params.detector_normal.xyz); }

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
float plane_entry(vec3 x0, vec3 d) {
    float d0 = plane_distance(x0);
    float rate = dot(d, params.detector_normal.xyz);
    bool crosses = (d0 < 0.0 && rate > 0.0) || (d0 >= 0.0 && rate < 0.0);
    return crosses ? -d0 / rate : uintBitsToFloat(0x7f800000u);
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

// box: a point on the box's surface moving out through a face it lies on.
bool leaving_face(vec3 p, vec3 u) {
    bvec3 out_hi = bvec3(uvec3(greaterThanEqual(p, params.field_max.xyz)) & uvec3(greaterThan(u, vec3(0.0))));
    bvec3 out_lo = bvec3(uvec3(lessThanEqual(p, params.field_min.xyz)) & uvec3(lessThan(u, vec3(0.0))));
    return any(out_hi) || any(out_lo);
}

// push: straight flight from x along u to the detector plane: a hit unless the
// line has left the domain first or never reaches the plane.
int fly_to_plane(vec3 x, vec3 u, out vec3 hit_pos) {
    float s_plane = plane_entry(x, u);
    hit_pos = x + s_plane * u;
    if (isinf(s_plane)) return EXIT;
    return is_outside_domain(hit_pos, u) ? EXIT : HIT;
}

// push: a step from outside the field box: the whole field-free segment, to the
// plane, or onto the box's entry face (x and u synchronous there), or away.
int straight_segment(inout State s, out vec3 hit_pos) {
    vec3 x0 = s.pos + s.pos_c;
    vec3 u = s.vel + s.vel_c;
    hit_pos = x0;
    if (is_non_finite(x0, u)) return EXIT;
    float s_box = box_entry(x0, u);
    float s_plane = plane_entry(x0, u);
    if (s_plane <= s_box && !isinf(s_plane)) return fly_to_plane(x0, u, hit_pos);
    if (isinf(s_box)) return EXIT;
    s.pos = clamp(x0 + s_box * u, params.field_min.xyz, params.field_max.xyz);
    s.pos_c = vec3(0.0);
    sample_fields(s.pos, s.B, s.E);
    return ALIVE;
}

// push: the step that would leave the field box, redone over the part of dt
// inside it; its drift cut at the face, its closing half kick with the field
// there, then straight on. A shorter step that ends inside (a path curving back),
// or on the face moving along it or back in, stays in the field.
int leaving_step(inout State s, vec3 x0, vec3 x1_trial, out vec3 hit_pos) {
    float f = max(chord_fraction_inside(x0, x1_trial), MIN_LEAVING_FRACTION);
    float tau = params.dt * f;
    float h = 0.25 * params.q_over_m * params.dt * f;
    hit_pos = x0;
    half_kick(s, h);
    drift(s, tau);
    vec3 x1 = s.pos + s.pos_c;
    bool on_face = outside_field_box(x1);
    if (on_face) {
        float g = chord_fraction_inside(x0, x1);
        x1 = clamp(x0 + g * (x1 - x0), params.field_min.xyz, params.field_max.xyz);
        s.pos = x1;
        s.pos_c = vec3(0.0);
    }
    sample_fields(x1, s.B, s.E);
    half_kick(s, h);
    vec3 u1 = s.vel + s.vel_c;
    if (is_non_finite(x1, u1)) return EXIT;
    float d_old = plane_distance(x0);
    float d_new = plane_distance(x1);
    if (crosses_plane(d_old, d_new)) {
        hit_pos = x0 + (abs(d_old) / (abs(d_old) + abs(d_new))) * (x1 - x0);
        return HIT;
    }
    if (!on_face || !leaving_face(x1, u1)) return ALIVE;
    return fly_to_plane(x1, u1, hit_pos);
}

// push: the end of a Boris step from `before` to s.
int finish_step(inout State s, State before, out vec3 hit_pos) {
    vec3 x0 = before.pos + before.pos_c;
    vec3 x1 = s.pos + s.pos_c;
    vec3 u1 = s.vel + s.vel_c;
    hit_pos = x1;
    if (is_non_finite(x1, u1)) return EXIT;
    if (params.straight_flight != 0u && outside_field_box(x1)) {
        s = before;
        return leaving_step(s, x0, x1, hit_pos);
    }
    float d_old = plane_distance(x0);
    float d_new = plane_distance(x1);
    if (crosses_plane(d_old, d_new)) {
        hit_pos = x0 + (abs(d_old) / (abs(d_old) + abs(d_new))) * (x1 - x0);
        return HIT;
    }
    if (is_outside_domain(x1, u1)) return EXIT;
    return ALIVE;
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
// Returns whether the crossing landed on a pixel.
bool write_to_detector_texture(vec2 local_pos, out ivec2 pixel) {
    ivec2 size = imageSize(detector_image);
    vec2 uv = (local_pos / params.detector_extent.xy) * 0.5 + 0.5;
    pixel = ivec2(0);
    if (!(uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0)) return false;
    pixel = clamp(ivec2(uv * vec2(size)), ivec2(0), size - ivec2(1));
    imageAtomicAdd(detector_image, pixel, 1u);
    return true;
}

// stack_kernel: ln-linear interpolation of a uniform table block, the end slopes continued.
float stack_lerp(uint offset, uint n, float u) {
    float i = clamp(floor(u), 0.0, float(n - 2u));
    uint k = uint(i);
    float y0 = stack_data[offset + k];
    return y0 + (u - i) * (stack_data[offset + k + 1u] - y0);
}

// stack_kernel: ln R(ln E), R ∝ √E below the grid.
float stack_log_range(uint t, float log_e) {
    float u = (log_e - stack_tables[t].log_e0) * stack_tables[t].inv_log_e_step;
    if (u < 0.0) return stack_data[stack_tables[t].range_offset] + 0.5 * (log_e - stack_tables[t].log_e0);
    return stack_lerp(stack_tables[t].range_offset, stack_tables[t].energy_points, u);
}

// stack_kernel: ln E(ln R), E ∝ R² below the grid.
float stack_log_energy(uint t, float log_r) {
    float u = (log_r - stack_tables[t].log_r0) * stack_tables[t].inv_log_r_step;
    if (u < 0.0) return stack_data[stack_tables[t].energy_offset] + 2.0 * (log_r - stack_tables[t].log_r0);
    return stack_lerp(stack_tables[t].energy_offset, stack_tables[t].range_points, u);
}

// stack_kernel: Bohr variance σ² = K mₑc² ⟨Z/A⟩ t (1 − β²/2)/(1 − β²), MeV².
float bohr_variance(float z_over_a, float path, float e_mean) {
    float gamma = e_mean / PROTON_REST_MEV + 1.0;
    float b2 = 1.0 - 1.0 / (gamma * gamma);
    return BOHR_VARIANCE_MEV2_CM2_PER_G * z_over_a * path * (1.0 - 0.5 * b2) * gamma * gamma;
}

// random/chacha: one ChaCha12 block (key, 64-bit counter, 64-bit stream).
void chacha_quarter(inout uint x[16], int a, int b, int c, int d) {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << 16) | (x[d] >> 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << 12) | (x[b] >> 20);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << 8) | (x[d] >> 24);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << 7) | (x[b] >> 25);
}

void chacha12_block(uint counter, uint stream_lo, uint stream_hi, out uint out_words[16]) {
    uint initial[16] = uint[16](0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u, key0, key1, key2, key3, key4,
                              key5, key6, key7, counter, 0u, stream_lo, stream_hi);
    uint x[16] = initial;
    for (int r = 0; r < 12; r += 2) {
        chacha_quarter(x, 0, 4, 8, 12);
        chacha_quarter(x, 1, 5, 9, 13);
        chacha_quarter(x, 2, 6, 10, 14);
        chacha_quarter(x, 3, 7, 11, 15);
        chacha_quarter(x, 0, 5, 10, 15);
        chacha_quarter(x, 1, 6, 11, 12);
        chacha_quarter(x, 2, 7, 8, 13);
        chacha_quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) out_words[i] = x[i] + initial[i];
}

// stack_scoring: a 64-bit fixed-point sum as two words, the carry into the high one.
void add_stack_sum(uint index, uint value) {
    if (value == 0u) return;
    uint old = atomicAdd(stack_images[2u * index], value);
    if (old > 0xFFFFFFFFu - value) atomicAdd(stack_images[2u * index + 1u], 1u);
}

// stack_kernel + stack_scoring: carries a proton of kinetic energy e (MeV) at
// cosine cos_theta through the slabs by range subtraction, E_out = E(R(E_in) − t/cos θ),
// with Bohr straggling when asked (straggling.cpp's ChaCha12 normals: one block per
// proton and 16 slabs, Box–Muller on pairs), and adds each recording layer's deposit
// (active slabs) or track (CR-39 window at the piece's front) at `pixel`.
void score_stack(uint particle, float e_in, float cos_theta, uint pixel, uint pixels) {
    float path_factor = 1.0 / max(cos_theta, 1e-6);
    float e = max(e_in, 0.0);
    float log_e = e > 0.0 ? log(e) : 0.0;
    uint words[16];
    for (uint s = 0u; s < slab_count; ++s) {
        if (straggling != 0u && (s & 15u) == 0u) {
            chacha12_block(particle, STRAGGLING_STREAM, s >> 4u, words);
        }
        float entry = e;
        float out_e = 0.0;
        float log_out = 0.0;
        if (e > 0.0) {
            uint t = stack_slabs[s].table;
            float path = stack_slabs[s].areal_g_cm2 * path_factor;
            float left = exp(stack_log_range(t, log_e)) - path;
            if (left > 0.0) {
                log_out = stack_log_energy(t, log(left));
                out_e = exp(log_out);
                if (!(out_e < e)) {
                    out_e = e;
                    log_out = log_e;
                }
                if (straggling != 0u) {
                    uint k = (s & 15u) & ~1u;
                    float u1 = (float(words[k] >> 8u) + 0.5) * (1.0 / 16777216.0);
                    float u2 = float(words[k + 1u] >> 8u) * (1.0 / 16777216.0);
                    float r = sqrt(-2.0 * log(u1));
                    float normal = (s & 1u) == 0u ? r * cos(6.2831855 * u2) : r * sin(6.2831855 * u2);
                    float sigma = sqrt(bohr_variance(stack_slabs[s].straggling_z_over_a, path, 0.5 * (e + out_e)));
                    out_e = clamp(out_e + sigma * normal, 0.0, e);
                    log_out = out_e > 0.0 ? log(out_e) : 0.0;
                }
            }
        }
        int record = stack_slabs[s].record;
        if (record >= 0) {
            uint index = uint(record) * pixels + pixel;
            uint flags = stack_slabs[s].flags;
            if ((flags & STACK_SLAB_ACTIVE) != 0u) {
                add_stack_sum(index, uint(min((entry - out_e) * STACK_QUANTA_PER_MEV + 0.5, 4294967040.0)));
            }
            if ((flags & STACK_SLAB_CR39) != 0u && entry >= stack_slabs[s].window_lo_mev &&
                entry <= stack_slabs[s].window_hi_mev) {
                add_stack_sum(index, 1u);
            }
        }
        e = out_e;
        log_e = log_out;
    }
}

// push: bin the crossing, then claim a hit-list slot while there is room.
void record_hit(uint idx, vec3 hit_pos, vec3 vel) {
    vec3 local = hit_pos - params.detector_pos.xyz;
    vec3 u_y, v_z, n;
    get_detector_basis(u_y, v_z, n);
    vec2 local_2d = vec2(dot(local, u_y), dot(local, v_z));
    ivec2 pixel;
    if (write_to_detector_texture(local_2d, pixel) && slab_count > 0u) {
        ivec2 size = imageSize(detector_image);
        vec3 dir = vel / max(length(vel), 1e-30);
        float cos_theta = abs(dot(dir, n));
        cos_theta = (cos_theta >= 0.0 && cos_theta <= 1.0) ? cos_theta : 1.0;
        score_stack(params.first_particle + idx, kinetic_energy_per_mass(vel) * MEV_PER_J_PER_KG, cos_theta,
                    uint(pixel.y) * uint(size.x) + uint(pixel.x), uint(size.x) * uint(size.y));
    }
    uint hit_idx = atomicAdd(hit_count, 1u);
    if (hit_idx < HIT_LIST_CAPACITY) {
        hits[hit_idx].position = local_2d;
        hits[hit_idx].energy = kinetic_energy_per_mass(vel);
        hits[hit_idx].particle_id = params.first_particle + idx;
    }
}

void main() {
    uint idx = gl_GlobalInvocationID.x;
    if (idx >= params.n_particles) return;
    Particle p = particles[idx];
    if (p.is_active != PARTICLE_ACTIVE) return;
    ParticleCompensation comp = compensation[idx];

    vec3 margin = vec3(0.5 * (params.field_max.x - params.field_min.x), params.detector_extent.x,
                       params.detector_extent.y);
    domain_lo = min(params.field_min.xyz, params.detector_pos.xyz) - margin;
    domain_hi = max(params.field_max.xyz, params.detector_pos.xyz) + margin;

    State s;
    s.pos = p.position;
    s.pos_c = comp.position;
    s.vel = p.velocity;
    s.vel_c = comp.velocity;
    sample_fields(s.pos + s.pos_c, s.B, s.E);
    uint steps = p.step_count;
    bool straight = params.straight_flight != 0u;

    // How the proton ends in this dispatch. The counters, the image and the hit list
    // are updated once, after the loop: the CPU driver runs a branch for all lanes
    // of a SIMD group, so recording inside the loop would cost every step. For the
    // same reason the rare work (a straight segment, a step that crosses the plane
    // or the box's face) sits in the outer loop, outside the inner loop of plain
    // Boris steps.
    bool alive = true;
    bool hit = false;
    bool exited = false;
    bool out_of_steps = false;
    vec3 hit_pos = vec3(0.0);
    uint k = 0u;
    while (alive) {
        // Boris steps that stay inside the box and cross nothing.
        bool pending = false;
        State before = s;
        while (k < params.steps_per_dispatch && steps < params.max_steps) {
            vec3 x0 = s.pos + s.pos_c;
            if (straight && outside_field_box(x0)) break;
            before = s;
            steps += 1u;
            k += 1u;
            boris_kdk(s, params.dt);
            vec3 x1 = s.pos + s.pos_c;
            vec3 u1 = s.vel + s.vel_c;
            if (is_non_finite(x1, u1) || crosses_plane(plane_distance(x0), plane_distance(x1)) ||
                (straight ? outside_field_box(x1) : is_outside_domain(x1, u1))) {
                pending = true;
                break;
            }
        }
        int end = ALIVE;
        if (pending) {
            end = finish_step(s, before, hit_pos);
        } else if (k >= params.steps_per_dispatch) {
            break;
        } else if (steps >= params.max_steps) {
            out_of_steps = true;
            alive = false;
            break;
        } else {
            // Outside the box with straight flight: the whole segment at once.
            steps += 1u;
            k += 1u;
            end = straight_segment(s, hit_pos);
        }
        if (end == HIT) {
            hit = true;
            alive = false;
        } else if (end == EXIT) {
            exited = true;
            alive = false;
        }
    }

    if (hit) {
        record_hit(idx, hit_pos, s.vel + s.vel_c);
        s.pos = hit_pos;
        s.pos_c = vec3(0.0);
    }
    if (exited) atomicAdd(exit_count, 1u);
    if (out_of_steps) atomicAdd(budget_count, 1u);

    particles[idx].position = s.pos;
    particles[idx].velocity = s.vel;
    particles[idx].step_count = steps;
    particles[idx].is_active = alive ? PARTICLE_ACTIVE : (hit ? PARTICLE_CROSSED : PARTICLE_ENDED);
    compensation[idx].position = s.pos_c;
    compensation[idx].velocity = s.vel_c;
}
