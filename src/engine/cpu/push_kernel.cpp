// The vectorised push, compiled once per instruction set by Highway's
// foreach_target. Each function mirrors its scalar counterpart in src/physics
// operation for operation (same operands, same order, no fused multiply-add:
// this file is built with -ffp-contract=off), so a lane's result is bit for bit
// the reference's on every target and width.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/push_kernel.cpp"
#include "engine/cpu/push_kernel.hpp"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "physics/constants.hpp"

HWY_BEFORE_NAMESPACE();
namespace tarvosk::engine::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;

struct V3 {
    V x, y, z;
};

HWY_INLINE V3 add(V3 a, V3 b) { return {hn::Add(a.x, b.x), hn::Add(a.y, b.y), hn::Add(a.z, b.z)}; }
HWY_INLINE V3 sub(V3 a, V3 b) { return {hn::Sub(a.x, b.x), hn::Sub(a.y, b.y), hn::Sub(a.z, b.z)}; }
HWY_INLINE V3 scale(V s, V3 a) { return {hn::Mul(s, a.x), hn::Mul(s, a.y), hn::Mul(s, a.z)}; }
// physics::dot: a.x·b.x + a.y·b.y + a.z·b.z, left to right.
HWY_INLINE V dot(V3 a, V3 b) {
    return hn::Add(hn::Add(hn::Mul(a.x, b.x), hn::Mul(a.y, b.y)), hn::Mul(a.z, b.z));
}
HWY_INLINE V3 cross(V3 a, V3 b) {
    return {hn::Sub(hn::Mul(a.y, b.z), hn::Mul(a.z, b.y)), hn::Sub(hn::Mul(a.z, b.x), hn::Mul(a.x, b.z)),
            hn::Sub(hn::Mul(a.x, b.y), hn::Mul(a.y, b.x))};
}
HWY_INLINE V3 select(M m, V3 yes, V3 no) {
    return {hn::IfThenElse(m, yes.x, no.x), hn::IfThenElse(m, yes.y, no.y), hn::IfThenElse(m, yes.z, no.z)};
}

// physics::lorentz_factor: γ = √(1 + u·u/c²).
HWY_INLINE V lorentz_factor(D d, V3 u) {
    return hn::Sqrt(
        hn::Add(hn::Set(d, 1.0f), hn::Mul(dot(u, u), hn::Set(d, physics::kInvSpeedOfLightSquaredF32))));
}

// One axis of the field box, with the constants of physics::grid_texcoord and
// the texel taps.
struct Axis {
    float min = 0.0f;
    float max = 0.0f;
    float span = 0.0f;    // max(max − min, 1e-30)
    float n = 0.0f;       // samples on the axis
    float stride = 0.0f;  // floats between neighbouring samples along the axis (exact integer)
};

struct Taps {
    VI i0, i1;  // offsets (floats) of the two taps
    V alpha;
};

// physics::grid_texcoord then the taps of sample_trilinear_clamped: per axis
// t = clamp((p − min)/span, 0, 1), s = (t·(n − 1) + ½)/n, u = s·n − ½, i = ⌊u⌋,
// α = u − i, taps i and i + 1 clamped to [0, n − 1]. A NaN coordinate reads
// sample 0 (its lane ends as non-finite anyway).
HWY_INLINE Taps axis_taps(D d, V p, const Axis& a) {
    const DI di;
    const V zero = hn::Zero(d);
    const V n = hn::Set(d, a.n);
    V t = hn::Div(hn::Sub(p, hn::Set(d, a.min)), hn::Set(d, a.span));
    t = hn::Min(hn::Max(t, zero), hn::Set(d, 1.0f));
    V s = hn::Div(hn::Add(hn::Mul(t, hn::Set(d, a.n - 1.0f)), hn::Set(d, 0.5f)), n);
    V u = hn::Sub(hn::Mul(s, n), hn::Set(d, 0.5f));
    V i = hn::Floor(u);
    V alpha = hn::Sub(u, i);
    const V last = hn::Set(d, a.n - 1.0f);
    V i0 = hn::Min(hn::Max(i, zero), last);
    V i1 = hn::Min(hn::Max(hn::Add(i, hn::Set(d, 1.0f)), zero), last);
    const M bad = hn::IsNaN(u);
    i0 = hn::IfThenZeroElse(bad, i0);
    i1 = hn::IfThenZeroElse(bad, i1);
    const VI stride = hn::Set(di, static_cast<std::int32_t>(a.stride));
    return {hn::Mul(hn::ConvertTo(di, i0), stride), hn::Mul(hn::ConvertTo(di, i1), stride), alpha};
}

