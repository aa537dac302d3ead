// make_fields: writes the demo and preset field files (BFLD) into a data directory.
//
//   make_fields <data_dir>
//
// Every field is a current-carrying plasma column (or a set of wires) along z,
// sampled on one grid: x in [-55, 55] mm (the beam axis), y and z in [-30, 30] mm,
// 112 x 64 x 64 samples. The formulas, currents and radii are in data/README.md.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "loaders/field/field_data.hpp"
#include "loaders/field/field_writer.hpp"

namespace fs = std::filesystem;
using tarvosk::loaders::field::FieldData;

namespace {

constexpr double kMu0Over2Pi = 2e-7;  // mu0 / (2 pi), T m / A
constexpr double kMm = 1e-3;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

// Azimuthal field of a straight current I (A, along +z) of radius a (m) whose axis
// passes through (x0, y0): B_theta = mu0 I r / (2 pi a^2) inside (uniform current
// density), mu0 I / (2 pi r) outside; direction z-hat x r-hat.
Vec3 column_b(double x, double y, double x0, double y0, double current, double a) {
    const double dx = x - x0, dy = y - y0;
    const double r = std::hypot(dx, dy);
    if (r == 0.0) return {};
    const double b = r < a ? kMu0Over2Pi * current * r / (a * a) : kMu0Over2Pi * current / r;
    return {-b * dy / r, b * dx / r, 0.0};
}

// Radial electric field of a charged column of radius a about the z axis: rising
// linearly to e0 at r = a, then falling as a / r.
Vec3 column_e(double x, double y, double e0, double a) {
    const double r = std::hypot(x, y);
    if (r == 0.0) return {};
    const double e = r < a ? e0 * r / a : e0 * a / r;
    return {e * x / r, e * y / r, 0.0};
}

struct Model {
    std::string file;
    std::function<Vec3(double, double, double)> b;
    std::function<Vec3(double, double, double)> e;  // empty: a version-1 (B only) file
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// m = 0 ("sausage"): the radius a(z) = a0 (1 + eps sin(2 pi z / lambda)).
Model sausage(std::string file, double eps) {
    return {std::move(file),
            [eps](double x, double y, double z) {
                const double a = 2.0 * kMm * (1.0 + eps * std::sin(kTwoPi * z / (10.0 * kMm)));
                return column_b(x, y, 0.0, 0.0, 200e3, a);
            },
            {}};
}

// m = 1 ("kink"): the axis follows the helix (xi cos kz, xi sin kz).
Model kink(std::string file, double xi) {
    return {std::move(file),
            [xi](double x, double y, double z) {
                const double ph = kTwoPi * z / (12.0 * kMm);
                return column_b(x, y, xi * std::cos(ph), xi * std::sin(ph), 200e3, 2.0 * kMm);
            },
            {}};
}

// A stagnated column: radius a_core at z = 0 widening to 4 mm with a Gaussian
// profile of width 6 mm along z; 300 kA.
double stagnation_radius(double z, double a_core) {
    const double a_out = 4.0 * kMm, w = 6.0 * kMm;
    return a_out - (a_out - a_core) * std::exp(-z * z / (2.0 * w * w));
}

std::vector<Model> models() {
    std::vector<Model> m;
    m.push_back({"my_field.bfld",
                 [](double x, double, double) {
                     // A 1 T transverse field (along y) in a 20 mm slab across the beam, with
                     // 2 mm tanh edges: a simple steering magnet.
                     const double w = 0.5 * (std::tanh((x + 10 * kMm) / (2 * kMm)) -
                                             std::tanh((x - 10 * kMm) / (2 * kMm)));
                     return Vec3{0.0, 1.0 * w, 0.0};
                 },
                 {}});
    m.push_back({"instabilities/zpinch.bfld",
                 [](double x, double y, double) { return column_b(x, y, 0.0, 0.0, 200e3, 2.0 * kMm); },
                 {}});
    m.push_back(sausage("instabilities/sausage_weak.bfld", 0.15));
    m.push_back(sausage("instabilities/sausage_strong.bfld", 0.5));
    m.push_back(kink("instabilities/kink_weak.bfld", 0.5 * kMm));
    m.push_back(kink("instabilities/kink_strong.bfld", 2.0 * kMm));
    m.push_back({"instabilities/mixed.bfld",
                 [](double x, double y, double z) {
                     const double a = 2.0 * kMm * (1.0 + 0.3 * std::sin(kTwoPi * z / (8.0 * kMm)));
                     const double ph = kTwoPi * z / (14.0 * kMm);
                     return column_b(x, y, 1.0 * kMm * std::cos(ph), 1.0 * kMm * std::sin(ph), 200e3, a);
                 },
                 {}});
    m.push_back({"corvane/wires.bfld",
                 [](double x, double y, double) {
                     Vec3 b;
                     for (int w = 0; w < 6; ++w) {
                         b = b + column_b(x, y, 0.0, (-10.0 + 4.0 * w) * kMm, 60e3, 1.0 * kMm);
                     }
                     return b;
                 },
                 {}});
    m.push_back({"corvane/stagnation_mild.bfld",
                 [](double x, double y, double z) {
                     return column_b(x, y, 0.0, 0.0, 300e3, stagnation_radius(z, 2.0 * kMm));
                 },
                 {}});
    m.push_back(
        {"corvane/stagnation_strong.bfld",
         [](double x, double y, double z) {
             return column_b(x, y, 0.0, 0.0, 300e3, stagnation_radius(z, 1.0 * kMm));
         },
         [](double x, double y, double z) { return column_e(x, y, 5e7, stagnation_radius(z, 1.0 * kMm)); }});
    return m;
}

FieldData sample(const Model& model) {
    FieldData f;
    f.nx = 112;
    f.ny = 64;
    f.nz = 64;
    f.bounds = {-0.055f, 0.055f, -0.03f, 0.03f, -0.03f, 0.03f};
    f.version = model.e ? 2 : 1;
    const std::size_t n = f.element_count();
    f.b_field.resize(n);
    if (model.e) f.e_field.resize(n);
    auto coord = [&](std::uint32_t i, std::uint32_t count, std::size_t axis) {
        const double lo = f.bounds[2 * axis], hi = f.bounds[2 * axis + 1];
        return lo + (hi - lo) * double(i) / double(count - 1);
    };
    std::size_t at = 0;
    for (std::uint32_t k = 0; k < f.nz; ++k) {
        const double z = coord(k, f.nz, 2);
        for (std::uint32_t j = 0; j < f.ny; ++j) {
            const double y = coord(j, f.ny, 1);
            for (std::uint32_t i = 0; i < f.nx; ++i, at += 3) {
                const double x = coord(i, f.nx, 0);
                const Vec3 b = model.b(x, y, z);
                f.b_field[at] = float(b.x);
                f.b_field[at + 1] = float(b.y);
                f.b_field[at + 2] = float(b.z);
                if (model.e) {
                    const Vec3 e = model.e(x, y, z);
                    f.e_field[at] = float(e.x);
                    f.e_field[at + 1] = float(e.y);
                    f.e_field[at + 2] = float(e.z);
                }
            }
        }
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fields <data_dir>\n");
        return 2;
    }
    const fs::path dir = argv[1];
    for (const Model& model : models()) {
        const fs::path path = dir / model.file;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            std::fprintf(stderr, "make_fields: cannot create %s: %s\n", path.parent_path().c_str(),
                         ec.message().c_str());
            return 1;
        }
        if (auto ok = tarvosk::loaders::field::write_field_file(path, sample(model)); !ok) {
            std::fprintf(stderr, "make_fields: %s\n", ok.error().report().c_str());
            return 1;
        }
    }
    return 0;
}
