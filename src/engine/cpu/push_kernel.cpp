// The vectorised push, compiled once per instruction set by Highway's
// foreach_target. The Boris step is src/physics's own (physics::boris_kdk and the
// field taps), instantiated with a lane type whose operations are Highway's IEEE
// single-precision ones; this file is built with -ffp-contract=off, as the
// reference is, so a lane's result is bit for bit the reference's on every
// target and width.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/push_kernel.cpp"
#include "engine/cpu/push_kernel.hpp"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "physics/boris.hpp"
#include "physics/constants.hpp"
#include "physics/push.hpp"

HWY_BEFORE_NAMESPACE();
namespace tarvosk::engine::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;

// ---------------------------------------------------------------------------
// The lane type: one proton per lane, with the operations src/physics uses.

struct LaneM {
    M m;
};

struct LaneF {
    V v;
    LaneF() = default;               // zero when value-initialised ({}), as Vec3T initialises its members
    HWY_INLINE LaneF(V x) : v(x) {}  // NOLINT(google-explicit-constructor)
    HWY_INLINE LaneF(float x) : v(hn::Set(D(), x)) {}  // NOLINT(google-explicit-constructor)
};

HWY_INLINE LaneF operator+(LaneF a, LaneF b) { return hn::Add(a.v, b.v); }
HWY_INLINE LaneF operator-(LaneF a, LaneF b) { return hn::Sub(a.v, b.v); }
HWY_INLINE LaneF operator*(LaneF a, LaneF b) { return hn::Mul(a.v, b.v); }
HWY_INLINE LaneF operator/(LaneF a, LaneF b) { return hn::Div(a.v, b.v); }
HWY_INLINE LaneM operator<(LaneF a, LaneF b) { return {hn::Lt(a.v, b.v)}; }
HWY_INLINE LaneM operator>(LaneF a, LaneF b) { return {hn::Gt(a.v, b.v)}; }
HWY_INLINE LaneM operator<=(LaneF a, LaneF b) { return {hn::Le(a.v, b.v)}; }
HWY_INLINE LaneM operator>=(LaneF a, LaneF b) { return {hn::Ge(a.v, b.v)}; }
HWY_INLINE LaneM operator&&(LaneM a, LaneM b) { return {hn::And(a.m, b.m)}; }
HWY_INLINE LaneM operator||(LaneM a, LaneM b) { return {hn::Or(a.m, b.m)}; }
HWY_INLINE LaneM operator!=(LaneM a, LaneM b) { return {hn::Xor(a.m, b.m)}; }
HWY_INLINE LaneM operator!(LaneM a) { return {hn::Not(a.m)}; }

HWY_INLINE LaneF lane_sqrt(LaneF x) { return hn::Sqrt(x.v); }
HWY_INLINE LaneF lane_floor(LaneF x) { return hn::Floor(x.v); }
HWY_INLINE LaneF lane_abs(LaneF x) { return hn::Abs(x.v); }
HWY_INLINE LaneF lane_min(LaneF a, LaneF b) { return hn::Min(a.v, b.v); }
HWY_INLINE LaneF lane_max(LaneF a, LaneF b) { return hn::Max(a.v, b.v); }
HWY_INLINE LaneM lane_is_finite(LaneF x) { return {hn::IsFinite(x.v)}; }
HWY_INLINE LaneF lane_select(LaneM m, LaneF a, LaneF b) { return hn::IfThenElse(m.m, a.v, b.v); }
HWY_INLINE bool any_lane(LaneM m) { return !hn::AllFalse(D(), m.m); }

// The lane-generic kernels of src/physics, built for this instruction set.
using physics::DomainBox;
using physics::GridAxis;
using physics::GridGeometry;
using physics::kInvSpeedOfLightSquaredF32;
using physics::LaneOf;
using physics::Vec3;
using physics::Vec3T;
#pragma push_macro("TARVOSK_LANE_REQUIRES")
#pragma push_macro("TARVOSK_LANE_INLINE")
#undef TARVOSK_LANE_REQUIRES
#undef TARVOSK_LANE_INLINE
#define TARVOSK_LANE_REQUIRES(F) requires(!std::is_same_v<F, float>)
#define TARVOSK_LANE_INLINE HWY_INLINE
#include "physics/lane_kernels-inl.hpp"
#pragma pop_macro("TARVOSK_LANE_INLINE")
#pragma pop_macro("TARVOSK_LANE_REQUIRES")

