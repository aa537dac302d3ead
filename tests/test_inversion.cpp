// The field inversion: the solvers on fluence images made from known maps, the
// fold map, the geometry and the conversion to ∫B dl, the `invert` command on
// images and runs (with the round trip through the engine), its refusals, and
// the true line integrals of `field line-integral`.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imaging/count_files.hpp"
#include "imaging/count_image.hpp"
#include "imaging/map_h5.hpp"
#include "imaging/undeflected.hpp"
#include "inversion/check.hpp"
#include "inversion/fields.hpp"
#include "inversion/fill.hpp"
#include "inversion/geometry.hpp"
#include "inversion/line_integral.hpp"
#include "inversion/poisson.hpp"
#include "inversion/solvers.hpp"
#include "loaders/field/field_writer.hpp"
#include "loaders/field/models.hpp"
#include "loaders/particles/particle_data.hpp"
#include "run_dir/metadata.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using namespace tarvosk::inversion;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;
using tarvosk::testing::write_file_bytes;

namespace {

constexpr double kPi = 3.141592653589793;
// Used as B·ρ in T·mm to set the blob strength and the displacement per T·mm in the command test.
constexpr double kBrhoTmm = 556.2;  // 14.7 MeV protons

// A displacement potential u(ξ) of the forward map x = ξ + ∇u(ξ) with its
// gradient and Hessian (object-plane mm).
struct Potential2 {
    std::function<std::array<double, 2>(double, double)> grad;
    std::function<std::array<double, 3>(double, double)> hess;  // uyy, uzz, uyz
};

// A Gaussian bump A·exp(−((y − y0)²/(2sy²) + (z − z0)²/(2sz²))): A > 0 focuses.
Potential2 bump(double a, double y0, double z0, double sy, double sz) {
    // At the centre the Hessian diagonal is −A/sy² and −A/sz², so with A = μ·s² and sy = sz = s
    // the matrix 1 + D²u has eigenvalue 1 − μ there.
    auto e = [=](double y, double z) {
        return a * std::exp(-0.5 * ((y - y0) * (y - y0) / (sy * sy) + (z - z0) * (z - z0) / (sz * sz)));
    };
    return {[=](double y, double z) {
                const double v = e(y, z);
                return std::array<double, 2>{-v * (y - y0) / (sy * sy), -v * (z - z0) / (sz * sz)};
            },
            [=](double y, double z) {
                const double v = e(y, z);
                const double dy = (y - y0) / (sy * sy), dz = (z - z0) / (sz * sz);
                // The diagonal terms are v·(dy² − 1/s²) and the cross term v·dy·dz; hess returns
                // them in the order uyy, uzz, uyz.
                return std::array<double, 3>{v * (dy * dy - 1 / (sy * sy)), v * (dz * dz - 1 / (sz * sz)),
                                             v * dy * dz};
            }};
}

// Gradients and Hessians are linear in the potential, so the parts add term by term.
Potential2 sum(Potential2 a, Potential2 b) {
    return {[=](double y, double z) {
                auto p = a.grad(y, z), q = b.grad(y, z);
                return std::array<double, 2>{p[0] + q[0], p[1] + q[1]};
            },
            [=](double y, double z) {
                auto p = a.hess(y, z), q = b.hess(y, z);
                return std::array<double, 3>{p[0] + q[0], p[1] + q[1], p[2] + q[2]};
            }};
}

// Two lenses, a focusing bump and an off-centre defocusing one, with contrast
// parameter μ (the focusing bump's 1 − min λ).
Potential2 two_lenses(double mu) {
    const double s = 0.9;
    // A = μ·s² keeps μ equal to 1 − min λ for the focusing bump, while the weaker, anisotropic
    // second bump makes the map less symmetric.
    return sum(bump(mu * s * s, -0.8, 0.5, s, s), bump(-0.25 * mu * s * s, 1.5, -1.2, 0.8 * s, 1.2 * s));
}

struct Synthetic {
    Image measured, reference;
};

// The image of the map sampled at the bin centres: I(x) = I₀(ξ)/det(1 + D²u(ξ)),
// ξ found by Newton's method (the map must not fold).
Synthetic exact_image(const Grid& g, const Potential2& p, const std::function<double(double, double)>& i0) {
    Synthetic s{Image(g.size()), Image(g.size())};
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const double x = g.y(c), z = g.z(r);
            double a = x, b = z;
            // Newton's method solves ξ + ∇u(ξ) = x from ξ = x; the update applies the inverse of
            // the symmetric 2 × 2 Jacobian, [j22 −j12; −j12 j11] / det, for a fixed 50 steps with
            // no convergence test.
            for (int it = 0; it < 50; ++it) {
                const auto gr = p.grad(a, b);
                const auto h = p.hess(a, b);
                const double fy = a + gr[0] - x, fz = b + gr[1] - z;
                const double j11 = 1 + h[0], j22 = 1 + h[1], j12 = h[2];
                const double det = j11 * j22 - j12 * j12;
                a -= (j22 * fy - j12 * fz) / det;
                b -= (j11 * fz - j12 * fy) / det;
            }
            const auto h = p.hess(a, b);
            s.measured[g.at(r, c)] = i0(a, b) / ((1 + h[0]) * (1 + h[1]) - h[2] * h[2]);
            // The reference is the undeflected fluence at the detector point x itself, what the
            // same bin would show without the field.
            s.reference[g.at(r, c)] = i0(x, z);
        }
    }
    return s;
}

// The image as a detector bins it: `sub` × `sub` protons per bin, `weight`
// counts each, sent through the map (which may fold) and counted where they land.
Synthetic splat_image(const Grid& g, const Potential2& p, int sub, double weight) {
    // The reference holds the count a bin gets with no field, weight·sub² per bin; for example sub
    // = 12 and weight = 10 give 1440.
    Synthetic s{Image(g.size(), 0.0), Image(g.size(), weight * sub * sub)};
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            for (int j = 0; j < sub; ++j) {
                for (int i = 0; i < sub; ++i) {
                    // Each proton starts at the centre of one of the sub × sub cells; fractional
                    // column indices c − 0.5 … c + 0.5 span the bin.
                    const double y = g.y(c - 0.5 + (i + 0.5) / sub), z = g.z(r - 0.5 + (j + 0.5) / sub);
                    const auto d = p.grad(y, z);
                    // y0 and z0 are the first bin centres, so rounding (position − y0)/hy gives
                    // the landing bin's index.
                    const long cc = std::lround((y + d[0] - g.y0) / g.hy),
                               rr = std::lround((z + d[1] - g.z0) / g.hz);
                    // Protons deflected off the grid are lost, as on a detector of finite size.
                    if (cc < 0 || rr < 0 || cc >= long(g.cols) || rr >= long(g.rows)) continue;
                    s.measured[g.at(std::uint32_t(rr), std::uint32_t(cc))] += weight;
                }
            }
        }
    }
    return s;
}

