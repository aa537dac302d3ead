/*
 * Builds and runs the round trip of an inversion. field_slab turns the recovered ∫B dl into a
 * thin, axis-aligned B-field box on the object plane. round_trip writes that box as
 * check_slab.bfld and has check_deck build a TOML deck that copies the source and detector from
 * the input's resolved configuration. It then runs this executable as a child `run` into check/
 * and reads the raw or processed counts the child leaves. Those counts are rebinned onto the
 * inversion's bins and compared with the input's counts by compare_counts in a χ² test. The deck
 * names the slab by its bare file name, and both files are written into the same directory.
 */
#include "inversion/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "imaging/count_files.hpp"
#include "inversion/fill.hpp"
#include "loaders/field/field_writer.hpp"
#include "physics/kinematics.hpp"
#include "run_dir/metadata.hpp"
#include "sweep/execute.hpp"
#include "sweep/process.hpp"

namespace tarvosk::inversion {

namespace fs = std::filesystem;

namespace {

using imaging::Vec3d;

// The slab is sampled at most this finely: samples per side.
constexpr std::uint32_t kMaxSlabSamples = 1025;
// Caps the slab's samples per bin pitch. With the 1025-sample cap, a 256-bin grid gives 1024/256 =
// 4, a 512-bin grid gives 2, and a grid of more than 1024 bins is clamped up to 1.
constexpr std::uint32_t kMaxUpsampling = 4;

double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Catmull–Rom cubic through four samples, at t ∈ [0, 1] between p1 and p2.
double catmull_rom(double p0, double p1, double p2, double p3, double t) {
    // Written in nested (Horner) form: t = 0 gives p1 and t = 1 gives p1 + 0.5·(2p2 − 2p1) = p2,
    // so the curve passes through both middle samples.
    return p1 +
           0.5 * t * (p2 - p0 + t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
}

// Bicubic interpolation of bin-centred values at fractional bin indices,
// clamped to the edge bins.
double bicubic(const Grid& g, const Image& v, double fr, double fc) {
    // Clamping first makes points off the grid take the edge value. Capping r1 at rows − 2 lets
    // the last bin be reached with t = 1: for 10 rows, fr = 9 gives r1 = 8 and t = 1, which
    // returns row 9; fr = 2.3 gives r1 = 2, t = 0.3 and uses rows 1 to 4.
    fr = std::clamp(fr, 0.0, g.rows - 1.0);
    fc = std::clamp(fc, 0.0, g.cols - 1.0);
    const long r1 = std::min(long(fr), long(g.rows) - 2), c1 = std::min(long(fc), long(g.cols) - 2);
    const double t = fr - r1, s = fc - c1;
    double rows[4];
    for (int a = 0; a < 4; ++a) {
        // Neighbours beyond the edge repeat the edge bin, so no index leaves the image.
        const std::uint32_t r = static_cast<std::uint32_t>(std::clamp(r1 - 1 + a, 0L, long(g.rows) - 1));
        double p[4];
        for (int b = 0; b < 4; ++b) {
            const std::uint32_t c = static_cast<std::uint32_t>(std::clamp(c1 - 1 + b, 0L, long(g.cols) - 1));
            p[b] = v[g.at(r, c)];
        }
        rows[a] = catmull_rom(p[0], p[1], p[2], p[3], s);
    }
    return catmull_rom(rows[0], rows[1], rows[2], rows[3], t);
}

// The lab axis (0, 1, 2) a unit vector lies along, if it does.
std::optional<int> lab_axis(const Vec3d& v) {
    for (int k = 0; k < 3; ++k) {
        // Either sign counts, and the first component within 1e-6 of unit length wins; this
        // assumes v is a unit vector.
        if (std::fabs(std::fabs(v[k]) - 1.0) < 1e-6) return k;
    }
    return std::nullopt;
}

std::string vec_mm(const Vec3d& v) {
    return fmt::format("[{}, {}, {}]", display(v[0] * 1000.0), display(v[1] * 1000.0),
                       display(v[2] * 1000.0));
}
std::string vec(const Vec3d& v) {
    return fmt::format("[{}, {}, {}]", display(v[0]), display(v[1]), display(v[2]));
}

}  // namespace

Result<Slab> field_slab(const Geometry& geo, const Grid& grid, const FieldMaps& maps, const Image* phi) {
    const auto normal_axis = lab_axis(geo.axes.n);
    if (!normal_axis) {
        return fail(
            "the round trip needs a detector that faces along a lab axis (x, y or z): a field file's box "
            "is aligned with them");
    }
    // A parallel beam (source_object_mm ≤ 0) has no source distance, so only the object–detector
    // distance counts. For example, 10 mm and 100 mm give T = 0.005·10 = 0.05 mm, and T never
    // drops below 0.01 mm.
    const double shorter = geo.source_object_mm > 0.0 ? std::min(geo.source_object_mm, geo.object_detector_mm)
                                                      : geo.object_detector_mm;
    const double thickness_mm = std::max(0.01, kSlabThicknessShare * shorter);

    // The region's corners in the lab frame give the box across the beam.
    const double y_lo = grid.y(-0.5), y_hi = grid.y(grid.cols - 0.5);
    const double z_lo = grid.z(-0.5), z_hi = grid.z(grid.rows - 0.5);
    // Every corner lies on the object plane, so along the normal axis the box collapses to the
    // origin; that extent is then replaced by ±T/2 around the origin.
    Vec3d lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (double y : {y_lo, y_hi}) {
        for (double z : {z_lo, z_hi}) {
            const Vec3d p = geo.object_point_m(y, z);
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        }
    }
    const int a = *normal_axis;
    lo[a] = geo.object_origin_m[a] - 0.5e-3 * thickness_mm;
    hi[a] = geo.object_origin_m[a] + 0.5e-3 * thickness_mm;
    // Example: a 200×300 grid gives 1024/300 = 3 samples per pitch, so the pitch is min(hy, hz)/3
    // in metres. The normal axis gets exactly two samples (the two faces). Every other axis gets
    // its extent/pitch + 1 samples, clamped to 2…1025.
    const std::uint32_t up =
        std::clamp<std::uint32_t>((kMaxSlabSamples - 1) / std::max(grid.rows, grid.cols), 1, kMaxUpsampling);
    const double pitch_m = 1e-3 * std::min(grid.hy, grid.hz) / up;
    std::array<std::uint32_t, 3> n{};
    for (int k = 0; k < 3; ++k) {
        n[k] = k == a ? 2
                      : std::clamp<std::uint32_t>(std::uint32_t(std::lround((hi[k] - lo[k]) / pitch_m)) + 1,
                                                  2, kMaxSlabSamples);
    }

    // Where the plane's axes lie along lab axes, the slab's samples form a grid
    // of the object plane: ∫B dl is carried there straight from the solution,
    // through the mapped bins, so that every bin receives the protons the
    // solution assigns to it. Otherwise it is interpolated from the maps.
    std::optional<std::pair<Image, Image>> exact;
    Grid lattice;
    int ay = 0, az = 0;
    bool flip_y = false, flip_z = false;
    const auto lab_y = lab_axis(geo.axes.y), lab_z = lab_axis(geo.axes.z);
    // The exact path needs both the solution and plane axes that lie along lab axes. An axis
    // pointing down its lab axis is flipped: its plane coordinate falls as the lab index rises, so
    // the lattice origin is the smaller end and sample indices are mirrored below.
    if (phi && lab_y && lab_z) {
        ay = *lab_y;
        az = *lab_z;
        flip_y = geo.axes.y[ay] < 0.0;
        flip_z = geo.axes.z[az] < 0.0;
        const auto coordinate = [&](int axis, double lab, bool flip) {
            return (flip ? -1.0 : 1.0) * (lab - geo.object_origin_m[axis]) * 1000.0;
        };
        // The lattice spacing equals the slab's sample spacing in mm, so each lattice bin (row,
        // col) coincides with one slab sample.
        lattice.cols = n[ay];
        lattice.rows = n[az];
        lattice.hy = (hi[ay] - lo[ay]) * 1000.0 / (n[ay] - 1);
        lattice.hz = (hi[az] - lo[az]) * 1000.0 / (n[az] - 1);
        lattice.y0 = std::min(coordinate(ay, lo[ay], flip_y), coordinate(ay, hi[ay], flip_y));
        lattice.z0 = std::min(coordinate(az, lo[az], flip_z), coordinate(az, hi[az], flip_z));
        // The first image of the pair is read as the y component of ∫B dl and the second as the z
        // component.
        exact = integrals_on(grid, *phi, {geo.magnification, geo.object_detector_mm, geo.brho_Tm}, lattice);
    }

    Slab slab;
    slab.thickness_mm = thickness_mm;
    auto& f = slab.field;
    f.version = 1;
    f.nx = n[0];
    f.ny = n[1];
    f.nz = n[2];
    f.bounds = {float(lo[0]), float(hi[0]), float(lo[1]), float(hi[1]), float(lo[2]), float(hi[2])};
    // Three floats per sample with x varying fastest, at index i + nx·(j + ny·k). Zero-filling
    // leaves every sample outside the region, and so also the normal component, at zero.
    f.b_field.assign(std::size_t(3) * n[0] * n[1] * n[2], 0.0f);
    // A parallel beam uses the source direction for every ray's cosine; any other source uses the
    // ray from its position.
    const bool parallel = geo.source_object_mm <= 0.0;
    for (std::uint32_t k = 0; k < n[2]; ++k) {
        for (std::uint32_t j = 0; j < n[1]; ++j) {
            for (std::uint32_t i = 0; i < n[0]; ++i) {
                const std::uint32_t idx[3] = {i, j, k};
                Vec3d p;
                // Both faces along the normal are evaluated on the object plane itself, so B is
                // the same through the slab's thickness.
                for (int q = 0; q < 3; ++q) p[q] = lo[q] + (hi[q] - lo[q]) * idx[q] / (n[q] - 1);
                p[a] = geo.object_origin_m[a];
                Vec3d rel;
                for (int q = 0; q < 3; ++q) rel[q] = (p[q] - geo.object_origin_m[q]) * 1000.0;
                const double y = dot(rel, geo.axes.y), z = dot(rel, geo.axes.z);
                const double tol = 1e-9 * (grid.hy + grid.hz);
                // The small tolerance keeps samples lying on the region's edge despite rounding;
                // samples outside the region stay zero.
                if (y < y_lo - tol || y > y_hi + tol || z < z_lo - tol || z > z_hi + tol) continue;
                double jy = 0.0, jz = 0.0;
                if (exact) {
                    const std::uint32_t col = flip_y ? n[ay] - 1 - idx[ay] : idx[ay];
                    const std::uint32_t row = flip_z ? n[az] - 1 - idx[az] : idx[az];
                    jy = exact->first[lattice.at(row, col)];
                    jz = exact->second[lattice.at(row, col)];
                } else {
                    // Fractional bin indices relative to bin 0's coordinate, which is the form
                    // bicubic expects.
                    const double fr = (z - grid.z0) / grid.hz, fc = (y - grid.y0) / grid.hy;
                    jy = bicubic(grid, maps.int_b_y, fr, fc);
                    jz = bicubic(grid, maps.int_b_z, fr, fc);
                }
                // The ray's cosine to the normal: it crosses the slab on a chord T/cos.
                double cosine = dot(geo.beam.source.direction, geo.axes.n);
                if (!parallel) {
                    Vec3d ray;
                    for (int q = 0; q < 3; ++q) ray[q] = p[q] - geo.beam.source.position_m[q];
                    // B·T/cos must equal ∫B dl, so B = J·cos/T. For example, J = 0.2 T·mm, T =
                    // 0.05 mm and cos = 1 give 4 T.
                    cosine = dot(ray, geo.axes.n) / std::sqrt(dot(ray, ray));
                }
                const double scale = cosine / thickness_mm;  // T·mm → T over the chord
                float* b = &f.b_field[3 * (std::size_t(i) + std::size_t(n[0]) * (j + std::size_t(n[1]) * k))];
                // The field lies only in the plane: each component is mapped to the lab frame
                // through the plane's y and z axis vectors.
                for (int q = 0; q < 3; ++q) b[q] = float(scale * (jy * geo.axes.y[q] + jz * geo.axes.z[q]));
            }
        }
    }
    return slab;
}

Result<std::string> check_deck(const std::string& resolved_config, const std::string& name,
                               std::uint64_t protons, double thickness_mm, bool processed,
                               const std::string& field_file) {
    // Parsing without exceptions; malformed text comes back as a discarded value.
    const auto doc = nlohmann::json::parse(resolved_config, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the resolved configuration is not JSON");
    // Missing sections become empty objects, so later lookups either fall back or report the
    // missing key.
    const auto& src = doc.value("source", nlohmann::json::object());
    const auto& geo = src.value("geometry", nlohmann::json::object());
    const auto& det = doc.value("detector", nlohmann::json::object());
    const auto v3 = [](const nlohmann::json& j, const char* key) -> Result<Vec3d> {
        if (!j.contains(key) || !j[key].is_array() || j[key].size() != 3)
            return fail(fmt::format("{} is missing", key));
        return Vec3d{j[key][0].get<double>(), j[key][1].get<double>(), j[key][2].get<double>()};
    };
    // A key that is absent or not a number yields the fallback rather than failing.
    const auto num = [](const nlohmann::json& j, const char* key, double fallback) {
        return j.contains(key) && j[key].is_number() ? j[key].get<double>() : fallback;
    };
    const double energy = num(src, "particle_energy_mev", 0.0);
    if (!(energy > 0.0)) return fail("the resolved configuration has no proton energy");
    const std::string type = geo.value("type", std::string());
    constexpr double kDeg = 180.0 / std::numbers::pi;

    // The name and the path are dumped as JSON strings so they arrive quoted and escaped. The
    // configuration's metres and radians are written as the deck's mm, µm and degrees.
    std::string deck = fmt::format(
        "# The round trip of an inversion: the same source through the recovered ∫B dl\n"
        "name = {}\n\n[field]\npath = {}\nscale_B = 1.0\nscale_E = 0.0\n\n[source]\n",
        nlohmann::json(name + " round trip").dump(), nlohmann::json(field_file).dump());
    deck += fmt::format("type = \"{}\"\nn_particles = {}\nenergy_MeV = {}\n", type, protons, display(energy));
    if (const double spread = num(src, "energy_spread_percent", 0.0); spread > 0.0) {
        deck += fmt::format("energy_spread_percent = {}\n", display(spread));
    }
    if (src.contains("temperature_mev") && src["temperature_mev"].is_number()) {
        deck += fmt::format("temperature_MeV = {}\n", display(src["temperature_mev"].get<double>()));
    }
    if (src.contains("cutoff_mev") && src["cutoff_mev"].is_number()) {
        deck += fmt::format("cutoff_mev = {}\n", display(src["cutoff_mev"].get<double>()));
    }
    auto direction = v3(geo, "direction");
    if (!direction) return fail(std::move(direction.error()));
    deck += fmt::format("direction = {}\n", vec(*direction));
    // Only point, pencil, disk and parallel sources are carried over; any other type fails below.
    if (type == "point" || type == "pencil") {
        auto pos = v3(geo, "position_m");
        if (!pos) return fail(std::move(pos.error()));
        deck += fmt::format("position_mm = {}\n", vec_mm(*pos));
        if (type == "point")
            deck +=
                fmt::format("cone_half_angle_deg = {}\n", display(num(geo, "half_angle_rad", 0.0) * kDeg));
    } else if (type == "disk") {
        auto c = v3(geo, "center_m");
        if (!c) return fail(std::move(c.error()));
        deck += fmt::format("center_mm = {}\nradius_um = {}\ncone_half_angle_deg = {}\n", vec_mm(*c),
                            display(num(geo, "radius_m", 0.0) * 1e6),
                            display(num(geo, "half_angle_rad", 0.0) * kDeg));
    } else if (type == "parallel") {
        auto c = v3(geo, "center_m");
        if (!c) return fail(std::move(c.error()));
        deck += fmt::format("center_mm = {}\nbeam_radius_mm = {}\nangular_spread_deg = {}\n", vec_mm(*c),
                            display(num(geo, "radius_m", 0.0) * 1000.0),
                            display(num(geo, "angular_spread_rad", 0.0) * kDeg));
    } else {
        return fail(fmt::format("source type {} cannot be pushed again", debug(type)));
    }
    auto centre = v3(det, "center_m");
    auto normal = v3(det, "normal");
    auto up = v3(det, "up");
    if (!centre || !normal || !up)
        return fail("the resolved configuration lacks the detector's centre, normal or up");
    // The detector is copied unchanged, so the child images the same extent as the input.
    deck += fmt::format("\n[detector]\ncenter_mm = {}\nnormal = {}\nup = {}\nwidth_mm = {}\nheight_mm = {}\n",
                        vec_mm(*centre), vec(*normal), vec(*up), display(num(det, "width_m", 0.0) * 1000.0),
                        display(num(det, "height_m", 0.0) * 1000.0));
    // Enough steps across the slab for the fastest protons the source makes.
    double fastest = energy;
    // Example: 15 MeV with a 2% spread gives 15 × 1.06 = 15.9 MeV, a bound three spreads above the
    // mean. With T = 0.05 mm, each step then covers T/8 = 6.25 µm at that speed.
    if (src.contains("cutoff_mev") && src["cutoff_mev"].is_number())
        fastest = std::max(fastest, src["cutoff_mev"].get<double>());
    fastest *= 1.0 + 3.0 * num(src, "energy_spread_percent", 0.0) / 100.0;
    const double dt_ps = thickness_mm * 1e-3 / (kSlabSteps * physics::speed_from_energy(fastest)) * 1e12;
    // max_steps is taken from the configuration's top level but never below 10000.
    deck +=
        fmt::format("\n[numerics]\ndt_ps = {}\nmax_steps = {}\n", display(dt_ps),
                    std::max<std::uint64_t>(10000, static_cast<std::uint64_t>(num(doc, "max_steps", 10000))));
    // The detector response is copied only when the processed counts are compared, so that the two
    // images are formed alike.
    if (processed && doc.contains("detector_response") && doc["detector_response"].is_object()) {
        const auto& r = doc["detector_response"];
        deck += fmt::format(
            "\n[detector_response]\nblur_sigma_um = {}\nbackground_counts = {}\npoisson_noise = {}\n",
            display(num(r, "blur_sigma_um", 0.0)), display(num(r, "background_counts", 0.0)),
            r.value("poisson_noise", false) ? "true" : "false");
    }
    // No image files are requested; round_trip reads only the count grid.
    deck += "\n[output]\nwrite_png = false\nwrite_hdf5 = false\nwrite_figure = false\n";
    return deck;
}

CheckResult compare_counts(const Image& a, const Image& b, const std::vector<std::uint8_t>& mask) {
    CheckResult out;
    // The scale uses only unmasked bins, and a round trip with no counts keeps s = 1. For example,
    // Σa = 2000 and Σb = 1000 give s = 2. The mask and b are indexed like a and must be as long.
    double sa = 0.0, sb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (mask[i]) continue;
        sa += a[i];
        sb += b[i];
    }
    out.scale = sb > 0.0 ? sa / sb : 1.0;
    const double s = out.scale;
    double chi2 = 0.0, diff2 = 0.0, norm2 = 0.0;
    std::uint64_t used = 0;
    // Masked bins and bins without counts keep NaN in the difference map.
    out.difference.assign(a.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (mask[i]) continue;
        const double d = a[i] - s * b[i];
        diff2 += d * d;
        norm2 += a[i] * a[i];
        // a ~ Poisson(m) and b ~ Poisson(m/s) when the two agree: a − s·b has the
        // variance m(1 + s), with m estimated from both counts, s(a + b)/(1 + s).
        const double var = s * (a[i] + b[i]);
        // A bin where both counts are zero has no variance; it is skipped and does not count
        // toward dof.
        if (var <= 0.0) continue;
        chi2 += d * d / var;
        out.difference[i] = -d / std::sqrt(var);
        ++used;
    }
    // One degree of freedom goes to the fitted scale, and dof never drops below 1, so the division
    // below is safe from zero.
    out.dof = used > 1 ? used - 1 : 1;
    out.chi2_per_dof = chi2 / double(out.dof);
    // χ²/dof has a spread of √(2/dof), so the limit lies three spreads above 1: dof = 200 gives 1
    // + 3·0.1 = 1.3.
    out.chi2_limit = 1.0 + 3.0 * std::sqrt(2.0 / double(out.dof));
    out.relative_l2 = norm2 > 0.0 ? std::sqrt(diff2 / norm2) : 0.0;
    out.consistent = out.chi2_per_dof <= out.chi2_limit;
    out.check_counts = b;
    return out;
}

Result<CheckResult> round_trip(const CheckRequest& req, const ProgressSink& progress) {
    const LoadedInput& in = *req.input;
    const Prepared& prep = *req.prepared;
    // A null phi sends field_slab down the interpolating path.
    auto slab = field_slab(in.geometry, prep.grid, *req.maps, req.phi);
    if (!slab) return fail(std::move(slab.error()).context("Cannot build the round trip's field slab"));
    const fs::path field_path = req.directory / "check_slab.bfld";
    if (auto r = loaders::field::write_field_file(field_path, slab->field); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write {}", debug(field_path))));
    }
    // A request of 0 protons takes n_particles from the input's configuration, but only when it is
    // stored as an unsigned integer.
    std::uint64_t protons = req.protons;
    if (protons == 0) {
        const auto doc = nlohmann::json::parse(in.resolved_config, nullptr, false);
        if (!doc.is_discarded() && doc.contains("source") && doc["source"].contains("n_particles") &&
            doc["source"]["n_particles"].is_number_unsigned()) {
            protons = doc["source"]["n_particles"].get<std::uint64_t>();
        }
    }
    // The count must fit in 32 bits.
    if (protons == 0 || protons > 0xffffffffu)
        return fail("the round trip needs between 1 and 4294967295 protons");
    auto deck = check_deck(in.resolved_config, in.name, protons, slab->thickness_mm, req.processed,
                           "check_slab.bfld");
    if (!deck) return fail(std::move(deck.error()).context("Cannot write the round trip's deck"));
    const fs::path deck_path = req.directory / "check_deck.toml";
    if (auto r = replace_file(deck_path, *deck); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write {}", debug(deck_path))));
    }

    // The child is the running executable itself, so the round trip uses the same engine as the
    // input run.
    auto exe = sweep::self_exe();
    if (!exe) return fail(std::move(exe.error()));
    const fs::path run_dir = req.directory / "check";
    const std::vector<std::string> argv = {exe->string(), "run", deck_path.string(), "-o", run_dir.string()};
    if (progress) {
        progress(fmt::format(
            "Round trip: {} protons through a {} mm slab holding the recovered ∫B dl ({}×{}×{} samples)",
            protons, display(slab->thickness_mm), slab->field.nx, slab->field.ny, slab->field.nz));
    }
    auto pid = sweep::spawn_child(*exe, argv);
    if (!pid) return fail(std::move(pid.error()).context("Cannot start the round trip's run"));
    auto status = sweep::wait_child(*pid);
    if (!status) return fail(std::move(status.error()).context("Cannot wait for the round trip's run"));
    // An empty status means the child was ended by a signal; otherwise any non-zero exit code
    // fails the check.
    if (!*status || **status != 0) {
        return fail(fmt::format(
            "The round trip's run failed ({}); see its log",
            *status ? fmt::format("exit status {}", **status) : std::string("ended by a signal")));
    }

    auto metadata = run_dir::RunMetadata::read(run_dir / "metadata.json");
    if (!metadata || !metadata->counts_format) return fail("The round trip's run left no count grid");
    // The raw or processed grid shape from the child's metadata must match the file that is read.
    const auto& spec = req.processed ? metadata->counts_format->processed : metadata->counts_format->raw;
    auto counts = imaging::read_count_file(
        run_dir / (req.processed ? "counts/processed_counts.bin" : "counts/raw_counts.bin"), spec.shape[0],
        spec.shape[1], req.processed);
    if (!counts) return fail(std::move(counts.error()));
    // The engine's grid spans the same detector as the image: its counts are
    // moved onto the inversion's bins by overlap (exactly when the grids agree).
    const Grid& g = prep.grid;
    const DetectorImage& im = in.image;
    // Inversion bin c covers image pixels first_col + c·bin onward; its edges sit at those pixel
    // indices minus 0.5, converted to mm. For example, first_col 10 and bin 4 give pixel edges at
    // 9.5, 13.5 and so on.
    std::vector<double> y_edges(g.cols + 1), z_edges(g.rows + 1);
    for (std::uint32_t c = 0; c <= g.cols; ++c)
        y_edges[c] = im.y(prep.first_col + double(c) * prep.bin - 0.5);
    for (std::uint32_t r = 0; r <= g.rows; ++r)
        z_edges[r] = im.z(prep.first_row + double(r) * prep.bin - 0.5);
    // The child's grid is placed over the detector's full extent in mm, so its resolution may
    // differ from the image's.
    const Image binned = rebin_area(*counts, spec.shape[0], spec.shape[1], im.cols * im.pixel_y_mm,
                                    im.rows * im.pixel_z_mm, y_edges, z_edges);
    // The input's prepared counts are a and the rebinned round-trip counts are b.
    CheckResult result = compare_counts(prep.counts, binned, prep.mask);
    result.protons = protons;
    result.thickness_mm = slab->thickness_mm;
    return result;
}

}  // namespace tarvosk::inversion