using Vec3L = Vec3T<LaneF>;

// ---------------------------------------------------------------------------
// The field at every lane's position: the taps in lanes; per lane the eight
// corners of its cell, one 16-byte copy each (the grid keeps a point's three
// components together); then the corners de-interleaved into lanes and blended
// there by the same trilinear as the reference's.

template <bool kElectric>
struct LaneSampler {
    const KernelField& field;
    const PaddedSampler& scalar;  // geometry, box and corner offsets

    // The trilinear blend of one grid at every lane's cell (point index `at`):
    // per lane the eight corners, as four 32-byte copies of x-neighbour pairs (or,
    // on a grid one point wide in x, eight 16-byte copies), then de-interleaved
    // into lanes and blended there; zero outside the box. (Packing each cell's
    // eight corners together measured no faster than this on the cone problem:
    // the copies, not the cache lines they touch, set the cost.)
    HWY_INLINE Vec3L blend(const float* grid, const std::int32_t* at, const GridTaps<LaneF>& taps,
                           LaneM inside) const {
        const D d;
        const std::size_t lanes = hn::Lanes(d);
        // Float offsets of the corners (i + 1, j + 1, k + 1) from the lower one.
        const std::ptrdiff_t ox = 4 * static_cast<std::ptrdiff_t>(scalar.corner[1]);
        const std::ptrdiff_t oy = 4 * static_cast<std::ptrdiff_t>(scalar.corner[2]);
        const std::ptrdiff_t oz = 4 * static_cast<std::ptrdiff_t>(scalar.corner[4]);
        V cx[8], cy[8], cz[8], w;
#if HWY_TARGET != HWY_SCALAR
        if (ox == 4) {
            // The two corners along x are neighbours in memory: per lane four 32-byte
            // copies, each (lower, upper) pair de-interleaved into the lanes of two
            // vectors of alternating corners, then split into even and odd lanes.
            HWY_ALIGN float pairs[4][8 * kLaneMultiple];
            constexpr std::size_t kPairStride = 8 * kLaneMultiple;
            for (std::size_t l = 0; l < lanes; ++l) {
                const float* p = grid + 4 * static_cast<std::ptrdiff_t>(at[l]);
                float* out = &pairs[0][8 * l];
                std::memcpy(out, p, 32);
                std::memcpy(out + kPairStride, p + oy, 32);
                std::memcpy(out + 2 * kPairStride, p + oz, 32);
                std::memcpy(out + 3 * kPairStride, p + oz + oy, 32);
            }
            for (int q = 0; q < 4; ++q) {
                V ax, ay, az, bx, by, bz;
                hn::LoadInterleaved4(d, pairs[q], ax, ay, az, w);
                hn::LoadInterleaved4(d, pairs[q] + 4 * lanes, bx, by, bz, w);
                cx[2 * q] = hn::ConcatEven(d, bx, ax);
                cx[2 * q + 1] = hn::ConcatOdd(d, bx, ax);
                cy[2 * q] = hn::ConcatEven(d, by, ay);
                cy[2 * q + 1] = hn::ConcatOdd(d, by, ay);
                cz[2 * q] = hn::ConcatEven(d, bz, az);
                cz[2 * q + 1] = hn::ConcatOdd(d, bz, az);
            }
        } else
#endif
        {
            HWY_ALIGN float copied[8][4 * kLaneMultiple];
            for (std::size_t l = 0; l < lanes; ++l) {
                const float* p = grid + 4 * static_cast<std::ptrdiff_t>(at[l]);
                float* out = &copied[0][4 * l];
                constexpr std::size_t kStride = 4 * kLaneMultiple;
                std::memcpy(out, p, 16);
                std::memcpy(out + kStride, p + ox, 16);
                std::memcpy(out + 2 * kStride, p + oy, 16);
                std::memcpy(out + 3 * kStride, p + oy + ox, 16);
                std::memcpy(out + 4 * kStride, p + oz, 16);
                std::memcpy(out + 5 * kStride, p + oz + ox, 16);
                std::memcpy(out + 6 * kStride, p + oz + oy, 16);
                std::memcpy(out + 7 * kStride, p + oz + oy + ox, 16);
            }
            for (int k = 0; k < 8; ++k) hn::LoadInterleaved4(d, copied[k], cx[k], cy[k], cz[k], w);
        }
        const Vec3L c[8] = {{cx[0], cy[0], cz[0]}, {cx[1], cy[1], cz[1]}, {cx[2], cy[2], cz[2]},
                            {cx[3], cy[3], cz[3]}, {cx[4], cy[4], cz[4]}, {cx[5], cy[5], cz[5]},
                            {cx[6], cy[6], cz[6]}, {cx[7], cy[7], cz[7]}};
        const Vec3L v = trilinear(c, taps.x.alpha, taps.y.alpha, taps.z.alpha);
        const LaneF zero(0.0f);
        return {lane_select(inside, v.x, zero), lane_select(inside, v.y, zero),
                lane_select(inside, v.z, zero)};
    }