// A square grid of n × n bins over [−half, half]².
Grid square(std::uint32_t n, double half) {
    // For example square(32, 1.0) has 0.0625 mm bins whose first centre is −0.96875 mm.
    const double h = 2.0 * half / n;
    return {n, n, h, h, -half + 0.5 * h, -half + 0.5 * h};
}

// With M = 1, l_d = 1000 mm and p/e = 1 T·m the deflection in mrad is the
// displacement in mm.
constexpr Conversion kUnitConversion{1.0, 1000.0, 1.0};

// Relative L2 error of the recovered displacement over the interior (a 10%
// border excluded).
double displacement_error(const Grid& g, const FieldMaps& m, const Potential2& p) {
    double num = 0.0, den = 0.0;
    // rows/10 bins are cut from each side; for 64 bins that is rows and columns 6 to 57.
    for (std::uint32_t r = g.rows / 10; r < g.rows - g.rows / 10; ++r) {
        for (std::uint32_t c = g.cols / 10; c < g.cols - g.cols / 10; ++c) {
            const auto d = p.grad(g.y(c), g.z(r));
            const double ey = m.deflection_y[g.at(r, c)] - d[0], ez = m.deflection_z[g.at(r, c)] - d[1];
            num += ey * ey + ez * ez;
            den += d[0] * d[0] + d[1] * d[1];
        }
    }
    return std::sqrt(num / den);
}

double solve_and_measure(const Grid& g, const Synthetic& data, const Potential2& p, bool linear = false) {
    // The empty options and null pointer are passed the same way in every Monge–Ampère call in
    // these tests.
    auto pot = linear ? solve_linear(g, data.measured, data.reference)
                      : solve_monge_ampere(g, data.measured, data.reference, {}, nullptr);
    EXPECT_TRUE(pot) << pot.error().message();
    // A failed solve returns 1e9 so the caller's tolerance check fails as well instead of reading
    // a missing result.
    if (!pot) return 1e9;
    if (!linear) {
        EXPECT_TRUE(pot->report.converged);
    }
    auto maps = field_maps(g, pot->phi, kUnitConversion);
    EXPECT_TRUE(maps);
    return maps ? displacement_error(g, *maps, p) : 1e9;
}

// A .npy file of float64 values (C order).
void write_npy(const fs::path& path, std::uint32_t rows, std::uint32_t cols,
               const std::vector<double>& values) {
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                         std::to_string(cols) + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string bytes("\x93NUMPY\x01\x00", 8);
    // The header length is stored as two little-endian bytes.
    bytes += char(header.size() & 0xff);
    bytes += char(header.size() >> 8);
    bytes += header;
    // Values are appended in host byte order while the header says '<f8', so the file is right
    // only on a little-endian host.
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
    write_file_bytes(path, bytes);
}

// The analytic ∫B dl (T·mm) of the `blob` model b·(ρ/a)·exp(−(ρ² + x²)/a²)
// around the x axis through (y0, z0), along x: b√π·exp(−ρ²/a²)·(−Δz, Δy).
std::array<double, 2> blob_integral(double b, double a, double y0, double z0, double y, double z) {
    const double dy = y - y0, dz = z - z0;
    const double e = b * std::sqrt(kPi) * std::exp(-(dy * dy + dz * dz) / (a * a));
    return {-e * dz, e * dy};
}

// A run directory as `run` leaves one: metadata, resolved configuration of a
// point source and a 1024² count grid, and a small field file whose box sits
// at the origin (the object's centre).
fs::path fake_run(const fs::path& dir, const std::vector<std::uint32_t>& raw, double detector_x_mm = 150.0) {
    // The raw count file must hold the 1024 × 1024 values the default raw spec's shape expects.
    fs::create_directories(dir / "counts");
    EXPECT_TRUE(imaging::write_raw_counts(dir / "counts" / "raw_counts.bin", raw));
    loaders::field::FieldData f;
    f.version = 1;
    f.nx = f.ny = f.nz = 2;
    f.bounds = {-0.001f, 0.001f, -0.001f, 0.001f, -0.001f, 0.001f};
    // Two nodes on each axis hold 8 vectors of 3 components, 24 floats; the bounds are ±1 mm given
    // in metres.
    f.b_field.assign(24, 0.0f);
    EXPECT_TRUE(loaders::field::write_field_file(dir / "field.bfld", f));
    const std::string config = R"({
  "field_path": "field.bfld", "scale_b": 1.0, "scale_e": 0.0,
  "source": {"n_particles": 1000000, "particle_energy_mev": 14.7, "energy_spread_percent": 0.0,
             "temperature_mev": null, "cutoff_mev": null,
             "geometry": {"type": "point", "position_m": [-0.05, 0.0, 0.0], "direction": [1.0, 0.0, 0.0],
                          "half_angle_rad": 0.3}},
  "detector": {"center_m": [)" +
                               std::to_string(detector_x_mm / 1000.0) +
                               R"(, 0.0, 0.0], "normal": [1.0, 0.0, 0.0], "up": [0.0, 1.0, 0.0],
               "width_m": 0.04, "height_m": 0.04},
  "detector_response": {"blur_sigma_um": 0.0, "background_counts": 0.0, "poisson_noise": false, "noise_seed": null},
  "max_steps": 10000
})";
    write_file_bytes(dir / "resolved_config.json", config);
    auto m = run_dir::RunMetadata::new_running(dir.filename().string(), "deck.toml", {"tarvosk", "run"});
    m.run.status = "complete";
    m.input_files.field_path = (dir / "field.bfld").string();
    m.counts_format = run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(),
                                            run_dir::CountsBinarySpec::processed_counts()};
    EXPECT_TRUE(json::write_file(dir / "metadata.json", m.to_json()));
    return dir;
}

// The first line of an error report, after "Error: ".
std::string first_error_line(const std::string& err) {
    const auto at = err.find("Error: ");
    if (at == std::string::npos) return err;
    const auto end = err.find('\n', at);
    // Seven is the length of "Error: "; without that prefix the whole text is returned.
    return err.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// Nothing of the output, nor a hidden working directory beside it.
void expect_nothing_written(const fs::path& out) {
    EXPECT_FALSE(fs::exists(out)) << out;
    // The command works in a hidden directory beside the output, so a failed run must not leave
    // that behind either.
    for (const auto& e : fs::directory_iterator(out.parent_path())) {
        EXPECT_EQ(e.path().filename().string().find(".inverting-"), std::string::npos) << e.path();
    }
}

}  // namespace