HWY_INLINE V3 texel(D d, const float* samples, VI at) {
    return {hn::GatherIndex(d, samples, at), hn::GatherIndex(d, samples + 1, at),
            hn::GatherIndex(d, samples + 2, at)};
}

// lerp(a, b, α) = a·(1 − α) + b·α.
HWY_INLINE V3 lerp(D d, V3 a, V3 b, V alpha) {
    const V one_minus = hn::Sub(hn::Set(d, 1.0f), alpha);
    return {hn::Add(hn::Mul(a.x, one_minus), hn::Mul(b.x, alpha)),
            hn::Add(hn::Mul(a.y, one_minus), hn::Mul(b.y, alpha)),
            hn::Add(hn::Mul(a.z, one_minus), hn::Mul(b.z, alpha))};
}

struct Box {
    Axis x, y, z;
};

// physics::sample_trilinear_clamped at the taps of the three axes.
HWY_INLINE V3 sample_taps(D d, const float* samples, const Taps& x, const Taps& y, const Taps& z) {
    auto plane = [&](VI k) {
        V3 row0 = lerp(d, texel(d, samples, hn::Add(hn::Add(x.i0, y.i0), k)),
                       texel(d, samples, hn::Add(hn::Add(x.i1, y.i0), k)), x.alpha);
        V3 row1 = lerp(d, texel(d, samples, hn::Add(hn::Add(x.i0, y.i1), k)),
                       texel(d, samples, hn::Add(hn::Add(x.i1, y.i1), k)), x.alpha);
        return lerp(d, row0, row1, y.alpha);
    };
    return lerp(d, plane(z.i0), plane(z.i1), z.alpha);
}

// The constants of one dispatch.
struct Step {
    Box box;
    float h = 0.0f;                         // ½·(q/m)·dt
    float dt = 0.0f;                        // s
    float px = 0.0f, py = 0.0f, pz = 0.0f;  // detector plane point, m
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;  // its normal
    float lo[3] = {};                       // domain box, m
    float hi[3] = {};
};

// physics::is_outside_domain for precomputed domain bounds.
HWY_INLINE M outside_domain(D d, V3 p, V3 u, const Step& c) {
    const V zero = hn::Zero(d);
    auto leaving = [&](V pos, V vel, float lo, float hi) {
        return hn::Or(hn::And(hn::Lt(pos, hn::Set(d, lo)), hn::Lt(vel, zero)),
                      hn::And(hn::Gt(pos, hn::Set(d, hi)), hn::Gt(vel, zero)));
    };
    return hn::Or(hn::Or(leaving(p.x, u.x, c.lo[0], c.hi[0]), leaving(p.y, u.y, c.lo[1], c.hi[1])),
                  leaving(p.z, u.z, c.lo[2], c.hi[2]));
}

// physics::plane_distance: (x − P)·n.
HWY_INLINE V plane_distance(D d, V3 p, const Step& c) {
    return hn::Add(hn::Add(hn::Mul(hn::Sub(p.x, hn::Set(d, c.px)), hn::Set(d, c.nx)),
                           hn::Mul(hn::Sub(p.y, hn::Set(d, c.py)), hn::Set(d, c.ny))),
                   hn::Mul(hn::Sub(p.z, hn::Set(d, c.pz)), hn::Set(d, c.nz)));
}

// physics::kahan_add per lane: y = x + c; t = s + y; c = y − (t − s); s = t.
HWY_INLINE void kahan_add(V& s, V& c, V x) {
    const V y = hn::Add(x, c);
    const V t = hn::Add(s, y);
    c = hn::Sub(y, hn::Sub(t, s));
    s = t;
}