    HWY_INLINE FieldAt<LaneF> operator()(Vec3L x) const {
        const DI di;
        const LaneM inside = !outside_box(x, scalar.box_min, scalar.box_max);
        const GridTaps<LaneF> taps = grid_taps(scalar.geometry, x);
        // Point index of the cell's lower corner; 0 for a lane outside the box (its
        // value is discarded), so every load stays within the grid.
        const VI ix = hn::ConvertTo(di, taps.x.cell.v);
        const VI iy = hn::ConvertTo(di, taps.y.cell.v);
        const VI iz = hn::ConvertTo(di, taps.z.cell.v);
        const auto nx = static_cast<std::int32_t>(field.nx);
        const auto nxy = static_cast<std::int32_t>(field.nx * field.ny);
        VI base = hn::Add(hn::Add(ix, hn::Mul(iy, hn::Set(di, nx))), hn::Mul(iz, hn::Set(di, nxy)));
        base = hn::IfThenElseZero(hn::RebindMask(di, inside.m), base);
        HWY_ALIGN std::int32_t at[kLaneMultiple];
        hn::Store(base, di, at);
        if constexpr (kElectric) {
            return {blend(field.b, at, taps, inside), blend(field.e, at, taps, inside)};
        } else {
            return {blend(field.b, at, taps, inside), {}};
        }
    }
};

// The field at one proton's position for the steps the scalar code takes:
// PaddedSampler's taps and blend, with a grid point's four floats (x, y, z, 0) in
// one 128-bit vector, on which the blend's products and sums are, lane by lane,
// the same IEEE operations as on the components of a Vec3.
#if HWY_TARGET != HWY_SCALAR
using D4 = hn::Full128<float>;
struct Point4 {
    hn::Vec<D4> v;
};
// A blend weight, the same in the four lanes.
struct Weight4 {
    hn::Vec<D4> v;
    HWY_INLINE Weight4(hn::Vec<D4> x) : v(x) {}           // NOLINT(google-explicit-constructor)
    HWY_INLINE Weight4(float x) : v(hn::Set(D4(), x)) {}  // NOLINT(google-explicit-constructor)
};
HWY_INLINE Weight4 operator-(Weight4 a, Weight4 b) { return hn::Sub(a.v, b.v); }
HWY_INLINE Point4 operator*(Point4 a, Weight4 s) { return {hn::Mul(a.v, s.v)}; }
HWY_INLINE Point4 operator+(Point4 a, Point4 b) { return {hn::Add(a.v, b.v)}; }
#endif

struct PointSampler {
    const PaddedSampler& padded;