TEST(InversionPoisson, InvertsTheNeumannLaplacianExactly) {
    // Unequal rows and columns and unequal steps check that the solver handles anisotropic grids.
    const Grid g{24, 40, 0.5, 0.25, 0.0, 0.0};
    auto solver = NeumannPoisson::create(g);
    ASSERT_TRUE(solver);
    Image u(g.size()), f(g.size()), back(g.size());
    double m = 0;
    // The field is made zero-mean because the Neumann Laplacian only fixes u up to a constant;
    // sin(0.37·i) plus a mod-7 ripple excites many modes at once.
    for (std::size_t i = 0; i < g.size(); ++i) m += u[i] = std::sin(0.37 * i) + 0.01 * double(i % 7);
    for (double& x : u) x -= m / g.size();
    neumann_laplacian(g, u, f);
    solver->solve(f, back);
    // The solver must return exactly the zero-mean u that produced f, to round-off.
    for (std::size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(back[i], u[i], 1e-9);
}

TEST(InversionFill, LaplaceFillIsHarmonicNeverAConstant) {
    // A linear function is discretely harmonic: the fill of a hole in it must
    // reproduce it, where a constant (the mean) would not.
    const Grid g = square(32, 1.0);
    Image linear(g.size()), filled(g.size());
    std::vector<std::uint8_t> hole(g.size(), 0);
    for (std::uint32_t r = 8; r < 20; ++r) {
        for (std::uint32_t c = 10; c < 26; ++c) hole[g.at(r, c)] = 1;
    }
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) linear[g.at(r, c)] = 2.0 * g.y(c) - 0.5 * g.z(r) + 3.0;
    }
    filled = linear;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (hole[i]) filled[i] = 0.0;
    }
    ASSERT_TRUE(laplace_fill(g, filled, hole));
    for (std::size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(filled[i], linear[i], 1e-8);

    std::vector<std::uint8_t> all(g.size(), 1);
    // With every bin masked there is no boundary value to fill from, and an error is returned.
    auto none = laplace_fill(g, filled, all);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "every bin is masked: there is nothing to fill from");
}

TEST(InversionFill, RebinningSharesPixelsByOverlap) {
    // 12 × 12 pixels over [−6, 6]² onto bins: whole blocks sum exactly, bins that
    // cut pixels take their share, and what falls between the bins is dropped.
    std::vector<double> counts(144);
    // Values 1 to 7 in a repeating pattern, so a wrong share of any pixel changes the sums.
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = double(i % 7 + 1);
    const std::vector<double> blocks{-6, -3, 0, 3, 6};
    const Image same = rebin_area(counts, 12, 12, 12.0, 12.0, blocks, blocks);
    // With 1 mm pixels and edges every 3 mm, each bin is exactly a 3 × 3 block of pixels.
    EXPECT_EQ(same, bin_blocks(counts, 12, 12, 3));
    const std::vector<double> cut{-2.5, 0.0, 2.5};
    // The y bins [−2.5, 0] and [0, 2.5] take pixel 3 (−3 to −2 mm) by half and pixels 4 and 5
    // whole; pixels beyond ±2.5 mm fall outside and are dropped.
    const Image part = rebin_area(counts, 12, 12, 12.0, 12.0, cut, std::vector<double>{-6, 6});
    ASSERT_EQ(part.size(), 2u);
    double left = 0.0;
    for (std::uint32_t r = 0; r < 12; ++r) {
        left += 0.5 * counts[r * 12 + 3] + counts[r * 12 + 4] + counts[r * 12 + 5];
    }
    EXPECT_DOUBLE_EQ(part[0], left);
}

TEST(InversionSolvers, MongeAmpereRecoversKnownMapsLinearFallsBehind) {
    // A source of smooth non-uniform fluence; the finest grid resolves the
    // focus of μ = 0.9, which is compressed ten times.
    const auto i0 = [](double y, double z) { return 1.0 + 0.2 * std::cos(0.3 * y) * std::cos(0.2 * z); };
    const struct {
        double mu;
        std::uint32_t bins;
        double tolerance;
    } cases[] = {{0.3, 64, 0.03}, {0.6, 96, 0.02}, {0.9, 192, 0.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mu);
        const Grid g = square(c.bins, 6.0);
        const Potential2 p = two_lenses(c.mu);
        const Synthetic data = exact_image(g, p, i0);
        const double ma = solve_and_measure(g, data, p);
        EXPECT_LT(ma, c.tolerance);
        // Linear theory must do more than three times worse than Monge–Ampère on the same data.
        EXPECT_GT(solve_and_measure(g, data, p, true), 3.0 * ma);
    }
}

TEST(InversionSolvers, ErrorFallsWithTheSquareOfTheBinSize) {
    const auto i0 = [](double, double) { return 1.0; };
    const Potential2 p = two_lenses(0.6);
    double previous = 0.0;
    for (std::uint32_t n : {48u, 96u, 192u}) {
        const Grid g = square(n, 6.0);
        const double err = solve_and_measure(g, exact_image(g, p, i0), p);
        if (previous > 0.0) {
            // Halving the bin size should cut a second-order error about four times; more than
            // three is required.
            EXPECT_GT(previous / err, 3.0) << n;
        }
        previous = err;
    }
}