// physics::CompensatedVec3 per lane.
struct CompVec {
    V3 sum, comp;
    V3 value() const { return add(sum, comp); }
    void add_to(V3 x) {
        kahan_add(sum.x, comp.x, x.x);
        kahan_add(sum.y, comp.y, x.y);
        kahan_add(sum.z, comp.z, x.z);
    }
};

HWY_INLINE M outside_box(D d, V3 p, const Box& box) {
    return hn::Or(hn::Or(hn::Or(hn::Lt(p.x, hn::Set(d, box.x.min)), hn::Lt(p.y, hn::Set(d, box.y.min))),
                         hn::Or(hn::Lt(p.z, hn::Set(d, box.z.min)), hn::Gt(p.x, hn::Set(d, box.x.max)))),
                  hn::Or(hn::Gt(p.y, hn::Set(d, box.y.max)), hn::Gt(p.z, hn::Set(d, box.z.max))));
}

// !physics::is_non_finite per lane: |a|² + |b|² is finite.
HWY_INLINE M all_finite(V3 a, V3 b) {
    const V aa = hn::Add(hn::Add(hn::Mul(a.x, a.x), hn::Mul(a.y, a.y)), hn::Mul(a.z, a.z));
    const V bb = hn::Add(hn::Add(hn::Mul(b.x, b.x), hn::Mul(b.y, b.y)), hn::Mul(b.z, b.z));
    return hn::IsFinite(hn::Add(aa, bb));
}

// Per-lane copies of the state, for the lanes that take the scalar step.
struct LaneState {
    HWY_ALIGN float v[12][kLaneMultiple];  // pos sum, pos comp, vel sum, vel comp (x, y, z each)

    void store(D d, const CompVec& pos, const CompVec& vel) {
        const V3* parts[4] = {&pos.sum, &pos.comp, &vel.sum, &vel.comp};
        for (int i = 0; i < 4; ++i) {
            hn::Store(parts[i]->x, d, v[3 * i]);
            hn::Store(parts[i]->y, d, v[3 * i + 1]);
            hn::Store(parts[i]->z, d, v[3 * i + 2]);
        }
    }
    void load(D d, CompVec& pos, CompVec& vel) const {
        V3* parts[4] = {&pos.sum, &pos.comp, &vel.sum, &vel.comp};
        for (int i = 0; i < 4; ++i)
            *parts[i] = {hn::Load(d, v[3 * i]), hn::Load(d, v[3 * i + 1]), hn::Load(d, v[3 * i + 2])};
    }
    physics::Vec3 get(int part, std::size_t l) const {
        return {v[3 * part][l], v[3 * part + 1][l], v[3 * part + 2][l]};
    }
    void set(int part, std::size_t l, physics::Vec3 x) {
        v[3 * part][l] = x.x;
        v[3 * part + 1][l] = x.y;
        v[3 * part + 2][l] = x.z;
    }
};

HWY_INLINE bool lane_set(const std::uint8_t* bits, std::size_t l) { return (bits[l / 8] >> (l % 8)) & 1; }