    physics::FieldAt<float> operator()(Vec3 x) const {
#if HWY_TARGET == HWY_SCALAR
        return padded(x);
#else
        physics::FieldAt<float> out;
        if (physics::outside_box(x, padded.box_min, padded.box_max)) return out;
        const physics::GridTaps<float> taps = physics::grid_taps(padded.geometry, x);
        const KernelField& f = *padded.field;
        const std::size_t base = static_cast<std::size_t>(taps.x.cell) +
                                 static_cast<std::size_t>(f.nx) *
                                     (static_cast<std::size_t>(taps.y.cell) +
                                      static_cast<std::size_t>(f.ny) * static_cast<std::size_t>(taps.z.cell));
        auto blend = [&](const float* grid) {
            Point4 c[8];
            for (int k = 0; k < 8; ++k) {
                c[k] = {hn::LoadU(D4(), grid + 4 * (base + static_cast<std::size_t>(padded.corner[k])))};
            }
            HWY_ALIGN float v[4];
            hn::Store(trilinear(c, Weight4(taps.x.alpha), Weight4(taps.y.alpha), Weight4(taps.z.alpha)).v,
                      D4(), v);
            return Vec3{v[0], v[1], v[2]};
        };
        out.b = blend(f.b);
        if (f.e) out.e = blend(f.e);
        return out;
#endif
    }
};

// ---------------------------------------------------------------------------
// The lanes' protons: in registers while they step, in rows of a table (one row
// per state component) while the scalar code attends to some of them.

// A lane state: position and proper velocity (compensated), the fields at the
// position, and the position's signed distance from the detector plane.
struct LaneState {
    CompensatedVec3T<LaneF> pos;
    CompensatedVec3T<LaneF> vel;
    FieldAt<LaneF> field;
    LaneF distance;
};

enum Row : int {
    kPos = 0,        // position sum x, y, z
    kPosComp = 3,    // its compensation
    kVel = 6,        // proper velocity sum
    kVelComp = 9,    // its compensation
    kB = 12,         // B at the position
    kE = 15,         // E at the position
    kDistance = 18,  // signed distance from the detector plane
    kRows = 19
};

struct LaneRows {
    HWY_ALIGN float row[kRows][kLaneMultiple];

    physics::Vec3 get(int r, std::size_t l) const { return {row[r][l], row[r + 1][l], row[r + 2][l]}; }
    void put(int r, std::size_t l, physics::Vec3 v) {
        row[r][l] = v.x;
        row[r + 1][l] = v.y;
        row[r + 2][l] = v.z;
    }
    physics::ProtonState state(std::size_t l) const {
        return {{get(kPos, l), get(kPosComp, l)}, {get(kVel, l), get(kVelComp, l)}, {get(kB, l), get(kE, l)}};
    }
    void set_state(std::size_t l, const physics::ProtonState& s, const physics::StepConstants& c) {
        put(kPos, l, s.pos.sum);
        put(kPosComp, l, s.pos.comp);
        put(kVel, l, s.vel.sum);
        put(kVelComp, l, s.vel.comp);
        put(kB, l, s.field.b);
        put(kE, l, s.field.e);
        row[kDistance][l] = physics::plane_distance(s.pos.value(), c.plane_point, c.plane_normal);
    }

    HWY_INLINE Vec3L load3(int r) const {
        const D d;
        return {hn::Load(d, row[r]), hn::Load(d, row[r + 1]), hn::Load(d, row[r + 2])};
    }
    HWY_INLINE void store3(int r, const Vec3L& v) {
        const D d;
        hn::Store(v.x.v, d, row[r]);
        hn::Store(v.y.v, d, row[r + 1]);
        hn::Store(v.z.v, d, row[r + 2]);
    }
    template <bool kElectric>
    HWY_INLINE LaneState load() const {
        LaneState s;
        s.pos = {load3(kPos), load3(kPosComp)};
        s.vel = {load3(kVel), load3(kVelComp)};
        s.field.b = load3(kB);
        if constexpr (kElectric) s.field.e = load3(kE);
        s.distance = hn::Load(D(), row[kDistance]);
        return s;
    }
    template <bool kElectric>
    HWY_INLINE void store(const LaneState& s) {
        store3(kPos, s.pos.sum);
        store3(kPosComp, s.pos.comp);
        store3(kVel, s.vel.sum);
        store3(kVelComp, s.vel.comp);
        store3(kB, s.field.b);
        if constexpr (kElectric) store3(kE, s.field.e);
        hn::Store(s.distance.v, D(), row[kDistance]);
    }
};

// Each lane's proton and its bookkeeping.
struct LaneBook {
    HWY_ALIGN std::int32_t quota[kLaneMultiple];  // steps the proton may still take in this dispatch
    std::size_t proton[kLaneMultiple];            // its entry in the arrays
    std::uint32_t steps_at_load[kLaneMultiple];
    std::int32_t quota_at_load[kLaneMultiple];
    bool ends_in_budget[kLaneMultiple];  // its quota is cut by max_steps, not by the dispatch
};

