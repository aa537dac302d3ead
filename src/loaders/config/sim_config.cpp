/*
 * Turns a read TOML deck (DeckConfig) or a legacy RawConfig into SimConfig, with the source
 * geometry in single precision and lengths in metres, and writes SimConfig back out as JSON.
 * from_deck and from_raw follow the same path. They first forward the reader's warnings, then fill
 * the time-step settings and check the particle count. Next they build the source geometry through
 * the shared helpers (resolve_direction, half_angle_rad, disk_radius_m), set energy and detector,
 * and only at the end run the range checks (check_deck_numbers or check_raw_numbers). Those checks
 * dereference positions that the geometry step has already proven present. apply_overrides edits a
 * DeckConfig in place, one override at a time.
 */
#include "loaders/config/sim_config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/config/checks.hpp"
#include "loaders/config/deck.hpp"
#include "loaders/config/legacy_json.hpp"
#include "physics/kinematics.hpp"

namespace tarvosk::loaders::config {

namespace {

// Log target for the warnings and override messages below.
constexpr std::string_view kTarget = "tarvosk::loaders::config";

// pi/180 and pi rounded to single precision, as the angle conversions use them.
constexpr float kDegToRadF32 = 0.017453292f;
// half_angle_rad multiplies by kPiF32 and then divides by 180, while the angular spread multiplies
// by kDegToRadF32. The two conversions may therefore round differently in the last bit.
constexpr float kPiF32 = 3.1415927f;
// 0.03 m, the 30 mm named in the default-radius warnings.
constexpr double kDefaultBeamRadiusM = 0.03;
// Used only by from_deck when numerics.max_steps is absent; the legacy format requires max_steps.
constexpr std::uint32_t kDefaultMaxSteps = 10000;
// The largest stated accuracy, um (a metre: beyond any detector).
constexpr double kMaxAccuracyUm = 1e6;
// Legacy detector derived from a source-side distance: 0.5 m x 0.5 m.
constexpr double kLegacyDetectorSizeM = 0.5;

// +x: the default beam direction, and also the default detector normal in the legacy path.
constexpr Vec3f kDefaultDirection{1.0f, 0.0f, 0.0f};
// +y: the default detector "up" in the legacy path.
constexpr Vec3f kDefaultUp{0.0f, 1.0f, 0.0f};

// To single precision, component by component.
Vec3f to_f32(const std::array<double, 3>& v) {
    // Narrows without normalising, so directions passed through here (parallel beam direction,
    // detector normal and up) keep the length they were given.
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// A point in millimetres to metres, scaled in double precision and then stored
// in single precision (-80 mm -> -0.08f exactly as written).
Vec3f mm_to_m_f32(const std::array<double, 3>& v) {
    return {static_cast<float>(v[0] * 0.001), static_cast<float>(v[1] * 0.001),
            static_cast<float>(v[2] * 0.001)};
}

// Single-precision Euclidean length; callers compare it with 0 before dividing.
float norm(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Does no zero check; resolve_direction refuses a zero length before calling this.
Vec3f divided(const Vec3f& v, float length) { return {v[0] / length, v[1] / length, v[2] / length}; }

// The wording of one input format's direction messages, and the keys that
// non-finite values are reported under.
struct DirectionMessages {
    std::string both;            // direction and aim point both given
    std::string missing;         // neither given, direction required
    std::string zero_direction;  // a zero-length direction
    std::string aim_at_origin;   // an aim point equal to the origin
    // Default keys for deck messages; legacy_messages replaces only direction_key.
    std::string direction_key = "source.direction";
    std::string aim_key = "source.aim_at_mm";
};

// Fills the four message fields and leaves both keys at their defaults.
DirectionMessages deck_messages(std::string_view source) {
    return {
        fmt::format("source type \"{}\": specify either direction or aim_at_mm, not both", source),
        fmt::format("source type \"{}\": requires direction or aim_at_mm", source),
        fmt::format("source type \"{}\": direction has zero length", source),
        fmt::format("source type \"{}\": aim_at_mm equals the source position, so it gives no direction",
                    source),
    };
}

// `direction_key` is the key the candidate direction came from ("direction", or
// "normal" for a legacy disk).
DirectionMessages legacy_messages(std::string_view source, std::string_view direction_key = "direction") {
    // The fifth value sets direction_key, so a legacy disk reports a non-finite "normal" under
    // "source.normal"; aim_key keeps its default.
    return {
        fmt::format("source_type=\"{}\": specify either 'direction' or 'aim_at_mm', not both", source),
        fmt::format("source_type=\"{}\": requires 'direction' or 'aim_at_mm'", source),
        fmt::format("source_type=\"{}\": '{}' has zero length", source, direction_key),
        fmt::format("source_type=\"{}\": 'aim_at_mm' equals the source position, so it gives no direction",
                    source),
        fmt::format("source.{}", direction_key),
    };
}

// Logs a conversion warning and, when asked, keeps it for the run's record.
void warn(std::vector<std::string>* sink, std::string message) {
    // Always logs; `sink` may be null, and then the message is only logged.
    log::warn(kTarget, "{}", message);
    if (sink) sink->push_back(std::move(message));
}

// Beam direction from an explicit direction (normalised) or an aim point in mm
// (the unit vector from `origin_m` towards it); [1, 0, 0] when neither is given
// and none is required. All arithmetic in single precision. A zero-length
// result would divide by zero and send NaN protons, so it is refused.
Result<Vec3f> resolve_direction(const std::optional<std::array<double, 3>>& direction,
                                const std::optional<std::array<double, 3>>& aim_at_mm, const Vec3f& origin_m,
                                bool required, const DirectionMessages& messages) {
    // Giving both inputs is refused before either is examined. The zero-length test runs before
    // the finiteness check, so NaN components, whose length is NaN rather than 0, are left to
    // checks::direction. A double too small for float, such as 1e-50 in every component, becomes a
    // zero-length float vector and is refused. Example: [3, 4, 0] has length 5 and gives [0.6,
    // 0.8, 0].
    if (direction && aim_at_mm) return fail(messages.both);
    if (direction) {
        const Vec3f d = to_f32(*direction);
        const float length = norm(d);
        if (length == 0.0f) return fail(messages.zero_direction);
        if (auto r = checks::direction(messages.direction_key, *direction); !r) return fail(r.error());
        return divided(d, length);
    }
    if (aim_at_mm) {
        // The aim point is range-checked in mm before conversion. Example: a position of [10, 0,
        // 0] mm and an aim of [10, 0, 0] mm both become 0.01f, the difference is exactly zero, and
        // the aim is refused.
        if (auto r = checks::point(messages.aim_key, *aim_at_mm, checks::kMm); !r) return fail(r.error());
        // Converted exactly like the source position, so that aiming at the
        // source itself gives a zero vector rather than rounding noise.
        const Vec3f aim = mm_to_m_f32(*aim_at_mm);
        const Vec3f v{aim[0] - origin_m[0], aim[1] - origin_m[1], aim[2] - origin_m[2]};
        const float length = norm(v);
        if (length == 0.0f) return fail(messages.aim_at_origin);
        return divided(v, length);
    }
    // Only the pencil callers pass required = true; point and disk fall back to +x.
    if (required) return fail(messages.missing);
    return kDefaultDirection;
}

// Example: 90 deg gives 90 × 3.1415927 / 180 ≈ 1.5707964 rad; an absent angle gives 0, a
// pencil-like cone.
float half_angle_rad(const std::optional<double>& cone_half_angle_deg) {
    return cone_half_angle_deg ? static_cast<float>(*cone_half_angle_deg) * kPiF32 / 180.0f : 0.0f;
}

// Example: 500 um gives 500 × 1e-6 = 5e-4 m; an absent radius gives 0.
float disk_radius_m(const std::optional<double>& radius_um) {
    return radius_um ? static_cast<float>(*radius_um) * 1e-6f : 0.0f;
}

// 4294967295 is accepted and 4294967296 refused. Zero passes here and is refused later by the
// at_least_one check.
Result<std::uint32_t> checked_particle_count(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail("n_particles exceeds u32 max");
    return static_cast<std::uint32_t>(n);
}

// Stores the MeV value together with the joules and speed derived from it, so the three always
// agree.
void set_energy(SimSourceConfig& source, double energy_mev) {
    const ProtonKinematics k = proton_kinematics(energy_mev);
    source.particle_energy_mev = energy_mev;
    source.energy_j = k.energy_j;
    source.particle_speed_m_s = k.speed_m_s;
}

}  // namespace

// Energy in joules by a fixed factor; the speed comes from physics::speed_from_energy.
ProtonKinematics proton_kinematics(double energy_mev) {
    return {energy_mev * kJoulesPerMeV, physics::speed_from_energy(energy_mev)};
}

// Example: "runs/a.toml" with "b.bfld" gives "runs/b.bfld", and "a.toml" gives "./b.bfld". An
// absolute `file` replaces the base, by the std::filesystem `/` rule.
std::filesystem::path beside_deck(const std::filesystem::path& deck, const std::filesystem::path& file) {
    const std::filesystem::path base =
        deck.has_parent_path() ? deck.parent_path() : std::filesystem::path(".");
    return base / file;
}

// Indexes by variant position, so it relies on SimSourceGeometry listing its alternatives as
// parallel, pencil, point, disk.
std::string_view geometry_tag(const SimSourceGeometry& geometry) {
    static constexpr std::string_view kTags[] = {"parallel", "pencil", "point", "disk"};
    return kTags[geometry.index()];
}

// Refuses an absent position with the deck's wording; the value itself is checked later.
Result<void> deck_require_position(const std::optional<std::array<double, 3>>& position_mm,
                                   std::string_view source) {
    if (position_mm) return {};
    return fail(fmt::format("source type \"{}\" requires position_mm", source));
}

// resolve_direction with deck-format messages and default error keys.
Result<Vec3f> deck_resolve_direction(const std::optional<std::array<double, 3>>& direction,
                                     const std::optional<std::array<double, 3>>& aim_at_mm,
                                     const Vec3f& origin_m, std::string_view source, bool required) {
    return resolve_direction(direction, aim_at_mm, origin_m, required, deck_messages(source));
}

// ---------------------------------------------------------------------------
// Overrides

Result<void> apply_override(DeckConfig& deck, const overrides::ConfigOverride& o) {
    // The key must already be in its canonical spelling: an alias that resolves to a different
    // canonical key is treated as an internal error, so callers canonicalise first. A success is
    // logged only after `apply` returns.
    const overrides::OverrideKey* key = overrides::find_override_key(o.key);
    if (key == nullptr || key->canonical != o.key) {
        return fail(fmt::format("Internal: unhandled canonical override key {}", debug(o.key)));
    }
    if (auto r = key->apply(deck, o.key, o.value); !r) return r;
    log::info(kTarget, "  override applied: {}={}", o.key, o.value);
    return {};
}

// Stops at the first failure; overrides applied before it stay in `deck`.
Result<void> apply_overrides(DeckConfig& deck, std::span<const overrides::ConfigOverride> list) {
    for (const auto& o : list) {
        if (auto r = apply_override(deck, o); !r) return r;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Deck conversion

namespace {

// The numbers of a deck that the conversion does not already refuse, in the
// order of the deck's tables; only the keys the source type uses are checked.
Result<void> check_deck_numbers(const DeckConfig& deck) {
    namespace k = checks;
    // Each result is handed to `check`, and check.result() gives the outcome. The disk center and
    // the point or pencil position are dereferenced unchecked, because from_deck runs this only
    // after refusing a missing one; an unknown type returns before reaching it.
    const DeckSourceBlock& s = deck.source;
    const DeckDetectorBlock& d = deck.detector;
    k::Checks check;
    check(k::finite_f32("field.scale_B", deck.field.scale_B));
    check(k::finite_f32("field.scale_E", deck.field.scale_E));
    check(k::at_least_one("source.n_particles", s.n_particles));
    check(k::positive_up_to("source.energy_MeV", s.energy_MeV, k::kMaxEnergyMeV, "MeV"));
    check(k::within("source.energy_spread_percent", s.energy_spread_percent, 0.0, k::kMaxSpreadPercent, "%"));
    if (s.temperature_MeV) {
        check(k::positive_up_to("source.temperature_MeV", *s.temperature_MeV, k::kMaxEnergyMeV, "MeV"));
    }
    if (s.cutoff_mev) check(k::positive_up_to("source.cutoff_mev", *s.cutoff_mev, k::kMaxEnergyMeV, "MeV"));
    // The parallel beam's direction and center are checked only when given, since both have
    // defaults.
    if (s.type == "parallel") {
        if (s.direction) check(k::direction("source.direction", *s.direction));
        if (s.beam_radius_mm) check(k::length("source.beam_radius_mm", *s.beam_radius_mm, k::kMm));
        if (s.source_distance_mm)
            check(k::length("source.source_distance_mm", *s.source_distance_mm, k::kMm));
        check(k::within("source.angular_spread_deg", s.angular_spread_deg, 0.0, 180.0, "deg"));
        if (s.center_mm) check(k::point("source.center_mm", *s.center_mm, k::kMm));
    } else {
        if (s.type == "disk") {
            check(k::point("source.center_mm", *s.center_mm, k::kMm));
            if (s.radius_um) check(k::length("source.radius_um", *s.radius_um, k::kUm));
        } else {
            check(k::point("source.position_mm", *s.position_mm, k::kMm));
        }
        // Pencil sources have no cone, so the half-angle is checked only for point and disk.
        if (s.type != "pencil" && s.cone_half_angle_deg) {
            check(k::within("source.cone_half_angle_deg", *s.cone_half_angle_deg, 0.0, 180.0, "deg"));
        }
    }
    // The detector fields are plain values in the deck block, so they are always checked.
    check(k::point("detector.center_mm", d.center_mm, k::kMm));
    check(k::axes("detector.normal", d.normal, "detector.up", d.up));
    check(k::length("detector.width_mm", d.width_mm, k::kMm, true));
    check(k::length("detector.height_mm", d.height_mm, k::kMm, true));
    check(k::pixels("detector.pixels", d.pixels));
    // The 1e-12 factor states dt_ps in seconds for the time-step check.
    if (deck.numerics.dt_ps) check(checks::time_step("numerics.dt_ps", *deck.numerics.dt_ps, 1e-12, "ps"));
    if (deck.numerics.max_steps) check(k::at_least_one("numerics.max_steps", *deck.numerics.max_steps));
    if (deck.numerics.accuracy_um) {
        check(k::positive_up_to("numerics.accuracy_um", *deck.numerics.accuracy_um, kMaxAccuracyUm, "um"));
    }
    check(k::non_negative("detector_response.blur_sigma_um", deck.detector_response.blur_sigma_um));
    check(
        k::non_negative_f32("detector_response.background_counts", deck.detector_response.background_counts));
    return check.result();
}

}  // namespace

// Warnings from the reader are forwarded first. An absent dt_ps leaves dt_s at 0 with
// dt_was_supplied false; for example, dt_ps = 0.5 gives 5e-13 s. straight_flight defaults to true
// and accuracy to kDefaultAccuracyM.
Result<SimConfig> SimConfig::from_deck(const DeckConfig& deck, std::vector<std::string>* warnings) {
    for (const std::string& w : deck.warnings) warn(warnings, w);
    SimConfig c;
    c.dt_s = deck.numerics.dt_ps ? *deck.numerics.dt_ps * 1e-12 : 0.0;
    c.dt_was_supplied = deck.numerics.dt_ps.has_value();
    c.max_steps = deck.numerics.max_steps.value_or(kDefaultMaxSteps);
    c.accuracy_m = deck.numerics.accuracy_um ? *deck.numerics.accuracy_um * 1e-6 : kDefaultAccuracyM;
    c.accuracy_was_supplied = deck.numerics.accuracy_um.has_value();
    c.straight_flight = deck.numerics.straight_flight.value_or(true);

    const DeckSourceBlock& s = deck.source;
    // An oversized count is refused before any geometry is built.
    auto n = checked_particle_count(s.n_particles);
    if (!n) return fail(std::move(n.error()));

    // Unlike the other types, the deck's parallel direction is only narrowed and not normalised.
    // The radius stays in double precision; for example, 25 mm gives 0.025 m.
    if (s.type == "parallel") {
        ParallelGeometry g;
        g.direction = s.direction ? to_f32(*s.direction) : kDefaultDirection;
        if (s.center_mm) g.center_m = mm_to_m_f32(*s.center_mm);
        if (s.beam_radius_mm) {
            g.radius_m = *s.beam_radius_mm * 0.001;
        } else {
            g.radius_m = kDefaultBeamRadiusM;
            warn(warnings, "Deck: beam_radius_mm not set, defaulting to 30 mm");
        }
        g.angular_spread_rad = static_cast<float>(s.angular_spread_deg) * kDegToRadF32;
        if (s.source_distance_mm) c.source.source_distance_m = *s.source_distance_mm * 0.001;
        c.source.geometry = g;
    } else if (s.type == "disk") {
        // A disk needs a center; with no direction or aim point it faces +x.
        if (!s.center_mm) return fail("source type \"disk\" requires center_mm");
        DiskGeometry g;
        g.center_m = mm_to_m_f32(*s.center_mm);
        auto d = deck_resolve_direction(s.direction, s.aim_at_mm, g.center_m, "disk", false);
        if (!d) return fail(std::move(d.error()));
        g.direction = *d;
        g.radius_m = disk_radius_m(s.radius_um);
        g.half_angle_rad = half_angle_rad(s.cone_half_angle_deg);
        c.source.geometry = g;
    } else if (s.type == "point" || s.type == "pencil") {
        if (auto r = deck_require_position(s.position_mm, s.type); !r) return fail(std::move(r.error()));
        const Vec3f position = mm_to_m_f32(*s.position_mm);
        const bool pencil = s.type == "pencil";
        auto d = deck_resolve_direction(s.direction, s.aim_at_mm, position, s.type, pencil);
        if (!d) return fail(std::move(d.error()));
        if (pencil) {
            c.source.geometry = PencilGeometry{position, *d};
        } else {
            c.source.geometry = PointGeometry{position, *d, half_angle_rad(s.cone_half_angle_deg)};
        }
    } else {
        return fail(
            fmt::format("Unknown source type: {}. Use: parallel, pencil, point, disk", debug(s.type)));
    }

    // The common source fields are copied as they stand; energy_spread_percent is not optional in
    // the deck block.
    c.source.n_particles = *n;
    c.source.energy_spread_percent = s.energy_spread_percent;
    c.source.temperature_mev = s.temperature_MeV;
    c.source.cutoff_mev = s.cutoff_mev;
    c.source.seed = s.seed;
    set_energy(c.source, s.energy_MeV);

    const DeckDetectorBlock& d = deck.detector;
    // The detector center is kept in double precision, unlike the source geometry.
    c.detector.center_m = Vec3d{d.center_mm[0] * 0.001, d.center_mm[1] * 0.001, d.center_mm[2] * 0.001};
    c.detector.width_m = d.width_mm * 0.001;
    c.detector.height_m = d.height_mm * 0.001;
    c.detector.normal = to_f32(d.normal);
    c.detector.up = to_f32(d.up);
    c.detector.pixels = d.pixels;

    c.field_path = deck.field.path;
    if (deck.field.e_path) c.e_field_path = *deck.field.e_path;
    // An unrecognised format name is refused. An absent one leaves the default format, which
    // to_json treats as Auto and omits.
    if (deck.field.format) {
        const auto format = tarvosk::loaders::field::parse_field_format(*deck.field.format);
        if (!format) {
            return fail(
                fmt::format("field.format = {}: use \"bfld\" or \"openpmd\" (or leave it out to have "
                            "the file tell)",
                            debug(*deck.field.format)));
        }
        c.field_source.format = *format;
    }
    c.field_source.iteration = deck.field.iteration;
    c.scale_b = deck.field.scale_B;
    c.scale_e = deck.field.scale_E;
    c.detector_response = deck.detector_response;
    // The range checks run last, after every required value is known to be present.
    if (auto r = check_deck_numbers(deck); !r) return fail(std::move(r.error()));
    return c;
}

// ---------------------------------------------------------------------------
// Legacy JSON conversion

namespace {

// The detector implied by a legacy parallel source: a distance in metres and an optional normal.
struct LegacyDetector {
    double distance_m;
    std::optional<RawVec3> normal;
};

// A parallel beam's geometry, with the legacy detector distance it may carry.
ParallelGeometry legacy_parallel(const RawParallelBeamSource& s, SimSourceConfig& source,
                                 std::optional<LegacyDetector>& legacy_detector,
                                 std::vector<std::string>* warnings) {
    // beam_radius_mm wins over the deprecated metres key, and an absent radius defaults to 30 mm
    // with a warning. beam_center is already in metres, so it is only narrowed, not scaled. The
    // angular-spread warning fires for any value that is not exactly 0. detector_distance_mm wins
    // over "detector_distance"; from_raw uses the result only when there is no "detector" block.
    ParallelGeometry g;
    if (s.beam_radius_mm) {
        g.radius_m = *s.beam_radius_mm * 0.001;
    } else if (s.beam_radius) {
        g.radius_m = *s.beam_radius;
        warn(warnings, "Config: 'beam_radius' (metres) is deprecated — use 'beam_radius_mm'");
    } else {
        g.radius_m = kDefaultBeamRadiusM;
        warn(warnings, "Config: 'beam_radius_mm' not set, defaulting to 30 mm");
    }
    g.direction = s.beam_direction ? to_f32(*s.beam_direction) : kDefaultDirection;
    if (s.beam_center) g.center_m = to_f32(*s.beam_center);
    if (s.source_distance_mm) source.source_distance_m = *s.source_distance_mm * 0.001;
    g.angular_spread_rad = static_cast<float>(s.angular_spread_deg) * kDegToRadF32;
    if (s.angular_spread_deg != 0.0 || std::isnan(s.angular_spread_deg)) {
        warn(warnings, fmt::format("Config: angular_spread_deg = {}°. If this was set via the legacy "
                                   "'angular_spread' key (radians), migrate by multiplying the original "
                                   "value by 180/π.",
                                   fixed(s.angular_spread_deg, 4)));
    }
    if (s.detector_distance_mm) {
        legacy_detector = LegacyDetector{*s.detector_distance_mm * 0.001, s.detector_normal};
    } else if (s.detector_distance) {
        legacy_detector = LegacyDetector{*s.detector_distance, s.detector_normal};
        warn(warnings,
             "Config: 'detector_distance' (metres) is deprecated — use a top-level 'detector' block with "
             "'center_mm'");
    }
    return g;
}

// A legacy pencil requires a position and a direction or aim point.
Result<SimSourceGeometry> legacy_pencil(const RawPencilSource& s) {
    if (!s.position_mm) return fail("source_type=\"pencil\" requires 'position_mm'");
    const Vec3f position = mm_to_m_f32(*s.position_mm);
    auto d = resolve_direction(s.direction, s.aim_at_mm, position, true, legacy_messages("pencil"));
    if (!d) return fail(std::move(d.error()));
    return PencilGeometry{position, *d};
}

// A legacy point source falls back to +x when neither a direction nor an aim point is given.
Result<SimSourceGeometry> legacy_point(const RawPointSource& s) {
    if (!s.position_mm) return fail("source_type=\"point\" requires 'position_mm'");
    const Vec3f position = mm_to_m_f32(*s.position_mm);
    auto d = resolve_direction(s.direction, s.aim_at_mm, position, false, legacy_messages("point"));
    if (!d) return fail(std::move(d.error()));
    return PointGeometry{position, *d, half_angle_rad(s.cone_half_angle_deg)};
}

// This test runs before resolve_direction, so "normal" together with "aim_at_mm" gets the disk
// message rather than the generic "both" one. The error key follows whichever of direction or
// normal was used.
Result<SimSourceGeometry> legacy_disk(const RawDiskSource& s) {
    if (!s.center_mm) return fail("source_type=\"disk\" requires 'center_mm'");
    DiskGeometry g;
    g.center_m = mm_to_m_f32(*s.center_mm);
    // `direction` wins over `normal`; either excludes an aim point.
    const auto& candidate = s.direction ? s.direction : s.normal;
    if (candidate && s.aim_at_mm) {
        return fail("source_type=\"disk\": specify at most one of 'direction'/'normal' and 'aim_at_mm'");
    }
    auto d = resolve_direction(candidate, s.aim_at_mm, g.center_m, false,
                               legacy_messages("disk", s.direction ? "direction" : "normal"));
    if (!d) return fail(std::move(d.error()));
    g.direction = *d;
    g.radius_m = disk_radius_m(s.radius_um);
    g.half_angle_rad = half_angle_rad(s.cone_half_angle_deg);
    return g;
}

}  // namespace

namespace {

// The numbers of a legacy configuration that the conversion does not already
// refuse, named by their JSON keys (an alias by its main key).
Result<void> check_raw_numbers(const RawConfig& raw) {
    namespace k = checks;
    // The position and center are dereferenced unchecked, because from_raw has already refused
    // their absence. The legacy detector distances and normal are checked only when no "detector"
    // block exists, which matches from_raw using them only then. The axes check uses the same
    // [1,0,0] and [0,1,0] defaults that from_raw fills in.
    k::Checks check;
    const RawCommonSource& common =
        std::visit([](const auto& s) -> const RawCommonSource& { return s.common; }, raw.source);
    check(k::at_least_one("source.n_particles", common.n_particles));
    check(k::positive_up_to("source.energy_MeV", common.energy_MeV, k::kMaxEnergyMeV, "MeV"));
    if (common.energy_spread_percent) {
        check(k::within("source.energy_spread_percent", *common.energy_spread_percent, 0.0,
                        k::kMaxSpreadPercent, "%"));
    }
    if (common.temperature_mev) {
        check(k::positive_up_to("source.temperature_mev", *common.temperature_mev, k::kMaxEnergyMeV, "MeV"));
    }
    if (common.cutoff_mev)
        check(k::positive_up_to("source.cutoff_mev", *common.cutoff_mev, k::kMaxEnergyMeV, "MeV"));
    if (const auto* p = std::get_if<RawParallelBeamSource>(&raw.source)) {
        if (p->beam_center) check(k::point("source.beam_center", *p->beam_center, k::kMetres));
        if (p->beam_direction) check(k::direction("source.beam_direction", *p->beam_direction));
        if (p->beam_radius_mm) {
            check(k::length("source.beam_radius_mm", *p->beam_radius_mm, k::kMm));
        } else if (p->beam_radius) {
            check(k::length("source.beam_radius", *p->beam_radius, k::kMetres));
        }
        if (p->source_distance_mm)
            check(k::length("source.source_distance_mm", *p->source_distance_mm, k::kMm));
        check(k::within("source.angular_spread_deg", p->angular_spread_deg, 0.0, 180.0, "deg"));
        if (!raw.detector) {
            if (p->detector_distance_mm) {
                check(k::length("source.detector_distance_mm", *p->detector_distance_mm, k::kMm));
            } else if (p->detector_distance) {
                check(k::length("source.detector_distance", *p->detector_distance, k::kMetres));
            }
            if (p->detector_normal) check(k::direction("source.detector_normal", *p->detector_normal));
        }
    } else if (const auto* pencil = std::get_if<RawPencilSource>(&raw.source)) {
        check(k::point("source.position_mm", *pencil->position_mm, k::kMm));
    } else if (const auto* point = std::get_if<RawPointSource>(&raw.source)) {
        check(k::point("source.position_mm", *point->position_mm, k::kMm));
        if (point->cone_half_angle_deg) {
            check(k::within("source.cone_half_angle_deg", *point->cone_half_angle_deg, 0.0, 180.0, "deg"));
        }
    } else if (const auto* disk = std::get_if<RawDiskSource>(&raw.source)) {
        check(k::point("source.center_mm", *disk->center_mm, k::kMm));
        if (disk->radius_um) check(k::length("source.radius_um", *disk->radius_um, k::kUm));
        if (disk->cone_half_angle_deg) {
            check(k::within("source.cone_half_angle_deg", *disk->cone_half_angle_deg, 0.0, 180.0, "deg"));
        }
    }
    if (raw.detector) {
        const RawDetectorConfig& d = *raw.detector;
        if (d.center_mm) check(k::point("detector.center_mm", *d.center_mm, k::kMm));
        check(k::axes("detector.normal", d.normal.value_or(RawVec3{1, 0, 0}), "detector.up",
                      d.up.value_or(RawVec3{0, 1, 0})));
        check(k::length("detector.width_mm", d.width_mm, k::kMm, true));
        check(k::length("detector.height_mm", d.height_mm, k::kMm, true));
        if (d.pixels) check(k::pixels("detector.pixels", *d.pixels));
    }
    if (raw.detector_bins) check(k::pixels("detector_bins", *raw.detector_bins));
    // dt_ps takes precedence, as in from_raw; the deprecated "dt" is already in seconds (factor
    // 1).
    if (raw.dt_ps) {
        check(k::time_step("dt_ps", *raw.dt_ps, 1e-12, "ps"));
    } else if (raw.dt) {
        check(k::time_step("dt", *raw.dt, 1.0, "s"));
    }
    check(k::at_least_one("max_steps", raw.max_steps));
    check(k::non_negative("detector_response.blur_sigma_um", raw.detector_response.blur_sigma_um));
    check(
        k::non_negative_f32("detector_response.background_counts", raw.detector_response.background_counts));
    return check.result();
}

}  // namespace

// With neither dt_ps nor dt given, dt_s and dt_was_supplied keep SimConfig's own initial values.
// max_steps is copied unchanged, and the field scales are fixed at 1. An absent energy spread
// becomes 0.
Result<SimConfig> SimConfig::from_raw(const RawConfig& raw, std::vector<std::string>* warnings) {
    for (const std::string& w : raw.warnings) warn(warnings, w);
    SimConfig c;
    if (raw.dt_ps) {
        c.dt_s = *raw.dt_ps * 1e-12;
        c.dt_was_supplied = true;
    } else if (raw.dt) {
        c.dt_s = *raw.dt;
        c.dt_was_supplied = true;
        warn(warnings, "Config: 'dt' (seconds) is deprecated — use 'dt_ps' (picoseconds)");
    }
    c.max_steps = raw.max_steps;

    const RawCommonSource& common =
        std::visit([](const auto& s) -> const RawCommonSource& { return s.common; }, raw.source);
    auto n = checked_particle_count(common.n_particles);
    if (!n) return fail(std::move(n.error()));

    c.scale_b = 1.0;
    c.scale_e = 1.0;
    c.source.n_particles = *n;
    c.source.energy_spread_percent = common.energy_spread_percent.value_or(0.0);
    c.source.temperature_mev = common.temperature_mev;
    c.source.cutoff_mev = common.cutoff_mev;
    c.source.seed = common.seed;
    set_energy(c.source, common.energy_MeV);

    std::optional<LegacyDetector> legacy_detector;
    // The parallel beam is built apart from the rest because it also writes the source distance
    // and the legacy detector; the visit below covers the other three types.
    if (const auto* p = std::get_if<RawParallelBeamSource>(&raw.source)) {
        c.source.geometry = legacy_parallel(*p, c.source, legacy_detector, warnings);
    } else {
        auto g = std::visit(
            [](const auto& s) -> Result<SimSourceGeometry> {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, RawPencilSource>)
                    return legacy_pencil(s);
                else if constexpr (std::is_same_v<S, RawPointSource>)
                    return legacy_point(s);
                else if constexpr (std::is_same_v<S, RawDiskSource>)
                    return legacy_disk(s);
                else
                    return fail("Internal: parallel beam handled above");
            },
            raw.source);
        if (!g) return fail(std::move(g.error()));
        c.source.geometry = *g;
    }

    // A "detector" block wins over a legacy distance. Without center_mm, center_m stays unset, and
    // "detector_bins" is ignored in this branch.
    if (raw.detector) {
        const RawDetectorConfig& d = *raw.detector;
        if (d.center_mm) {
            c.detector.center_m =
                Vec3d{(*d.center_mm)[0] * 0.001, (*d.center_mm)[1] * 0.001, (*d.center_mm)[2] * 0.001};
        }
        c.detector.normal = d.normal ? to_f32(*d.normal) : kDefaultDirection;
        c.detector.up = d.up ? to_f32(*d.up) : kDefaultUp;
        c.detector.width_m = d.width_mm * 0.001;
        c.detector.height_m = d.height_mm * 0.001;
        c.detector.pixels = d.pixels.value_or(kDefaultPixels);
    } else if (legacy_detector) {
        c.detector.distance_m = legacy_detector->distance_m;
        c.detector.width_m = kLegacyDetectorSizeM;
        c.detector.height_m = kLegacyDetectorSizeM;
        c.detector.normal = legacy_detector->normal ? to_f32(*legacy_detector->normal) : kDefaultDirection;
        c.detector.up = kDefaultUp;
        c.detector.pixels = raw.detector_bins.value_or(kDefaultPixels);
    } else {
        return fail(
            "Config: detector geometry missing.  Add a top-level 'detector' block with 'center_mm', "
            "'width_mm', "
            "'height_mm' — or set 'detector_distance_mm' inside the source block (legacy).");
    }

    c.field_path = raw.field_path;
    if (raw.e_field_path) c.e_field_path = *raw.e_field_path;
    c.detector_response = raw.detector_response;
    // The range checks run last, as in from_deck.
    if (auto r = check_raw_numbers(raw); !r) return fail(std::move(r.error()));
    return c;
}

// ---------------------------------------------------------------------------
// JSON form

namespace {

// Builds a JSON array holding the elements in order.
template <typename T, std::size_t N>
json::Value array(const std::array<T, N>& v) {
    json::Array out;
    for (const T& x : v) out.emplace_back(x);
    return out;
}

// An absent array is written as null, not omitted.
template <typename T, std::size_t N>
json::Value optional_array(const std::optional<std::array<T, N>>& v) {
    return v ? array(*v) : json::Value(nullptr);
}

// "type" comes first, then the fields of that geometry. Only the parallel center is optional, and
// it is written as null when absent.
json::Value geometry_json(const SimSourceGeometry& geometry) {
    json::Object o;
    o.add("type", geometry_tag(geometry));
    std::visit(
        [&](const auto& g) {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, ParallelGeometry>) {
                o.add("center_m", optional_array(g.center_m))
                    .add("direction", array(g.direction))
                    .add("radius_m", g.radius_m)
                    .add("angular_spread_rad", g.angular_spread_rad);
            } else if constexpr (std::is_same_v<G, PencilGeometry>) {
                o.add("position_m", array(g.position_m)).add("direction", array(g.direction));
            } else if constexpr (std::is_same_v<G, PointGeometry>) {
                o.add("position_m", array(g.position_m))
                    .add("direction", array(g.direction))
                    .add("half_angle_rad", g.half_angle_rad);
            } else {
                o.add("center_m", array(g.center_m))
                    .add("direction", array(g.direction))
                    .add("radius_m", g.radius_m)
                    .add("half_angle_rad", g.half_angle_rad);
            }
        },
        geometry);
    return o;
}

}  // namespace

// Absent optional source values are written as null. seed_used, field_format and field_iteration
// appear only when set, and field_format only when it is not Auto.
json::Value SimConfig::to_json() const {
    json::Object src;
    src.add("n_particles", source.n_particles)
        .add("particle_energy_mev", source.particle_energy_mev)
        .add("energy_j", source.energy_j)
        .add("particle_speed_m_s", source.particle_speed_m_s)
        .add("energy_spread_percent", source.energy_spread_percent)
        .add("temperature_mev", json::Value::optional(source.temperature_mev))
        .add("cutoff_mev", json::Value::optional(source.cutoff_mev))
        .add("seed", json::Value::optional(source.seed));
    if (source.seed_used) src.add("seed_used", *source.seed_used);
    src.add("geometry", geometry_json(source.geometry))
        .add("source_distance_m", json::Value::optional(source.source_distance_m));

    json::Object det;
    det.add("center_m", optional_array(detector.center_m))
        .add("distance_m", json::Value::optional(detector.distance_m))
        .add("normal", array(detector.normal))
        .add("up", array(detector.up))
        .add("width_m", detector.width_m)
        .add("height_m", detector.height_m)
        .add("pixels", array(detector.pixels));

    json::Object root;
    root.add("field_path", field_path.string())
        .add("e_field_path", e_field_path ? json::Value(e_field_path->string()) : json::Value(nullptr));
    // The field's format and iteration only when the deck chose them.
    if (field_source.format != tarvosk::loaders::field::FieldFormat::Auto) {
        root.add("field_format", std::string(tarvosk::loaders::field::to_text(field_source.format)));
    }
    if (field_source.iteration) root.add("field_iteration", *field_source.iteration);
    root.add("scale_b", scale_b)
        .add("scale_e", scale_e)
        .add("source", std::move(src))
        .add("detector", std::move(det))
        .add("dt_s", dt_s)
        .add("dt_was_supplied", dt_was_supplied)
        .add("max_steps", max_steps)
        .add("straight_flight", straight_flight)
        .add("detector_response", tarvosk::config::to_json(detector_response));
    return root;
}

// The same content as to_json, as pretty-printed text.
std::string SimConfig::to_json_text() const { return json::to_pretty(to_json()); }

}  // namespace tarvosk::loaders::config
