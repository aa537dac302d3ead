#include "loaders/field/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>

#include "common/format.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::loaders::field {

namespace {

constexpr double kMu0Over2Pi = 2e-7;  // mu0 / (2 pi), T m / A
constexpr double kMm = 1e-3;          // metres per millimetre
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr std::uint32_t kMaxGridSide = 2048;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

// The quintic smooth step S(t) = t^3 (10 - 15 t + 6 t^2) on [0, 1], 0 below and 1
// above: value, slope and curvature are continuous, so a field multiplied by it
// falls to zero without a kink.
double smooth_step(double t) {
    if (t <= 0.0) return 0.0;
    if (t >= 1.0) return 1.0;
    return t * t * t * (10.0 + t * (6.0 * t - 15.0));
}

// dS/dt = 30 t^2 (1 - t)^2 inside [0, 1], zero outside.
double smooth_step_slope(double t) {
    if (t <= 0.0 || t >= 1.0) return 0.0;
    return 30.0 * t * t * (1.0 - t) * (1.0 - t);
}

// 1 deeper than `width` inside an edge, 0 beyond it, S(inside / width) between
// (`inside` is the distance inside the edge, negative outside; both in m). A zero
// width is a sharp cut.
double edge_window(double inside, double width) {
    if (width <= 0.0) return inside > 0.0 ? 1.0 : 0.0;
    return smooth_step(inside / width);
}

using Params = std::map<std::string, double, std::less<>>;

double at(const Params& p, std::string_view name) { return p.find(name)->second; }

// Where a current column's field ends (all m). The current returns through a
// coaxial shell between return_radius - taper and return_radius, so that the
// enclosed current, and with it B_theta = mu0 I_enc / (2 pi r), falls smoothly to
// zero there; and the column ends at electrodes at z = +-half_length, across which
// the current spreads radially (B_theta tapers to zero over the last `taper`).
// Zero parameters fit the ends to the grid box: the largest return radius about
// an axis displaced by up to `axis_offset` that stays inside the x and y faces,
// and the electrodes at the z faces.
struct ColumnEnds {
    double return_radius = 0.0;
    double half_length = 0.0;
    double taper = 0.0;
};

ColumnEnds column_ends(const Params& p, double axis_offset) {
    ColumnEnds e;
    const double fit = std::min(at(p, "half_x_mm"), at(p, "half_y_mm")) * kMm - axis_offset;
    e.return_radius = at(p, "return_radius_mm") > 0.0 ? at(p, "return_radius_mm") * kMm : fit;
    e.half_length = at(p, "half_length_mm") > 0.0 ? at(p, "half_length_mm") * kMm : at(p, "half_z_mm") * kMm;
    e.taper = at(p, "taper_mm") * kMm;
    return e;
}

// The share of a column's field left at distance r from its axis and height z.
double column_window(const ColumnEnds& e, double r, double z) {
    return edge_window(e.return_radius - r, e.taper) * edge_window(e.half_length - std::fabs(z), e.taper);
}

// Azimuthal field of a straight current I (A, along +z) of radius a (m) whose axis
// passes through (x0, y0): B_theta = mu0 I r / (2 pi a^2) inside (uniform current
// density), mu0 I / (2 pi r) outside; direction z-hat x r-hat; times the window of
// the column's return current and ends. Any B_theta(r, z) about a straight axis
// has div B = 0, so the tapered field is still a magnetic field.
Vec3 column_b(double x, double y, double z, double x0, double y0, double current, double a,
              const ColumnEnds& ends) {
    const double dx = x - x0, dy = y - y0;
    const double r = std::hypot(dx, dy);
    if (r == 0.0) return {};
    const double b =
        (r < a ? kMu0Over2Pi * current * r / (a * a) : kMu0Over2Pi * current / r) * column_window(ends, r, z);
    return {-b * dy / r, b * dx / r, 0.0};
}

// An azimuthal field about the x axis, B = s·ρ·φ̂ with φ̂ = x̂ × ρ̂ = (0, −Δz, Δy)/ρ,
// given s = B_phi/ρ: the field of a current along +x, which focuses protons
// moving along +x.
Vec3 beam_axis_azimuthal(double dy, double dz, double s) { return {0.0, -s * dz, s * dy}; }

// Radial electric field of a charged column of radius a about the z axis: rising
// linearly to e0 (V/m) at r = a, then falling as a / r; the compensating charge
// sits on the return shell and the field ends with the column (same window as B).
Vec3 column_e(double x, double y, double z, double e0, double a, const ColumnEnds& ends) {
    const double r = std::hypot(x, y);
    if (r == 0.0) return {};
    const double e = (r < a ? e0 * r / a : e0 * a / r) * column_window(ends, r, z);
    return {e * x / r, e * y / r, 0.0};
}

// A stagnated column: radius `core` at z = 0 widening to `outer` with a Gaussian
// profile of width w along z (all m).
double stagnation_radius(double z, double core, double outer, double w) {
    return outer - (outer - core) * std::exp(-z * z / (2.0 * w * w));
}

using FieldFn = std::function<Vec3(const Params&, double, double, double)>;

struct ModelDef {
    FieldModel info;
    FieldFn b;
    FieldFn e;  // empty: B only
};

const ModelParam kGridParams[] = {
    {"nx", 82, "samples along x (the beam axis)"},   {"ny", 72, "samples along y"},
    {"nz", 92, "samples along z (the column axis)"}, {"half_x_mm", 40, "box half-size along x, mm"},
    {"half_y_mm", 35, "box half-size along y, mm"},  {"half_z_mm", 45, "box half-size along z, mm"},
};

// Where the field of a current column ends: every column model takes these.
std::vector<ModelParam> with_column_ends(std::vector<ModelParam> params) {
    params.push_back(
        {"return_radius_mm", 0,
         "radius of the coaxial return current, mm; B = 0 beyond (0: the largest inside the box)"});
    params.push_back(
        {"half_length_mm", 0, "the column ends at electrodes at z = +-half_length, mm (0: the box faces)"});
    params.push_back(
        {"taper_mm", 10, "width over which the field falls smoothly to zero at both, mm (0: sharp)"});
    return params;
}

// Parameters that must not be negative, and those that must be positive.
constexpr std::string_view kNonNegative[] = {"return_radius_mm", "half_length_mm", "taper_mm"};
constexpr std::string_view kPositive[] = {"yoke_mm"};

double current_a(const Params& p) { return at(p, "current_kA") * 1e3; }

// Radius of an m = 0 (sausage) modulated column: a(z) = a0 (1 + eps sin(2 pi z / lambda)), m.
double sausage_radius(const Params& p, double z, std::string_view wavelength) {
    return at(p, "radius_mm") * kMm * (1.0 + at(p, "eps") * std::sin(kTwoPi * z / (at(p, wavelength) * kMm)));
}

// Axis of an m = 1 (kink) column at height z: (xi cos kz, xi sin kz), k = 2 pi / lambda, m.
std::pair<double, double> kink_axis(const Params& p, double z, std::string_view wavelength) {
    const double ph = kTwoPi * z / (at(p, wavelength) * kMm);
    const double xi = at(p, "xi_mm") * kMm;
    return {xi * std::cos(ph), xi * std::sin(ph)};
}

// y of wire w (0-based) of a row of n wires spaced `pitch_mm` apart and centred on y = 0, m.
double wire_y(const Params& p, int w) {
    const int n = static_cast<int>(at(p, "n_wires"));
    return (w - (n - 1) / 2.0) * at(p, "pitch_mm") * kMm;
}

const std::vector<ModelDef>& definitions() {
    static const std::vector<ModelDef> defs = [] {
        std::vector<ModelDef> d;
        d.push_back({{"zpinch", "uniform-current column along z (B_theta inside and out)",
                      with_column_ends({{"current_kA", 200, "column current, kA"},
                                        {"radius_mm", 2, "column radius, mm"}})},
                     [](const Params& p, double x, double y, double z) {
                         return column_b(x, y, z, 0.0, 0.0, current_a(p), at(p, "radius_mm") * kMm,
                                         column_ends(p, 0.0));
                     },
                     {}});
        d.push_back({{"sausage", "m = 0 instability: radius a(z) = a0 (1 + eps sin(2 pi z / lambda))",
                      with_column_ends({{"current_kA", 200, "column current, kA"},
                                        {"radius_mm", 2, "mean radius a0, mm"},
                                        {"eps", 0.15, "relative radius modulation"},
                                        {"wavelength_mm", 10, "modulation wavelength lambda, mm"}})},
                     [](const Params& p, double x, double y, double z) {
                         return column_b(x, y, z, 0.0, 0.0, current_a(p),
                                         sausage_radius(p, z, "wavelength_mm"), column_ends(p, 0.0));
                     },
                     {}});
        d.push_back({{"kink", "m = 1 instability: the axis follows the helix (xi cos kz, xi sin kz)",
                      with_column_ends({{"current_kA", 200, "column current, kA"},
                                        {"radius_mm", 2, "column radius, mm"},
                                        {"xi_mm", 0.5, "helix amplitude xi, mm"},
                                        {"wavelength_mm", 12, "helix wavelength 2 pi / k, mm"}})},
                     [](const Params& p, double x, double y, double z) {
                         const auto [x0, y0] = kink_axis(p, z, "wavelength_mm");
                         return column_b(x, y, z, x0, y0, current_a(p), at(p, "radius_mm") * kMm,
                                         column_ends(p, std::fabs(at(p, "xi_mm")) * kMm));
                     },
                     {}});
        d.push_back({{"mixed", "sausage and kink together",
                      with_column_ends({{"current_kA", 200, "column current, kA"},
                                        {"radius_mm", 2, "mean radius, mm"},
                                        {"eps", 0.3, "relative radius modulation"},
                                        {"sausage_wavelength_mm", 8, "radius modulation wavelength, mm"},
                                        {"xi_mm", 1, "helix amplitude, mm"},
                                        {"kink_wavelength_mm", 14, "helix wavelength, mm"}})},
                     [](const Params& p, double x, double y, double z) {
                         const auto [x0, y0] = kink_axis(p, z, "kink_wavelength_mm");
                         return column_b(x, y, z, x0, y0, current_a(p),
                                         sausage_radius(p, z, "sausage_wavelength_mm"),
                                         column_ends(p, std::fabs(at(p, "xi_mm")) * kMm));
                     },
                     {}});
        d.push_back({{"wires",
                      "a row of parallel wires along z, spaced along y and centred; each wire has its own "
                      "coaxial return",
                      with_column_ends({{"n_wires", 6, "number of wires"},
                                        {"current_kA", 60, "current per wire, kA"},
                                        {"radius_mm", 1, "wire radius, mm"},
                                        {"pitch_mm", 4, "spacing along y, mm"}})},
                     [](const Params& p, double x, double y, double z) {
                         const int n = static_cast<int>(at(p, "n_wires"));
                         const ColumnEnds ends = column_ends(p, n > 0 ? std::fabs(wire_y(p, 0)) : 0.0);
                         Vec3 b;
                         for (int w = 0; w < n; ++w) {
                             b = b + column_b(x, y, z, 0.0, wire_y(p, w), current_a(p),
                                              at(p, "radius_mm") * kMm, ends);
                         }
                         return b;
                     },
                     {}});
        d.push_back(
            {{"stagnation",
              "stagnated column: radius core at z = 0 widening to outer (Gaussian in z); optional "
              "radial E",
              with_column_ends({{"current_kA", 300, "column current, kA"},
                                {"core_radius_mm", 2, "radius at z = 0, mm"},
                                {"outer_radius_mm", 4, "radius far from z = 0, mm"},
                                {"width_mm", 6, "Gaussian width along z, mm"},
                                {"e0_MV_per_m", 0, "radial E at the column edge, MV/m (0: B only)"}})},
             [](const Params& p, double x, double y, double z) {
                 const double a = stagnation_radius(z, at(p, "core_radius_mm") * kMm,
                                                    at(p, "outer_radius_mm") * kMm, at(p, "width_mm") * kMm);
                 return column_b(x, y, z, 0.0, 0.0, current_a(p), a, column_ends(p, 0.0));
             },
             [](const Params& p, double x, double y, double z) {
                 const double a = stagnation_radius(z, at(p, "core_radius_mm") * kMm,
                                                    at(p, "outer_radius_mm") * kMm, at(p, "width_mm") * kMm);
                 return column_e(x, y, z, at(p, "e0_MV_per_m") * 1e6, a, column_ends(p, 0.0));
             }});
        d.push_back({{"uniform",
                      "the same B (and E) everywhere",
                      {{"bx_T", 0, "B_x, T"},
                       {"by_T", 1, "B_y, T"},
                       {"bz_T", 0, "B_z, T"},
                       {"ex_V_per_m", 0, "E_x, V/m"},
                       {"ey_V_per_m", 0, "E_y, V/m"},
                       {"ez_V_per_m", 0, "E_z, V/m"}}},
                     [](const Params& p, double, double, double) {
                         return Vec3{at(p, "bx_T"), at(p, "by_T"), at(p, "bz_T")};
                     },
                     [](const Params& p, double, double, double) {
                         return Vec3{at(p, "ex_V_per_m"), at(p, "ey_V_per_m"), at(p, "ez_V_per_m")};
                     }});
        // A steering magnet across a beam along x. Along x the field follows the
        // slab profile u(x) = (tanh((x + h) / e) - tanh((x - h) / e)) / 2. Across the
        // beam it derives from the flux function phi(y, z) = b z t(y) t(z), with
        // t = 1 over the aperture |s| < a and falling smoothly to 0 across the
        // yoke, a < |s| < a + d:
        //   B_y = u(x) dphi/dz = b u t(y) (t(z) + z t'(z)),
        //   B_z = -u(x) dphi/dy = -b u z t'(y) t(z),
        // so div B = 0: B_y = b over the aperture, and the flux closes in the yoke
        // region (where B_y reverses) instead of ending at the box faces.
        d.push_back({{"slab",
                      "steering magnet: B_y = b over a square aperture in a slab across the beam (|x| < half "
                      "width, tanh edges), the flux closing around the aperture",
                      {{"b_T", 1, "field inside the slab, T"},
                       {"half_width_mm", 10, "slab half-width along x, mm"},
                       {"edge_mm", 2, "edge width of the tanh profile, mm"},
                       {"aperture_mm", 12, "half-size of the uniform-field aperture in y and z, mm"},
                       {"yoke_mm", 10, "width of the region around the aperture where the flux closes, mm"}}},
                     [](const Params& p, double x, double y, double z) {
                         const double h = at(p, "half_width_mm") * kMm, e = at(p, "edge_mm") * kMm;
                         const double u = 0.5 * (std::tanh((x + h) / e) - std::tanh((x - h) / e));
                         const double a = at(p, "aperture_mm") * kMm, yoke = at(p, "yoke_mm") * kMm;
                         // t(s) and t'(s) of the aperture profile.
                         auto t = [&](double s) { return smooth_step((a + yoke - std::fabs(s)) / yoke); };
                         auto dt = [&](double s) {
                             const double sign = s < 0.0 ? -1.0 : 1.0;
                             return -sign * smooth_step_slope((a + yoke - std::fabs(s)) / yoke) / yoke;
                         };
                         const double b = at(p, "b_T") * u;
                         return Vec3{0.0, b * t(y) * (t(z) + z * dt(z)), -b * z * dt(y) * t(z)};
                     },
                     {}});
        // Fields around the beam axis (x) for radiography tests: azimuthal, so
        // B·x̂ = 0 and ∇·B = 0, with ∫B dl along x known in closed form or by
        // `field line-integral`. A positive amplitude focuses protons moving along +x.
        d.push_back(
            {{"blob",
              "Gaussian magnetic blob: B_phi = b (rho/a) exp(-(rho^2 + x^2)/a^2) around the beam axis "
              "through (y0, z0)",
              {{"b_T", 1, "amplitude b, T"},
               {"radius_mm", 5, "1/e radius a, mm"},
               {"y0_mm", 0, "axis offset along y, mm"},
               {"z0_mm", 0, "axis offset along z, mm"}}},
             [](const Params& p, double x, double y, double z) {
                 const double a = at(p, "radius_mm") * kMm;
                 const double dy = y - at(p, "y0_mm") * kMm, dz = z - at(p, "z0_mm") * kMm;
                 const double s = at(p, "b_T") / a * std::exp(-(dy * dy + dz * dz + x * x) / (a * a));
                 return beam_axis_azimuthal(dy, dz, s);
             },
             {}});
        d.push_back(
            {{"torus",
              "toroidal field around the beam axis: B_phi = b exp(-((rho - R)^2 + x^2)/w^2), a ring of "
              "radius R through (y0, z0)",
              {{"b_T", 1, "amplitude b, T"},
               {"major_radius_mm", 10, "ring radius R, mm"},
               {"minor_radius_mm", 3, "1/e half-width w of the ring, mm"},
               {"y0_mm", 0, "axis offset along y, mm"},
               {"z0_mm", 0, "axis offset along z, mm"}}},
             [](const Params& p, double x, double y, double z) {
                 const double big = at(p, "major_radius_mm") * kMm, w = at(p, "minor_radius_mm") * kMm;
                 const double dy = y - at(p, "y0_mm") * kMm, dz = z - at(p, "z0_mm") * kMm;
                 const double rho = std::hypot(dy, dz);
                 if (rho == 0.0) return Vec3{};
                 const double b = at(p, "b_T") * std::exp(-((rho - big) * (rho - big) + x * x) / (w * w));
                 return beam_axis_azimuthal(dy, dz, b / rho);
             },
             {}});
        d.push_back(
            {{"pinch_slab",
              "a z-pinch seen end-on: a Bennett current column along the beam axis (B_phi = mu0 I rho / "
              "(2 pi (rho^2 + a^2))) with a return current at R, in a slab |x| < h with tanh edges",
              {{"current_kA", 50, "column current I along +x, kA"},
               {"radius_mm", 1.5, "Bennett radius a, mm"},
               {"return_mm", 5, "radius R of the return current, mm"},
               {"return_width_mm", 0.7, "width of the return current's tanh profile, mm"},
               {"half_width_mm", 2, "slab half-thickness h along x, mm"},
               {"edge_mm", 0.5, "edge width of the slab's tanh profile, mm"},
               {"y0_mm", 0, "axis offset along y, mm"},
               {"z0_mm", 0, "axis offset along z, mm"}}},
             [](const Params& p, double x, double y, double z) {
                 const double a = at(p, "radius_mm") * kMm, big = at(p, "return_mm") * kMm;
                 const double wr = at(p, "return_width_mm") * kMm;
                 const double h = at(p, "half_width_mm") * kMm, e = at(p, "edge_mm") * kMm;
                 const double dy = y - at(p, "y0_mm") * kMm, dz = z - at(p, "z0_mm") * kMm;
                 const double rho2 = dy * dy + dz * dz;
                 const double taper = 0.5 * (1.0 - std::tanh((std::sqrt(rho2) - big) / wr));
                 const double slab = 0.5 * (std::tanh((x + h) / e) - std::tanh((x - h) / e));
                 // B_phi / rho = mu0 I / (2 pi (rho^2 + a^2)).
                 const double s = kMu0Over2Pi * at(p, "current_kA") * 1e3 / (rho2 + a * a) * taper * slab;
                 return beam_axis_azimuthal(dy, dz, s);
             },
             {}});
        return d;
    }();
    return defs;
}

}  // namespace