// Hands out the protons of the queue's blocks one by one.
struct Cursor {
    BlockQueue& queue;
    std::size_t at = 0;
    std::size_t stop = 0;

    bool next(std::size_t& index) {
        if (at == stop) {
            const std::size_t b = queue.next.fetch_add(1, std::memory_order_relaxed);
            const std::size_t begin = b * queue.block;
            if (begin >= queue.end) return false;
            at = begin;
            stop = std::min(begin + queue.block, queue.end);
        }
        index = at++;
        return true;
    }
};

template <bool kElectric>
class Worker {
public:
    Worker(const ProtonArrays& pa, BlockQueue& queue, const physics::SimParams& params,
           const KernelField& field, physics::DetectorTally& tally)
        : pa_(pa),
          cursor_{queue},
          params_(params),
          c_(physics::step_constants(params)),
          scalar_(field, params),
          sampler_{field, scalar_},
          point_{scalar_},
          basis_(physics::detector_basis(params.detector_normal.xyz(), params.detector_up.xyz())),
          tally_(tally) {}

    void run() {
        const D d;
        const DI di;
        const std::size_t lanes = hn::Lanes(d);
        if (params_.steps_per_dispatch == 0) return;
        for (std::size_t l = 0; l < lanes; ++l) refill(l);
        const LaneF h(c_.h), dt(c_.dt);
        const bool straight = c_.straight_flight;
        std::uint8_t redo_bits[kLaneMultiple / 8], attention_bits[kLaneMultiple / 8];
        LaneState now = after_.load<kElectric>();
        VI quota = hn::Load(di, book_.quota);
        for (;;) {
            const M live = hn::RebindMask(d, hn::Gt(quota, hn::Zero(di)));
            if (hn::AllFalse(d, live)) return;

            // The state before the step, for the lanes that end it in the scalar code.
            before_.store<kElectric>(now);
            boris_kdk<kElectric>(now.pos, now.vel, now.field, h, dt, sampler_);

            // A lane whose step crossed the plane, became non-finite, or left the box
            // (straight flight; without it, the domain) ends its step in the
            // reference's scalar finish_step.
            const Vec3L x1 = now.pos.value();
            const Vec3L u1 = now.vel.value();
            const LaneF distance = plane_distance(x1, c_.plane_point, c_.plane_normal);
            const LaneM left =
                straight ? outside_box(x1, c_.box_min, c_.box_max) : outside_domain(x1, u1, c_.domain);
            const LaneM unusual = crosses_plane(now.distance, distance) || is_non_finite(x1, u1) || left;
            now.distance = distance;
            const M redo = hn::And(unusual.m, live);
            quota = hn::Sub(quota, hn::IfThenElseZero(hn::RebindMask(di, live), hn::Set(di, 1)));
            const M spent = hn::And(live, hn::RebindMask(d, hn::Eq(quota, hn::Zero(di))));
            const M attention = hn::Or(redo, spent);
            if (hn::AllFalse(d, attention)) continue;
            hn::Store(quota, di, book_.quota);
            after_.store<kElectric>(now);
            hn::StoreMaskBits(d, redo, redo_bits);
            hn::StoreMaskBits(d, attention, attention_bits);
            for (std::size_t l = 0; l < lanes; ++l) {
                if (bit(attention_bits, l)) attend(l, bit(redo_bits, l));
            }
            now = after_.load<kElectric>();
            quota = hn::Load(di, book_.quota);
        }
    }

private:
    static bool bit(const std::uint8_t* bits, std::size_t l) { return (bits[l / 8] >> (l % 8)) & 1; }

    // A lane whose step ends in the scalar finish_step, or whose proton has taken
    // its last step of the dispatch.
    void attend(std::size_t l, bool redo) {
        physics::ProtonState s = after_.state(l);
        bool alive = true;
        if (redo) {
            physics::Vec3 hit_pos;
            const physics::ProtonState before = before_.state(l);
            alive = ended(l, physics::finish_step<kElectric>(s, before, hit_pos, c_, point_), s, hit_pos);
        }
        if (!settle(l, s, alive)) refill(l);
    }