TEST(InversionSolvers, MongeAmpereRefusesBinsWithoutFluence) {
    const Grid g = square(16, 1.0);
    Image measured(g.size(), 1.0), reference(g.size(), 1.0);
    // Bin index 5 in row-major order is row 0, column 5, as the expected message states.
    measured[5] = 0.0;
    auto r = solve_monge_ampere(g, measured, reference, {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bin (row 0, column 5) has no positive fluence");
}

TEST(InversionFolds, CausticImagesAreFlaggedSmoothOnesAreNot) {
    // Images counted as a detector counts them: a map that folds (μ = 2.5,
    // a ring caustic) and one that does not (μ = 0.6).
    const Grid g = square(96, 6.0);
    for (const double mu : {0.6, 2.5}) {
        SCOPED_TRACE(mu);
        // Strength mu·0.81 is μ·s² with s = 0.9, so μ again equals 1 − min λ: 0.6 stays
        // single-valued and 2.5 turns the map inside out at the centre.
        const Potential2 p = bump(mu * 0.81, 0.3, -0.2, 0.9, 0.9);
        Synthetic data = splat_image(g, p, 12, 10.0);
        // Without this floor the solver would refuse the empty bins, as the previous test shows.
        for (double& v : data.measured) v = std::max(v, 0.5);  // a void, as the inversion holds it
        auto pot = solve_monge_ampere(g, data.measured, data.reference, {}, nullptr);
        ASSERT_TRUE(pot) << pot.error().message();
        auto maps = field_maps(g, pot->phi, kUnitConversion);
        ASSERT_TRUE(maps);
        mark_caustic_edges(g, data.measured, data.reference, std::vector<std::uint8_t>(g.size(), 0), *maps);
        if (mu < 1.0) {
            EXPECT_EQ(maps->fold_share, 0.0);
            EXPECT_LT(maps->contrast_parameter, 1.0);
        } else {
            EXPECT_GT(maps->fold_share, 0.0);
        }
    }
}

TEST(InversionFolds, LinearAnswerThatFoldsIsFlaggedNotConvex) {
    // Linear theory overshoots at high contrast: its map turns inside out.
    const Grid g = square(64, 6.0);
    const Potential2 p = two_lenses(0.9);
    const Synthetic data = exact_image(g, p, [](double, double) { return 1.0; });
    // Both solvers' results pass through the same field_maps, which reports the fold share and
    // contrast parameter.
    auto lin = solve_linear(g, data.measured, data.reference);
    ASSERT_TRUE(lin);
    auto maps = field_maps(g, lin->phi, kUnitConversion);
    ASSERT_TRUE(maps);
    EXPECT_GT(maps->fold_share, 0.0);
    EXPECT_GE(maps->contrast_parameter, 1.0);
}

TEST(InversionGeometry, MagnificationAndProjectionFollowTheSource) {
    imaging::BeamSetup beam;
    beam.detector = {{0.15, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 0.04, 0.04};
    beam.source.kind = imaging::SourceKind::Point;
    beam.source.position_m = {-0.05, 0.002, -0.001};  // off the axis by (2, −1) mm
    beam.source.half_angle_rad = 0.2;
    beam.source.energy_MeV = 14.7;
    // The source is 50 mm before the object at the origin and the detector 150 mm after it, so M =
    // (50 + 150)/50 = 4.
    auto g = make_geometry(beam, {0.0, 0.0, 0.0});
    ASSERT_TRUE(g);
    EXPECT_DOUBLE_EQ(g->source_object_mm, 50.0);
    EXPECT_DOUBLE_EQ(g->object_detector_mm, 150.0);
    EXPECT_DOUBLE_EQ(g->magnification, 4.0);
    EXPECT_NEAR(g->brho_Tm, 0.5562, 1e-4);
    // The ray from the source through object point (y, z) lands at s + M·((y, z) − s).
    const double y = 1.3, z = -0.4, land_y = 2.0 + 4.0 * (y - 2.0), land_z = -1.0 + 4.0 * (z + 1.0);
    EXPECT_NEAR(g->object_y(land_y), y, 1e-12);
    EXPECT_NEAR(g->object_z(land_z), z, 1e-12);

    // A parallel beam tilted in y lands shifted by l_d·tan θ and is not magnified.
    beam.source.kind = imaging::SourceKind::Parallel;
    beam.source.direction = {std::cos(0.01), std::sin(0.01), 0.0};
    auto p = make_geometry(beam, {0.0, 0.0, 0.0});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->magnification, 1.0);
    // The tilt of 0.01 rad shifts the landing point by 150·tan 0.01 ≈ 1.5 mm, which object_y must
    // remove.
    EXPECT_NEAR(p->object_y(y + 150.0 * std::tan(0.01)), y, 1e-9);

    beam.source.kind = imaging::SourceKind::Point;
    auto behind = make_geometry(beam, {0.2, 0.0, 0.0});
    ASSERT_FALSE(behind);
    // An object at x = 0.2 m lies past the detector plane at 0.15 m, which is refused.
    EXPECT_EQ(behind.error().message(), "the object lies 50.000 mm behind the detector plane");
    beam.source.kind = imaging::SourceKind::Pencil;
    // A pencil beam is refused.
    EXPECT_FALSE(make_geometry(beam, {0.0, 0.0, 0.0}));
}

TEST(InversionLineIntegral, MatchesTheBlobsClosedForm) {
    // 81 nodes over ±4 mm along x and ±3 mm across give steps of 0.1 and 0.075 mm; the ±4 mm
    // length is four radii, where the Gaussian is far below the tolerance.
    auto f = loaders::field::make_model_field(
        "blob", std::vector<std::pair<std::string, std::string>>{{"b_T", "2"},
                                                                 {"radius_mm", "1"},
                                                                 {"y0_mm", "0.3"},
                                                                 {"z0_mm", "-0.2"},
                                                                 {"nx", "81"},
                                                                 {"ny", "81"},
                                                                 {"nz", "81"},
                                                                 {"half_x_mm", "4"},
                                                                 {"half_y_mm", "3"},
                                                                 {"half_z_mm", "3"}});
    ASSERT_TRUE(f);
    Rays rays;
    rays.parallel = true;
    // 0.2 mm bins over ±2.4 mm keep every ray inside the ±3 mm field box.
    const Grid g = square(24, 2.4);
    const auto got = line_integrals(*f, rays, g);
    double num = 0.0, den = 0.0;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const auto want = blob_integral(2.0, 1.0, 0.3, -0.2, g.y(c), g.z(r));
            num += std::pow(got.int_b_y[g.at(r, c)] - want[0], 2) +
                   std::pow(got.int_b_z[g.at(r, c)] - want[1], 2);
            den += want[0] * want[0] + want[1] * want[1];
        }
    }
    // The relative L2 error over all bins must be under 0.5%.
    EXPECT_LT(std::sqrt(num / den), 5e-3);
}

TEST(InversionCheck, SlabCarriesTheRecoveredIntegralAlongEveryRay) {
    // A point source 50 mm before the object: rays up to 8° off the normal
    // cross the slab obliquely and must still see the map's ∫B dl.
    imaging::BeamSetup beam;
    beam.detector = {{0.15, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 0.06, 0.06};
    beam.source.position_m = {-0.05, 0.0, 0.0};
    beam.source.half_angle_rad = 0.3;
    beam.source.energy_MeV = 14.7;
    auto geo = make_geometry(beam, {0.0, 0.0, 0.0});
    ASSERT_TRUE(geo);
    const Grid g = square(32, 7.0);
    FieldMaps maps;
    maps.int_b_y.resize(g.size());
    maps.int_b_z.resize(g.size());
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const auto j = blob_integral(3.0, 2.0, 0.5, 0.2, g.y(c), g.z(r));
            maps.int_b_y[g.at(r, c)] = j[0];
            maps.int_b_z[g.at(r, c)] = j[1];
        }
    }
    auto slab = field_slab(*geo, g, maps);
    ASSERT_TRUE(slab) << slab.error().message();
    // The slab must come out 0.25 mm thick for this geometry and map.
    EXPECT_NEAR(slab->thickness_mm, 0.25, 1e-12);
    Rays rays;
    rays.source_m = beam.source.position_m;
    rays.origin_m = geo->object_origin_m;
    const auto through = line_integrals(slab->field, rays, g);
    // Two bins at each edge are skipped; the rest must carry the map's ∫B dl to within 0.01 T·mm.
    for (std::uint32_t r = 2; r + 2 < g.rows; ++r) {
        for (std::uint32_t c = 2; c + 2 < g.cols; ++c) {
            ASSERT_NEAR(through.int_b_y[g.at(r, c)], maps.int_b_y[g.at(r, c)], 0.01) << r << " " << c;
            ASSERT_NEAR(through.int_b_z[g.at(r, c)], maps.int_b_z[g.at(r, c)], 0.01) << r << " " << c;
        }
    }
}