std::span<const ModelParam> grid_params() { return kGridParams; }

const std::vector<FieldModel>& field_models() {
    static const std::vector<FieldModel> models = [] {
        std::vector<FieldModel> out;
        for (const auto& d : definitions()) out.push_back(d.info);
        return out;
    }();
    return models;
}

Result<FieldData> make_model_field(std::string_view model,
                                   std::span<const std::pair<std::string, std::string>> params) {
    const auto& defs = definitions();
    const auto def =
        std::find_if(defs.begin(), defs.end(), [&](const ModelDef& d) { return d.info.name == model; });
    if (def == defs.end()) {
        std::string names;
        for (const auto& d : defs) names += (names.empty() ? "" : ", ") + std::string(d.info.name);
        return fail(fmt::format("Unknown field model: {}. Use: {}", debug(model), names));
    }
    Params p;
    for (const auto& g : kGridParams) p.emplace(std::string(g.name), g.value);
    for (const auto& m : def->info.params) p.emplace(std::string(m.name), m.value);
    for (const auto& [name, text] : params) {
        const auto slot = p.find(name);
        if (slot == p.end()) {
            std::string names;
            for (const auto& [k, v] : p) names += (names.empty() ? "" : ", ") + k;
            return fail(
                fmt::format("Unknown parameter {} of model {}. Parameters: {}", debug(name), model, names));
        }
        auto value = overrides::parse_f64(name, text);
        if (!value || !std::isfinite(*value)) {
            return fail(fmt::format("Parameter {} needs a finite number, got {}", name, debug(text)));
        }
        slot->second = *value;
    }
    for (std::string_view name : kNonNegative) {
        if (const auto v = p.find(name); v != p.end() && v->second < 0.0)
            return fail(fmt::format("{} must be zero or positive, got {}", name, display(v->second)));
    }
    for (std::string_view name : kPositive) {
        if (const auto v = p.find(name); v != p.end() && !(v->second > 0.0))
            return fail(fmt::format("{} must be positive, got {}", name, display(v->second)));
    }
    FieldData f;
    std::array<std::uint32_t, 3> n{};
    const char* sides[] = {"nx", "ny", "nz"};
    for (int i = 0; i < 3; ++i) {
        const double v = p[sides[i]];
        if (v != std::floor(v) || v < 2 || v > kMaxGridSide) {
            return fail(fmt::format("{} must be an integer from 2 to {}, got {}", sides[i], kMaxGridSide,
                                    display(v)));
        }
        n[i] = static_cast<std::uint32_t>(v);
    }
    const double halves[] = {p["half_x_mm"], p["half_y_mm"], p["half_z_mm"]};
    const char* half_names[] = {"half_x_mm", "half_y_mm", "half_z_mm"};
    for (int i = 0; i < 3; ++i) {
        if (!(halves[i] > 0))
            return fail(fmt::format("{} must be positive, got {}", half_names[i], display(halves[i])));
    }
    f.nx = n[0];
    f.ny = n[1];
    f.nz = n[2];
    for (int i = 0; i < 3; ++i) {
        f.bounds[2 * i] = static_cast<float>(-halves[i] * kMm);
        f.bounds[2 * i + 1] = static_cast<float>(halves[i] * kMm);
    }
    const std::size_t count = f.element_count();
    f.b_field.assign(count, 0.0f);
    f.e_field.assign(count, 0.0f);
    auto coord = [&](std::uint32_t i, std::uint32_t size, std::size_t axis) {
        const double lo = f.bounds[2 * axis], hi = f.bounds[2 * axis + 1];
        return lo + (hi - lo) * double(i) / double(size - 1);
    };
    bool any_e = false;
    std::size_t idx = 0;
    for (std::uint32_t k = 0; k < f.nz; ++k) {
        const double z = coord(k, f.nz, 2);
        for (std::uint32_t j = 0; j < f.ny; ++j) {
            const double y = coord(j, f.ny, 1);
            for (std::uint32_t i = 0; i < f.nx; ++i, idx += 3) {
                const double x = coord(i, f.nx, 0);
                const Vec3 b = def->b(p, x, y, z);
                f.b_field[idx] = float(b.x);
                f.b_field[idx + 1] = float(b.y);
                f.b_field[idx + 2] = float(b.z);
                if (def->e) {
                    const Vec3 e = def->e(p, x, y, z);
                    f.e_field[idx] = float(e.x);
                    f.e_field[idx + 1] = float(e.y);
                    f.e_field[idx + 2] = float(e.z);
                    any_e = any_e || e.x != 0 || e.y != 0 || e.z != 0;
                }
            }
        }
    }
    f.version = any_e ? 2 : 1;
    f.e_source = any_e ? EFieldSource::Embedded : EFieldSource::NotSupplied;
    return f;
}

}  // namespace tarvosk::loaders::field