    // Records how a step ended: a hit or an exit ends the proton (false); a live
    // proton's new state goes into the table (true).
    bool ended(std::size_t l, physics::StepEnd how, physics::ProtonState& s, physics::Vec3 hit_pos) {
        switch (how) {
            case physics::StepEnd::Alive:
                after_.set_state(l, s, c_);
                return true;
            case physics::StepEnd::Hit:
                physics::record_hit(pa_.id[book_.proton[l]], hit_pos, s.vel.value(), params_, basis_, tally_);
                s.pos.set(hit_pos);
                end_ = physics::kParticleCrossed;
                return false;
            case physics::StepEnd::Exit:
                tally_.exit_count += 1;
                end_ = physics::kParticleEnded;
                return false;
        }
        return false;
    }

    // Keeps a live proton with steps left in its lane (true); otherwise writes it
    // back: ended, at the end of its dispatch, or (as physics::push_particle does at
    // its next iteration) out of steps.
    bool settle(std::size_t l, const physics::ProtonState& s, bool alive) {
        if (alive && book_.quota[l] > 0) return true;
        if (alive && book_.ends_in_budget[l]) {
            tally_.budget_count += 1;
            alive = false;
            end_ = physics::kParticleEnded;
        }
        finish(l, s, alive ? physics::kParticleActive : end_);
        return false;
    }

    // Writes a lane's proton back to the arrays with its state (physics::kParticle*).
    void finish(std::size_t l, const physics::ProtonState& s, std::uint32_t state) {
        const std::size_t i = book_.proton[l];
        pa_.x[i] = s.pos.sum.x;
        pa_.y[i] = s.pos.sum.y;
        pa_.z[i] = s.pos.sum.z;
        pa_.cx[i] = s.pos.comp.x;
        pa_.cy[i] = s.pos.comp.y;
        pa_.cz[i] = s.pos.comp.z;
        pa_.ux[i] = s.vel.sum.x;
        pa_.uy[i] = s.vel.sum.y;
        pa_.uz[i] = s.vel.sum.z;
        pa_.cux[i] = s.vel.comp.x;
        pa_.cuy[i] = s.vel.comp.y;
        pa_.cuz[i] = s.vel.comp.z;
        pa_.steps[i] =
            book_.steps_at_load[l] + static_cast<std::uint32_t>(book_.quota_at_load[l] - book_.quota[l]);
        pa_.active[i] = state;
    }

    // Gives a lane the next proton that still needs a step, or leaves it empty
    // (quota 0). A proton outside the field box takes its straight segment here.
    void refill(std::size_t l) {
        std::size_t i = 0;
        while (cursor_.next(i)) {
            if (pa_.active[i] != physics::kParticleActive) continue;
            const std::uint32_t steps = pa_.steps[i];
            if (steps >= params_.max_steps) {
                tally_.budget_count += 1;
                pa_.active[i] = physics::kParticleEnded;
                continue;
            }
            const std::uint32_t left = params_.max_steps - steps;
            const std::uint32_t quota = std::min(left, params_.steps_per_dispatch);
            book_.proton[l] = i;
            book_.steps_at_load[l] = steps;
            book_.quota_at_load[l] = static_cast<std::int32_t>(quota);
            book_.quota[l] = static_cast<std::int32_t>(quota);
            book_.ends_in_budget[l] = left < params_.steps_per_dispatch;
            physics::ProtonState s{{{pa_.x[i], pa_.y[i], pa_.z[i]}, {pa_.cx[i], pa_.cy[i], pa_.cz[i]}},
                                   {{pa_.ux[i], pa_.uy[i], pa_.uz[i]}, {pa_.cux[i], pa_.cuy[i], pa_.cuz[i]}},
                                   {}};
            if (c_.straight_flight && physics::outside_box(s.pos.value(), c_.box_min, c_.box_max)) {
                book_.quota[l] -= 1;
                physics::Vec3 hit_pos;
                const bool alive =
                    ended(l, physics::push_step<kElectric>(s, hit_pos, c_, point_), s, hit_pos);
                if (settle(l, s, alive)) return;
                continue;
            }
            s.field = point_(s.pos.value());
            after_.set_state(l, s, c_);
            return;
        }
        book_.quota[l] = 0;
    }