TEST(InversionCheck, MappedBinsHoldTheProtonsTheSolutionAssigns) {
    // A potential with a bright ring about one bin wide: the Hessian changes
    // from bin to bin, so corners placed by averaged gradients would give the
    // ring bins a blurred share of the protons. Protons spread evenly over the
    // object plane and carried by the map back to the image must fill every
    // bin as the solver's stencil says, det D²ψ*·h² (up to the total).
    const std::uint32_t n = 20;
    const Grid g = square(n, 5.0);
    // φ(ρ) = ∫ φ'(s) ds about (0.2, −0.1) mm: φ' steps up to 0.8 mm within
    // 0.05 mm of ρ = 2.6 mm and decays beyond (a convex ψ*).
    const auto slope = [](double s) {
        return 0.8 / (1.0 + std::exp(-(s - 2.6) / 0.05)) * std::exp(-std::max(s - 2.6, 0.0) / 1.5);
    };
    Image phi(g.size());
    for (std::uint32_t r = 0; r < n; ++r) {
        for (std::uint32_t c = 0; c < n; ++c) {
            const double rho = std::hypot(g.y(c) - 0.2, g.z(r) + 0.1), ds = 1e-3;
            double sum = 0.0;
            // Midpoint sums in steps of 1 µm; the last, partial step is weighted by what remains
            // of it up to ρ.
            for (double s = 0.5 * ds; s < rho; s += ds) sum += slope(s) * std::min(ds, rho - s + 0.5 * ds);
            phi[g.at(r, c)] = sum;
        }
    }
    Image det(g.size());
    double det_sum = 0.0, det_max = 0.0;
    for (std::uint32_t r = 0; r < n; ++r) {
        for (std::uint32_t c = 0; c < n; ++c) {
            const LocalShape s = local_shape(g, phi, r, c);
            // The solver's stencil only gives proton shares for a convex ψ*, so every bin must
            // pass this check first.
            ASSERT_TRUE(s.convex()) << r << " " << c;
            det[g.at(r, c)] = s.det();
            det_sum += s.det();
            det_max = std::max(det_max, s.det());
        }
    }
    ASSERT_GT(det_max, 3.0);  // a strong ring, well short of a fold
    // ξ on a lattice 32 times finer; x = ξ + d(ξ) with d = (−∫B_z dl, ∫B_y dl)
    // for the unit conversion.
    const std::uint32_t s = 32;
    // The fine origin sits half a fine step inside the first coarse bin's lower corner, so the
    // fine lattice tiles the coarse grid exactly, 32 × 32 points per bin.
    const Grid fine{n * s, n * s, g.hy / s, g.hz / s, g.y(-0.5) + 0.5 * g.hy / s, g.z(-0.5) + 0.5 * g.hz / s};
    const auto [jy, jz] = integrals_on(g, phi, kUnitConversion, fine);
    Image count(g.size(), 0.0);
    for (std::uint32_t r = 0; r < fine.rows; ++r) {
        for (std::uint32_t c = 0; c < fine.cols; ++c) {
            const std::size_t i = fine.at(r, c);
            const double x = fine.y(c) - jz[i], z = fine.z(r) + jy[i];
            const long bc = std::lround((x - g.y0) / g.hy), br = std::lround((z - g.z0) / g.hz);
            if (bc >= 0 && br >= 0 && bc < long(n) && br < long(n)) count[g.at(br, bc)] += 1.0;
        }
    }
    double worst = 0.0, sum2 = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        // Each bin should get its share of det across all bins times the total of fine points:
        // N·s² = 400·1024 points overall.
        const double expected = det[i] * double(g.size()) / det_sum * s * s;
        const double err = count[i] / expected - 1.0;
        worst = std::max(worst, std::fabs(err));
        sum2 += err * err;
    }
    EXPECT_LT(std::sqrt(sum2 / double(g.size())), 0.02);
    EXPECT_LT(worst, 0.08);
}

TEST(InversionCheck, ChiSquareCountsPoissonDeviations) {
    // Counts that agree to within their errors give χ²/dof near 1 or below; a
    // model 20% off does not. Masked bins do not count.
    Image a(400), b(400);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Each unmasked bin gives (a − b)²/(a + b) = 900/2000 = 0.45.
        a[i] = 1000.0 + ((i % 2) ? 30.0 : -30.0);  // ±30 counts: about one σ of a + b
        b[i] = 1000.0;
    }
    std::vector<std::uint8_t> mask(a.size(), 0);
    mask[7] = 1;
    // Bin 7 is both masked and made huge; if it were counted it would dominate χ².
    a[7] = 1e6;
    const auto good = compare_counts(a, b, mask);
    EXPECT_EQ(good.dof, 398u);
    // 399 unmasked bins give 398 degrees of freedom, so the sum 399·0.45 is divided by 398.
    EXPECT_NEAR(good.chi2_per_dof, 900.0 / 2000.0 * 399.0 / 398.0, 0.02);
    EXPECT_TRUE(good.consistent);
    Image off = b;
    for (std::size_t i = 0; i < off.size(); i += 2) off[i] *= 1.4;
    const auto bad = compare_counts(a, off, mask);
    EXPECT_FALSE(bad.consistent);
    EXPECT_GT(bad.relative_l2, 0.1);
}