void PushRange(const ProtonArrays& pa, std::size_t begin, std::size_t end, const physics::SimParams& params,
               const KernelField& field, physics::DetectorTally& tally) {
    const D d;
    const DI di;
    const std::size_t lanes = hn::Lanes(d);

    Step c;
    const physics::Vec3 fmin = params.field_min.xyz();
    const physics::Vec3 fmax = params.field_max.xyz();
    // physics::grid_texcoord's smallest span.
    constexpr float kMinBoxSpan = 1e-30f;
    auto axis = [&](float lo, float hi, std::uint32_t n, std::uint32_t stride) {
        return Axis{lo, hi, std::max(hi - lo, kMinBoxSpan), static_cast<float>(n),
                    static_cast<float>(stride)};
    };
    c.box.x = axis(fmin.x, fmax.x, field.nx, 3);
    c.box.y = axis(fmin.y, fmax.y, field.ny, 3 * field.nx);
    c.box.z = axis(fmin.z, fmax.z, field.nz, 3 * field.nx * field.ny);
    c.h = 0.5f * params.q_over_m * params.dt;
    c.dt = params.dt;
    c.px = params.detector_pos.x;
    c.py = params.detector_pos.y;
    c.pz = params.detector_pos.z;
    c.nx = params.detector_normal.x;
    c.ny = params.detector_normal.y;
    c.nz = params.detector_normal.z;
    {
        // physics::is_outside_domain's box.
        const physics::Vec3 p = params.detector_pos.xyz();
        const physics::Vec3 margin{0.5f * (fmax.x - fmin.x), params.detector_extent.x,
                                   params.detector_extent.y};
        for (int a = 0; a < 3; ++a) {
            c.lo[a] = std::min(fmin[a], p[a]) - margin[a];
            c.hi[a] = std::max(fmax[a], p[a]) + margin[a];
        }
    }
    const bool straight_flight = params.straight_flight != 0;

    const V zero = hn::Zero(d);
    const V one = hn::Set(d, 1.0f);
    const V two = hn::Set(d, 2.0f);
    const V h = hn::Set(d, c.h);
    const V dt = hn::Set(d, c.dt);
    const std::uint32_t steps_per_dispatch = params.steps_per_dispatch;

    // Per-lane scratch (no target has more than kLaneMultiple 32-bit lanes).
    HWY_ALIGN std::int32_t budget[kLaneMultiple];
    HWY_ALIGN std::int32_t ended[kLaneMultiple];
    LaneState lane;
    std::uint8_t bits[kLaneMultiple / 8];

    for (std::size_t at = begin; at < end; at += lanes) {
        const VI active_in = hn::LoadU(di, reinterpret_cast<const std::int32_t*>(pa.active + at));
        M alive = hn::RebindMask(d, hn::Ne(active_in, hn::Zero(di)));
        if (hn::AllFalse(d, alive)) continue;

        // Steps each lane may still take in this dispatch before its budget is
        // spent: at iteration k a lane that has been pushed k times has taken
        // steps + k, and physics::push_particle ends it once that reaches max_steps.
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::uint32_t s = pa.steps[at + l];
            const std::uint32_t left = s >= params.max_steps ? 0 : params.max_steps - s;
            budget[l] = static_cast<std::int32_t>(std::min(left, steps_per_dispatch + 1));
        }
        const VI remaining = hn::Load(di, budget);
        VI taken = hn::Zero(di);

        CompVec pos{{hn::LoadU(d, pa.x + at), hn::LoadU(d, pa.y + at), hn::LoadU(d, pa.z + at)},
                    {hn::LoadU(d, pa.cx + at), hn::LoadU(d, pa.cy + at), hn::LoadU(d, pa.cz + at)}};
        CompVec vel{{hn::LoadU(d, pa.ux + at), hn::LoadU(d, pa.uy + at), hn::LoadU(d, pa.uz + at)},
                    {hn::LoadU(d, pa.cux + at), hn::LoadU(d, pa.cuy + at), hn::LoadU(d, pa.cuz + at)}};
        std::uint32_t exits = 0;         // left the domain or became non-finite
        std::uint32_t out_of_steps = 0;  // used up max_steps

        for (std::uint32_t k = 0; k < steps_per_dispatch; ++k) {
            const M spent = hn::And(
                alive, hn::RebindMask(d, hn::Lt(remaining, hn::Set(di, static_cast<std::int32_t>(k + 1)))));
            if (!hn::AllFalse(d, spent)) {
                out_of_steps += static_cast<std::uint32_t>(hn::CountTrue(d, spent));
                alive = hn::AndNot(spent, alive);
            }
            if (hn::AllFalse(d, alive)) break;
            taken = hn::Add(taken, hn::IfThenElseZero(hn::RebindMask(di, alive), hn::Set(di, 1)));

            const V3 x0 = pos.value();
            const M out0 = outside_box(d, x0, c.box);
            // Straight segments outside the box go to the scalar step.
            M scalar = straight_flight ? hn::And(alive, out0) : hn::FirstN(d, 0);
            const M boris = hn::AndNot(scalar, alive);
            M hit = hn::FirstN(d, 0);
            V3 hit_at{zero, zero, zero};
            V3 u_hit{zero, zero, zero};
            if (!hn::AllFalse(d, boris)) {
                // physics::sample_field: zero outside [field_min, field_max].
                const M inside = hn::AndNot(out0, boris);
                V3 b{zero, zero, zero};
                V3 e{zero, zero, zero};
                if (!hn::AllFalse(d, inside)) {
                    const Taps tx = axis_taps(d, x0.x, c.box.x);
                    const Taps ty = axis_taps(d, x0.y, c.box.y);
                    const Taps tz = axis_taps(d, x0.z, c.box.z);
                    b = select(inside, sample_taps(d, field.b, tx, ty, tz), b);
                    if (field.e) e = select(inside, sample_taps(d, field.e, tx, ty, tz), e);
                }

                // physics::boris_push with its compensated sums.
                CompVec p1 = pos;
                CompVec v1 = vel;
                const V3 he = scale(h, e);
                const V3 u_minus = add(vel.value(), he);
                const V gamma_minus = lorentz_factor(d, u_minus);
                const V3 t = scale(hn::Div(h, gamma_minus), b);
                const V denom = hn::Add(one, dot(t, t));
                const V3 s{hn::Div(hn::Mul(two, t.x), denom), hn::Div(hn::Mul(two, t.y), denom),
                           hn::Div(hn::Mul(two, t.z), denom)};
                const V3 u_prime = add(u_minus, cross(u_minus, t));
                v1.add_to(add(add(he, he), cross(u_prime, s)));
                const V3 u1 = v1.value();
                const V gamma = lorentz_factor(d, u1);
                p1.add_to(V3{hn::Mul(hn::Div(u1.x, gamma), dt), hn::Mul(hn::Div(u1.y, gamma), dt),
                             hn::Mul(hn::Div(u1.z, gamma), dt)});
                const V3 x1 = p1.value();

                const M finite = all_finite(x1, u1);
                // A step that ends outside the box is redone in part by the scalar step.
                const M redo = straight_flight ? hn::And(hn::And(boris, finite), outside_box(d, x1, c.box))
                                               : hn::FirstN(d, 0);
                scalar = hn::Or(scalar, redo);
                const M vec = hn::AndNot(redo, boris);
                const M non_finite = hn::AndNot(finite, vec);
                const M ok = hn::And(vec, finite);
                // physics::plane_crossing.
                const V d_old = plane_distance(d, x0, c);
                const V d_new = plane_distance(d, x1, c);
                const M crossed = hn::Xor(hn::Lt(d_old, zero), hn::Lt(d_new, zero));
                hit = hn::And(ok, crossed);
                const M left_domain = hn::And(hn::AndNot(crossed, ok), outside_domain(d, x1, u1, c));
                if (!hn::AllFalse(d, hit)) {
                    const V a_old = hn::Abs(d_old);
                    const V t_hit = hn::Div(a_old, hn::Add(a_old, hn::Abs(d_new)));
                    hit_at = add(x0, scale(t_hit, sub(x1, x0)));
                    u_hit = u1;
                }
                pos = {select(vec, p1.sum, pos.sum), select(vec, p1.comp, pos.comp)};
                vel = {select(vec, v1.sum, vel.sum), select(vec, v1.comp, vel.comp)};
                const M ended_exit = hn::Or(non_finite, left_domain);
                exits += static_cast<std::uint32_t>(hn::CountTrue(d, ended_exit));
                alive = hn::AndNot(hn::Or(hit, ended_exit), alive);
            }

            if (!hn::AllFalse(d, hit)) {
                // Recorded as the reference does at the end of its dispatch: the
                // crossing point with the velocity's value; the position becomes
                // the crossing point (its compensation starts again from zero).
                lane.store(d, pos, vel);
                HWY_ALIGN float hx[kLaneMultiple], hy[kLaneMultiple], hz[kLaneMultiple];
                HWY_ALIGN float ux[kLaneMultiple], uy[kLaneMultiple], uz[kLaneMultiple];
                hn::Store(hit_at.x, d, hx);
                hn::Store(hit_at.y, d, hy);
                hn::Store(hit_at.z, d, hz);
                hn::Store(u_hit.x, d, ux);
                hn::Store(u_hit.y, d, uy);
                hn::Store(u_hit.z, d, uz);
                hn::StoreMaskBits(d, hit, bits);
                for (std::size_t l = 0; l < lanes; ++l) {
                    if (!lane_set(bits, l)) continue;
                    physics::record_hit(static_cast<std::uint32_t>(at + l), {hx[l], hy[l], hz[l]},
                                        {ux[l], uy[l], uz[l]}, params, tally);
                    lane.set(0, l, {hx[l], hy[l], hz[l]});
                    lane.set(1, l, {});
                }
                lane.load(d, pos, vel);
            }

            if (!hn::AllFalse(d, scalar)) {
                // The state vectors still hold these lanes' state from before the step.
                lane.store(d, pos, vel);
                hn::StoreMaskBits(d, scalar, bits);
                for (std::size_t l = 0; l < lanes; ++l) {
                    ended[l] = 0;
                    if (!lane_set(bits, l)) continue;
                    physics::CompensatedVec3 p{lane.get(0, l), lane.get(1, l)};
                    physics::CompensatedVec3 u{lane.get(2, l), lane.get(3, l)};
                    physics::Vec3 hit_pos;
                    const physics::StepEnd how = physics::push_step(p, u, hit_pos, params, field.scalar);
                    if (how == physics::StepEnd::Hit) {
                        physics::record_hit(static_cast<std::uint32_t>(at + l), hit_pos, u.value(), params,
                                            tally);
                        p.set(hit_pos);
                    } else if (how == physics::StepEnd::Exit) {
                        exits += 1;
                    }
                    if (how != physics::StepEnd::Alive) ended[l] = 1;
                    lane.set(0, l, p.sum);
                    lane.set(1, l, p.comp);
                    lane.set(2, l, u.sum);
                    lane.set(3, l, u.comp);
                }
                lane.load(d, pos, vel);
                alive = hn::AndNot(hn::RebindMask(d, hn::Ne(hn::Load(di, ended), hn::Zero(di))), alive);
            }
        }
        // Lanes still alive after the last iteration whose budget is exactly spent
        // end at the start of the next dispatch, as in the reference.

        hn::StoreU(pos.sum.x, d, pa.x + at);
        hn::StoreU(pos.sum.y, d, pa.y + at);
        hn::StoreU(pos.sum.z, d, pa.z + at);
        hn::StoreU(pos.comp.x, d, pa.cx + at);
        hn::StoreU(pos.comp.y, d, pa.cy + at);
        hn::StoreU(pos.comp.z, d, pa.cz + at);
        hn::StoreU(vel.sum.x, d, pa.ux + at);
        hn::StoreU(vel.sum.y, d, pa.uy + at);
        hn::StoreU(vel.sum.z, d, pa.uz + at);
        hn::StoreU(vel.comp.x, d, pa.cux + at);
        hn::StoreU(vel.comp.y, d, pa.cuy + at);
        hn::StoreU(vel.comp.z, d, pa.cuz + at);
        auto* steps = reinterpret_cast<std::int32_t*>(pa.steps + at);
        hn::StoreU(hn::Add(hn::LoadU(di, steps), taken), di, steps);
        hn::StoreU(hn::IfThenElseZero(hn::RebindMask(di, alive), hn::Set(di, 1)), di,
                   reinterpret_cast<std::int32_t*>(pa.active + at));
        tally.exit_count += exits;
        tally.budget_count += out_of_steps;
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace tarvosk::engine::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarvosk::engine::cpu {

HWY_EXPORT(PushRange);
HWY_EXPORT(TargetName);

void push_range(const ProtonArrays& protons, std::size_t begin, std::size_t end,
                const physics::SimParams& params, const KernelField& field, physics::DetectorTally& tally) {
    HWY_DYNAMIC_DISPATCH(PushRange)(protons, begin, end, params, field, tally);
}

std::string instruction_set() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

std::vector<std::int64_t> available_targets() { return hwy::SupportedAndGeneratedTargets(); }

std::string target_name(std::int64_t target) { return hwy::TargetName(target); }

void restrict_targets(std::int64_t targets) { hwy::SetSupportedTargetsForTest(targets); }

}  // namespace tarvosk::engine::cpu
#endif