    const ProtonArrays& pa_;
    Cursor cursor_;
    const physics::SimParams& params_;
    const physics::StepConstants c_;
    const PaddedSampler scalar_;
    const LaneSampler<kElectric> sampler_;
    const PointSampler point_;  // the same for one proton
    const physics::DetectorBasis basis_;
    physics::DetectorTally& tally_;
    // How the last proton that ended in `ended` ended (physics::kParticle*).
    std::uint32_t end_ = physics::kParticleEnded;
    LaneRows before_;  // the lanes before their last step
    LaneRows after_;   // after it, and where the scalar code leaves its results
    LaneBook book_;
};

void PushBlocks(const ProtonArrays& pa, BlockQueue& queue, const physics::SimParams& params,
                const KernelField& field, physics::DetectorTally& tally) {
    if (field.e) {
        Worker<true>(pa, queue, params, field, tally).run();
    } else {
        Worker<false>(pa, queue, params, field, tally).run();
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace tarvosk::engine::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tarvosk::engine::cpu {

HWY_EXPORT(PushBlocks);
HWY_EXPORT(TargetName);

std::vector<float> padded_points(std::span<const float> xyz) {
    const std::size_t points = xyz.size() / 3;
    std::vector<float> out(4 * points, 0.0f);
    for (std::size_t i = 0; i < points; ++i) {
        out[4 * i] = xyz[3 * i];
        out[4 * i + 1] = xyz[3 * i + 1];
        out[4 * i + 2] = xyz[3 * i + 2];
    }
    return out;
}

PaddedSampler::PaddedSampler(const KernelField& f, const physics::SimParams& params)
    : field(&f),
      geometry(physics::grid_geometry(params.field_min.xyz(), params.field_max.xyz(), f.nx, f.ny, f.nz)),
      box_min(params.field_min.xyz()),
      box_max(params.field_max.xyz()) {
    const auto ox = static_cast<std::int32_t>(geometry.x.upper_offset);
    const auto oy = static_cast<std::int32_t>(geometry.y.upper_offset * f.nx);
    const auto oz = static_cast<std::int32_t>(geometry.z.upper_offset * f.nx * f.ny);
    for (int c = 0; c < 8; ++c) corner[c] = ((c & 1) ? ox : 0) + ((c & 2) ? oy : 0) + ((c & 4) ? oz : 0);
}

physics::FieldAt<float> PaddedSampler::operator()(physics::Vec3 x) const {
    physics::FieldAt<float> out;
    if (physics::outside_box(x, box_min, box_max)) return out;
    const physics::GridTaps<float> taps = physics::grid_taps(geometry, x);
    const std::size_t base =
        static_cast<std::size_t>(taps.x.cell) +
        static_cast<std::size_t>(field->nx) *
            (static_cast<std::size_t>(taps.y.cell) +
             static_cast<std::size_t>(field->ny) * static_cast<std::size_t>(taps.z.cell));
    auto blend = [&](const float* grid) {
        physics::Vec3 c[8];
        for (int k = 0; k < 8; ++k) {
            const float* p = grid + 4 * (base + static_cast<std::size_t>(corner[k]));
            c[k] = {p[0], p[1], p[2]};
        }
        return physics::trilinear(c, taps.x.alpha, taps.y.alpha, taps.z.alpha);
    };
    out.b = blend(field->b);
    if (field->e) out.e = blend(field->e);
    return out;
}

void push_blocks(const ProtonArrays& protons, BlockQueue& queue, const physics::SimParams& params,
                 const KernelField& field, physics::DetectorTally& tally) {
    HWY_DYNAMIC_DISPATCH(PushBlocks)(protons, queue, params, field, tally);
}

std::string instruction_set() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

std::vector<std::int64_t> available_targets() { return hwy::SupportedAndGeneratedTargets(); }

std::string target_name(std::int64_t target) { return hwy::TargetName(target); }

void restrict_targets(std::int64_t targets) { hwy::SetSupportedTargetsForTest(targets); }

}  // namespace tarvosk::engine::cpu
#endif