// The fluence model lives with the images; the sampler it must agree with is the
// run set-up's, so the comparison is made here, above both.
TEST(UndeflectedFluence, AgreesWithTheSourceSampler) {
    // Protons drawn by the sampler, flown straight to the detector and binned,
    // scatter about the modelled fluence by Poisson noise alone.
    namespace cfg = loaders::config;
    const struct {
        const char* name;
        cfg::SimSourceGeometry geometry;
        imaging::SourceKind kind;
        double radius_m, angle_rad;
    } cases[] = {
        {"point", cfg::PointGeometry{{-0.1f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.15f},
         imaging::SourceKind::Point, 0.0, 0.15f},
        {"disk", cfg::DiskGeometry{{-0.1f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.004f, 0.1f},
         imaging::SourceKind::Disk, 0.004f, 0.1f},
        {"parallel", cfg::ParallelGeometry{cfg::Vec3f{-0.1f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.012, 0.03f},
         imaging::SourceKind::Parallel, 0.012, 0.03f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::SimConfig config;
        config.source.n_particles = 200000;
        config.source.particle_energy_mev = 14.7;
        config.source.seed = 11;
        config.source.geometry = c.geometry;
        auto protons = loaders::particles::ParticleData::generate(config);
        ASSERT_TRUE(protons);
        const std::uint32_t n = 24;
        const double half = 0.02;  // a 40 mm detector at x = 0.1 m
        std::vector<double> counts(n * n, 0.0);
        for (const auto& p : protons->particles) {
            // t brings each proton straight to the plane x = 0.1 m; no field acts.
            const double t = (0.1 - p.position.x) / p.velocity.x;
            const double y = p.position.y + t * p.velocity.y, z = p.position.z + t * p.velocity.z;
            // The bin index counts from the detector edge at −20 mm: floor((y + half)/(2·half)·n).
            const long cy = std::lround(std::floor((y + half) / (2 * half) * n)),
                       cz = std::lround(std::floor((z + half) / (2 * half) * n));
            if (cy >= 0 && cz >= 0 && cy < long(n) && cz < long(n))
                counts[std::size_t(cz) * n + std::size_t(cy)] += 1.0;
        }
        imaging::BeamSetup b;
        b.detector = {{0.1, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 0.04, 0.04};
        b.source.energy_MeV = 14.7;
        b.source.kind = c.kind;
        b.source.position_m = {-0.1, 0.0, 0.0};
        b.source.radius_m = c.radius_m;
        b.source.half_angle_rad = c.angle_rad;
        b.source.n_particles = 200000;
        auto model = imaging::undeflected_fluence(b, n, n);
        ASSERT_TRUE(model) << model.error().message();
        double chi2 = 0.0;
        int bins = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // Bins with fewer than 20 expected protons are skipped, where Poisson variance stops
            // looking Gaussian and a few stray counts would swell χ².
            if ((*model)[i] < 20.0) continue;
            chi2 += std::pow(counts[i] - (*model)[i], 2) / (*model)[i];
            ++bins;
        }
        ASSERT_GT(bins, 100);
        // χ² per bin has mean 1 for pure Poisson scatter; 1.4 leaves room for the noise alone.
        EXPECT_LT(chi2 / bins, 1.4) << bins << " bins";
    }
}

TEST(InversionImageFiles, NpyInEveryLayoutNumPyWrites) {
    const auto npy = [](std::string descr, bool fortran, std::string data) {
        std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                             ", 'shape': (2, 3), }";
        // The header is padded so that the 10 leading bytes, the header and its newline end on a
        // 64-byte boundary.
        header += std::string(64 - (10 + header.size()) % 64 - 1, ' ') + "\n";
        std::string bytes("\x93NUMPY\x01\x00", 8);
        // The length always fits in the low byte here, so the high byte is written as zero.
        bytes += char(header.size());
        bytes += char(0);
        return bytes + header + data;
    };
    // 1 2 3 / 4 5 6 as little-endian uint16 (C order), big-endian int32 in Fortran order.
    const std::string u16("\x01\0\x02\0\x03\0\x04\0\x05\0\x06\0", 12);
    auto c = imaging::parse_npy(npy("<u2", false, u16));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Fortran order stores columns first, so the big-endian values run 1, 4, 2, 5, 3, 6; the
    // parser must return them in row order.
    const std::string i32f("\0\0\0\x01\0\0\0\x04\0\0\0\x02\0\0\0\x05\0\0\0\x03\0\0\0\x06", 24);
    auto f = imaging::parse_npy(npy(">i4", true, i32f));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(imaging::parse_npy(npy("<c16", false, std::string(96, '\0'))).error().message(),
              ".npy dtype \"<c16\" is not an integer or float type");
    // A 2 × 3 float64 array needs 6 × 8 = 48 bytes.
    EXPECT_EQ(imaging::parse_npy(npy("<f8", false, std::string(40, '\0'))).error().message(),
              ".npy data holds 40 bytes, its shape (2, 3) needs 48");
    // Bytes that do not begin with the npy magic string are refused at once.
    EXPECT_EQ(imaging::parse_npy("PK\x03\x04 not numpy").error().message(),
              "not a .npy file (its magic string is missing)");
}

TEST(InversionImageFiles, HdfDatasetsByNameOrAlone) {
    const fs::path dir = fresh_dir("count_image_h5");
    imaging::MapFile two;
    two.y_mm = {0.0, 1.0, 2.0};
    two.z_mm = {0.0, 1.0};
    // Two z values and three y values give a 2 × 3 image; the second layer has its flag set to
    // true.
    two.layers = {{"counts", "", {1, 2, 3, 4, 5, 6}}, {"mask", "", {0, 0, 1, 0, 0, 0}, true}};
    ASSERT_TRUE(imaging::write_map_h5(dir / "two.h5", two));
    // Without a dataset name, two 2-D datasets are ambiguous and both names are listed.
    auto ambiguous = imaging::read_count_image(dir / "two.h5", std::nullopt);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().message(),
              "the file holds several 2-D datasets (counts, mask): name one with --dataset");
    auto named = imaging::read_count_image(dir / "two.h5", std::string("counts"));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(named->rows, 2u);
    EXPECT_EQ(imaging::read_count_image(dir / "two.h5", std::string("nothing")).error().message(),
              "there is no dataset \"nothing\"");
    write_file_bytes(dir / "fake.h5", "not HDF5 at all");
    EXPECT_FALSE(imaging::read_count_image(dir / "fake.h5", std::nullopt));
    // This file does not exist: the format is refused from the extension before anything is
    // opened.
    EXPECT_EQ(imaging::read_count_image(dir / "image.tiff", std::nullopt).error().message(),
              "\".tiff\" is not an image format tarvosk reads (.npy, .h5, .hdf5, .png)");
}

TEST(InversionCommand, ImageFromElsewhereGivesTheBlobsIntegral) {
    // A parallel beam through a Gaussian blob (μ = 0.5): the image computed
    // from the exact map, stored upside down (row 0 at the top), and inverted
    // from its geometry options alone.
    const fs::path dir = fresh_dir("invert_image");
    // b is set through k = 150/Bρ, the displacement per T·mm; this gives the blob its contrast
    // parameter of 0.5.
    const double b = 0.5 * kBrhoTmm / (150.0 * std::sqrt(kPi)), a = 1.0, y0 = 0.4, z0 = -0.7;
    const double k = 150.0 / kBrhoTmm;  // displacement per T·mm (M = 1, l_d = 150 mm)
    Potential2 p{[=](double y, double z) {
                     const auto j = blob_integral(b, a, y0, z0, y, z);
                     return std::array<double, 2>{-j[1] * k, j[0] * k};
                 },
                 {}};
    // The Hessian comes from central differences of the gradient with a 1e-5 mm step, since no
    // closed form is given for this map.
    p.hess = [=](double y, double z) {
        const double e = 1e-5;
        const auto gp = p.grad(y + e, z), gm = p.grad(y - e, z), hp = p.grad(y, z + e), hm = p.grad(y, z - e);
        return std::array<double, 3>{(gp[0] - gm[0]) / (2 * e), (hp[1] - hm[1]) / (2 * e),
                                     (hp[0] - hm[0]) / (2 * e)};
    };
    // 6.4 mm over 128 bins is 0.05 mm, matching --pixel-um 50.
    const Grid g = square(128, 3.2);  // 50 µm pixels
    const Synthetic data = exact_image(g, p, [](double, double) { return 2000.0; });
    std::vector<double> upside_down(g.size());
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        // Row r goes to row 127 − r, so the file's first row is the most positive z, which
        // --origin upper undoes.
        std::copy_n(data.measured.begin() + std::ptrdiff_t(r) * g.cols, g.cols,
                    upside_down.begin() + std::ptrdiff_t(g.rows - 1 - r) * g.cols);
    }
    write_npy(dir / "image.npy", g.rows, g.cols, upside_down);
    const auto res =
        run_tarvosk({"invert", (dir / "image.npy").string(), "-o", (dir / "out").string(), "--source",
                     "parallel", "--object-detector-mm", "150", "--energy-MeV", "14.7", "--pixel-um", "50",
                     "--origin", "upper", "--check", "--check-protons", "300000"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("Fold map       : empty"), std::string::npos) << res.out;
    // The round trip through the model of the image's source agrees within its own noise.
    EXPECT_NE(res.out.find(": consistent;"), std::string::npos) << res.out;
    auto map = imaging::read_map_h5(dir / "out" / "inversion.h5", {"int_B_y", "int_B_z"});
    ASSERT_TRUE(map) << map.error().report();
    ASSERT_EQ(map->rows(), 128u);
    double num = 0.0, den = 0.0;
    // Rows and columns 13 to 114 leave about a 10% border out of the error.
    for (std::uint32_t r = 13; r < 115; ++r) {
        for (std::uint32_t c = 13; c < 115; ++c) {
            const auto want = blob_integral(b, a, y0, z0, map->y_mm[c], map->z_mm[r]);
            const std::size_t i = std::size_t{r} * 128 + c;
            num += std::pow(map->layers[0].values[i] - want[0], 2) +
                   std::pow(map->layers[1].values[i] - want[1], 2);
            den += want[0] * want[0] + want[1] * want[1];
        }
    }
    EXPECT_LT(std::sqrt(num / den), 0.03);

    // A mask over the file's top rows (the most positive z once turned the
    // right way up) and through the blob's flank: its bins are filled from
    // around it, and the field elsewhere keeps its accuracy.
    std::vector<double> mask(g.size(), 0.0);
    for (std::uint32_t r = 40; r < 56; ++r) {
        for (std::uint32_t c = 70; c < 86; ++c) mask[std::size_t{r} * g.cols + c] = 1.0;
    }
    write_npy(dir / "mask.npy", g.rows, g.cols, mask);
    const auto masked =
        run_tarvosk({"invert", (dir / "image.npy").string(), "-o", (dir / "masked").string(), "--source",
                     "parallel", "--object-detector-mm", "150", "--energy-MeV", "14.7", "--pixel-um", "50",
                     "--origin", "upper", "--mask", (dir / "mask.npy").string()});
    ASSERT_EQ(masked.status, 0) << masked.err;
    auto mm = imaging::read_map_h5(dir / "masked" / "inversion.h5", {"int_B_y", "int_B_z", "mask"});
    ASSERT_TRUE(mm) << mm.error().report();
    num = den = 0.0;
    for (std::uint32_t r = 13; r < 115; ++r) {
        for (std::uint32_t c = 13; c < 115; ++c) {
            const std::size_t i = std::size_t{r} * 128 + c;
            // File rows 40 to 55 become rows 72 to 87 once the image is turned upright (128 − 56 =
            // 72, 128 − 40 = 88).
            const bool in_mask = r >= 128 - 56 && r < 128 - 40 && c >= 70 && c < 86;
            ASSERT_EQ(mm->layers[2].values[i] != 0.0, in_mask) << r << " " << c;
            if (in_mask) continue;
            const auto want = blob_integral(b, a, y0, z0, mm->y_mm[c], mm->z_mm[r]);
            num += std::pow(mm->layers[0].values[i] - want[0], 2) +
                   std::pow(mm->layers[1].values[i] - want[1], 2);
            den += want[0] * want[0] + want[1] * want[1];
        }
    }
    // Inside the mask the field is filled, not measured, so those bins are left out and the bound
    // is relaxed to 6%.
    EXPECT_LT(std::sqrt(num / den), 0.06);
    // A run's kind of record, with the inputs' digests and the method.
    const auto meta = nlohmann::json::parse(read_file_bytes(dir / "out" / "metadata.json"));
    EXPECT_EQ(meta["run"]["status"], "complete");
    EXPECT_EQ(meta["inversion"]["method"], "monge-ampere");
    // A SHA-256 digest in hex is 64 characters.
    EXPECT_EQ(meta["inversion"]["inputs"][0]["sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(fs::exists(dir / "out" / "images" / "inversion.png"));
    EXPECT_TRUE(fs::exists(dir / "out" / "log.txt"));
}

TEST(InversionCommand, RoundTripThroughTheEngine) {
    // Forward with the engine, back with the inversion, forward again through
    // the recovered field: the second radiograph agrees with the first within
    // Poisson noise, and ∫B dl matches the field file's own.
    const fs::path dir = fresh_dir("invert_round_trip");
    ASSERT_EQ(run_tarvosk({"field",
                           "make",
                           "blob",
                           "-o",
                           (dir / "blob.bfld").string(),
                           "--param",
                           "b_T=4.2",
                           "--param",
                           "radius_mm=1.5",
                           "--param",
                           "y0_mm=0.5",
                           "--param",
                           "nx=31",
                           "--param",
                           "half_x_mm=4.5",
                           "--param",
                           "ny=97",
                           "--param",
                           "nz=97",
                           "--param",
                           "half_y_mm=6",
                           "--param",
                           "half_z_mm=6"})
                  .status,
              0);
    write_file_bytes(dir / "deck.toml",
                     "name = \"blob\"\n[field]\npath = \"blob.bfld\"\n[source]\ntype = \"point\"\n"
                     "position_mm = [-50.0, 0.0, 0.0]\ncone_half_angle_deg = 10.0\nenergy_MeV = 14.7\n"
                     "n_particles = 1200000\n[detector]\ncenter_mm = [150.0, 0.0, 0.0]\nwidth_mm = 48.0\n"
                     "height_mm = 48.0\n");
    const auto run =
        run_tarvosk({"run", (dir / "deck.toml").string(), "-o", (dir / "run").string(), "--backend", "cpu"});
    ASSERT_EQ(run.status, 0) << run.err;
    // --bin 16 groups the engine's pixels sixteen to a bin before inverting.
    const auto inv = run_tarvosk(
        {"invert", (dir / "run").string(), "-o", (dir / "inv").string(), "--bin", "16", "--check"});
    ASSERT_EQ(inv.status, 0) << inv.err;
    EXPECT_NE(inv.out.find(": consistent;"), std::string::npos) << inv.out;
    EXPECT_TRUE(fs::exists(dir / "inv" / "check" / "metadata.json"));
    EXPECT_TRUE(fs::exists(dir / "inv" / "images" / "check_difference.png"));
    const auto meta = nlohmann::json::parse(read_file_bytes(dir / "inv" / "metadata.json"));
    EXPECT_LE(meta["inversion"]["check"]["chi2_per_dof"].get<double>(),
              meta["inversion"]["check"]["chi2_limit"].get<double>());

    // --like takes the grid from the inversion's own file, so the true and recovered layers line
    // up index by index.
    const auto truth =
        run_tarvosk({"field", "line-integral", (dir / "blob.bfld").string(), "--like",
                     (dir / "inv" / "inversion.h5").string(), "-o", (dir / "truth.h5").string()});
    ASSERT_EQ(truth.status, 0) << truth.err;
    auto got = imaging::read_map_h5(dir / "inv" / "inversion.h5", {"int_B_y", "int_B_z"});
    auto want = imaging::read_map_h5(dir / "truth.h5", {"int_B_y", "int_B_z"});
    ASSERT_TRUE(got && want);
    double num = 0.0, den = 0.0;
    for (int l = 0; l < 2; ++l) {
        for (std::size_t i = 0; i < got->layers[l].values.size(); ++i) {
            num += std::pow(got->layers[l].values[i] - want->layers[l].values[i], 2);
            den += std::pow(want->layers[l].values[i], 2);
        }
    }
    EXPECT_LT(std::sqrt(num / den), 0.3);
}

TEST(InversionCommand, BadInputsFailNamingThemAndWriteNothing) {
    const fs::path dir = fresh_dir("invert_bad");
    const Grid g = square(64, 1.6);
    std::vector<double> flat(g.size(), 500.0);
    write_npy(dir / "flat.npy", 64, 64, flat);
    auto with_nan = flat;
    with_nan[3] = std::nan("");
    write_npy(dir / "nan.npy", 64, 64, with_nan);
    auto negative = flat;
    negative[64 * 2 + 5] = -4.0;
    write_npy(dir / "negative.npy", 64, 64, negative);
    auto holed = flat;
    for (int r = 20; r < 30; ++r) {
        for (int c = 20; c < 30; ++c) holed[r * 64 + c] = 0.0;
    }
    write_npy(dir / "holed_ref.npy", 64, 64, holed);
    write_npy(dir / "small_ref.npy", 32, 32, std::vector<double>(32 * 32, 500.0));
    write_npy(dir / "everything.npy", 64, 64, std::vector<double>(g.size(), 1.0));
    const fs::path empty_run = fake_run(dir / "empty_run", std::vector<std::uint32_t>(1024 * 1024, 0));
    const fs::path run = fake_run(dir / "run", std::vector<std::uint32_t>(1024 * 1024, 50));
    const fs::path other = fake_run(dir / "other_run", std::vector<std::uint32_t>(1024 * 1024, 50), 160.0);

    // Geometry options shared by the image cases, so that each case fails only for the reason it
    // tests.
    const std::vector<std::string> geometry = {"--source",     "parallel", "--object-detector-mm", "100",
                                               "--energy-MeV", "14.7",     "--pixel-um",           "50"};
    const auto image_case = [&](const std::string& file, std::vector<std::string> extra) {
        std::vector<std::string> args = {"invert", (dir / file).string(), "-o", (dir / "out").string()};
        args.insert(args.end(), geometry.begin(), geometry.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {image_case("nan.npy", {}), "The image \"" + (dir / "nan.npy").string() + "\" does not hold counts"},
        {image_case("negative.npy", {}),
         "The image \"" + (dir / "negative.npy").string() + "\" does not hold counts"},
        {image_case("flat.npy", {"--reference", (dir / "holed_ref.npy").string()}),
         "The reference \"" + (dir / "holed_ref.npy").string() +
             "\" has no protons in 25 bins of the region where the image has counts (the first at y = "
             "-0.550, z = "
             "-0.550 mm)"},
        {image_case("flat.npy", {"--reference", (dir / "small_ref.npy").string()}),
         "The reference \"" + (dir / "small_ref.npy").string() +
             "\" is 32×32 pixels, the image 64×64: they must share one grid"},
        {image_case("flat.npy", {"--mask", (dir / "everything.npy").string()}),
         "The mask \"" + (dir / "everything.npy").string() + "\" covers the whole region"},
        {{"invert", (dir / "flat.npy").string(), "-o", (dir / "out").string(), "--source", "parallel",
          "--energy-MeV", "14.7", "--pixel-um", "50"},
         "An image from outside a run needs its geometry: --object-detector-mm (the object-to-detector "
         "distance) is "
         "missing"},
        {image_case("flat.npy", {"--source-object-mm", "30"}),
         "--source-object-mm contradicts --source parallel: a parallel beam has no source point"},
        {{"invert", empty_run.string(), "-o", (dir / "out").string()},
         "The run directory \"" + empty_run.string() +
             "\" (raw counts) has no protons in the region used (y [-5.000, 5.000], z [-5.000, 5.000] mm in "
             "the "
             "object plane)"},
        {{"invert", run.string(), "-o", (dir / "out").string(), "--reference", other.string()},
         "The reference run \"" + other.string() +
             "\" differs from the image's run in its detector centre: it is not the same radiograph without "
             "the "
             "field"},
        {{"invert", run.string(), "-o", (dir / "out").string(), "--energy-MeV", "3"},
         "\"" + run.string() +
             "\" is a run directory: its geometry, energy and pixels come from its own files; the image "
             "options "
             "(--source, --source-object-mm, --object-detector-mm, --energy-MeV, --pixel-um, --origin, "
             "--dataset) are "
             "for images from elsewhere"},
        {{"invert", run.string(), "-o", (dir / "out").string(), "--method", "fourier"},
         "Unknown method \"fourier\". Use: linear, monge-ampere"},
    };
    for (const auto& c : cases) {
        // Each case is labelled by its last argument in failure messages.
        SCOPED_TRACE(c.args.back());
        const auto res = run_tarvosk(c.args);
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_EQ(first_error_line(res.err), c.error);
        // After every refusal neither the output nor a hidden working directory may exist.
        expect_nothing_written(dir / "out");
    }
    // An output that exists is kept unless --overwrite.
    fs::create_directories(dir / "taken");
    write_file_bytes(dir / "taken" / "mine.txt", "keep me");
    // A valid image with the same options succeeds, showing that the refusals above came from
    // their listed causes.
    const auto taken = run_tarvosk(image_case("flat.npy", {}));
    ASSERT_EQ(taken.status, 0) << taken.err;
    const auto again = run_tarvosk({"invert", run.string(), "-o", (dir / "taken").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(first_error_line(again.err),
              "The output directory \"" + (dir / "taken").string() +
                  "\" already exists and is not empty; use --overwrite to replace it");
    // The refused run must leave the existing file untouched.
    EXPECT_EQ(read_file_bytes(dir / "taken" / "mine.txt"), "keep me");
}
