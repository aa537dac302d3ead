// `tarvosk field`: look into a field file (`info`), make one from an analytic
// model (`make`), or import one from simulation output (`import`, field_import.cpp).
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/field_commands.hpp"
#include "cli/subcommands.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/field/field_source.hpp"
#include "loaders/field/field_stats.hpp"
#include "loaders/field/field_writer.hpp"
#include "loaders/field/models.hpp"
#include "loaders/field/openpmd.hpp"

namespace tarvosk::cli {

namespace {

namespace fs = std::filesystem;
namespace field = loaders::field;

using field_commands::print;

constexpr std::string_view kFieldHelp =
    "tarvosk field — field files (BFLD) and fields from simulations\n"
    "\n"
    "Usage:\n"
    "  tarvosk field info <file> [--iteration N]\n"
    "      Grid, box, spacing, |B| and |E| ranges with where the maximum is, and\n"
    "      whether the field is still non-zero on the box faces. Of openPMD output\n"
    "      also its iterations, records, units and staggering; of a dataset yt\n"
    "      reads, its domain, levels and fields.\n"
    "  tarvosk field import <file> -o <out.bfld> [--iteration N]\n"
    "                       [--subvolume x0:x1,y0:y1,z0:z1] [--stride k]\n"
    "      Convert openPMD output (HDF5) once into a field file: B (and E) in SI,\n"
    "      staggered components interpolated to the nodes. --subvolume (mm; an\n"
    "      empty end is open) and --stride (every k-th node) read only part of it.\n"
    "  tarvosk field import <dataset> -o <out.bfld> [--subvolume ...]\n"
    "                       [--resolution n | nx,ny,nz] [--lorentz-heaviside]\n"
    "      Resample a dataset yt reads (FLASH, Enzo, Athena, ... AMR allowed) onto\n"
    "      a uniform grid through yt (needs python3-yt): B in tesla (and E in V/m\n"
    "      when present). --lorentz-heaviside multiplies a B that yt labels in\n"
    "      gauss but that holds B/sqrt(4 pi) by sqrt(4 pi).\n"
    "  tarvosk field make <model> -o <file.bfld> [--param name=value ...]\n"
    "      Sample an analytic model onto a grid and write it.\n"
    "  tarvosk field make --help\n"
    "      List the models and their parameters.\n"
    "  tarvosk field line-integral <file.bfld> -o <out.h5> (--like <inversion.h5> |\n"
    "                              --source point:X,Y,Z | --source parallel:DX,DY,DZ)\n"
    "      The true ∫B dl along the source's straight rays through the object plane\n"
    "      (see tarvosk field line-integral --help).\n"
    "\n"
    "The file format is described in docs/field-format.md; tools/bfld.py reads\n"
    "and writes it from numpy.\n";

std::string make_help() {
    std::string out =
        "tarvosk field make <model> -o <file.bfld> [--param name=value ...]\n"
        "\n"
        "Grid parameters (every model):\n";
    for (const auto& p : field::grid_params()) {
        out += fmt::format("  {:<24} {:>8}  {}\n", p.name, display(p.value), p.meaning);
    }
    for (const auto& m : field::field_models()) {
        out += fmt::format("\n{} — {}\n", m.name, m.summary);
        for (const auto& p : m.params) {
            out += fmt::format("  {:<24} {:>8}  {}\n", p.name, display(p.value), p.meaning);
        }
    }
    out += "\nA model with a non-zero E writes a version-2 file (B then E), else version 1.\n";
    return out;
}

}  // namespace

namespace field_commands {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

namespace {

// A position in millimetres to the micrometre.
std::string mm3(double metres) { return fixed(metres * 1000.0, 3); }

std::string magnitude_lines(const field::FieldData& f, const field::MagnitudeStats& s, std::string_view label,
                            std::string_view unit) {
    std::string out =
        fmt::format("{:<12}: {} … {} {}", label, sci(double(s.min), 4), sci(double(s.max), 4), unit);
    if (s.max > 0.0f) {
        out += fmt::format("  (max at i={}, j={}, k={}: x={} y={} z={} mm)", s.argmax[0], s.argmax[1],
                           s.argmax[2], mm3(s.argmax_m[0]), mm3(s.argmax_m[1]), mm3(s.argmax_m[2]));
    }
    out += "\n";
    const auto faces = field::faces_with_field(s);
    if (!faces.empty()) {
        std::string names;
        float worst = 0.0f;
        for (const auto& face : faces) names += (names.empty() ? "" : ", ") + face;
        for (float v : s.face_max) worst = std::max(worst, v);
        out += fmt::format(
            "  warning: {} is non-zero on the box faces {} (up to {} {}, {}% of the maximum); outside the "
            "box the push sees no field, so the deflection is cut short there unless the box is larger\n",
            label, names, sci(double(worst), 4), unit, fixed(100.0 * worst / s.max, 1));
    } else if (s.max > 0.0f) {
        out += fmt::format("  {} falls below 0.1% of its maximum on every box face\n", label);
    }
    (void)f;
    return out;
}

}  // namespace

std::string magnitude_text(const field::FieldData& f, bool note_missing_e) {
    std::string out = magnitude_lines(f, field::magnitude_stats(f, f.b_field), "|B|", "T");
    if (f.version == 2) {
        out += magnitude_lines(f, field::magnitude_stats(f, f.e_field), "|E|", "V/m");
    } else if (note_missing_e) {
        out += "|E|         : none in the file (E = 0 unless the deck names a separate E file)\n";
    }
    return out;
}

}  // namespace field_commands

namespace {

// A bound (f32 metres) in millimetres, shortest form: 0.055f gives "55".
std::string mm(float metres) { return display(metres * 1000.0f); }

Result<int> bfld_info(const std::string& path) {
    auto f = field::FieldData::load(path);
    if (!f) return fail(std::move(f.error()));
    const auto d = field::grid_spacing(*f);
    const auto& b = f->bounds;
    std::string out = fmt::format("File        : {}\n", path);
    out += fmt::format("Format      : BFLD version {} ({})\n", f->version,
                       f->version == 2 ? "B then E" : "B only");
    out +=
        fmt::format("Grid        : {} × {} × {} samples, vertex-centred (x fastest)\n", f->nx, f->ny, f->nz);
    out += fmt::format("Box (mm)    : x [{}, {}]  y [{}, {}]  z [{}, {}]\n", mm(b[0]), mm(b[1]), mm(b[2]),
                       mm(b[3]), mm(b[4]), mm(b[5]));
    out += fmt::format("Spacing (mm): dx {}  dy {}  dz {}\n", fixed(d[0] * 1000, 4), fixed(d[1] * 1000, 4),
                       fixed(d[2] * 1000, 4));
    out += field_commands::magnitude_text(*f);
    print(out);
    return 0;
}

bool starts_as_bfld(const std::string& path) {
    auto file = open_regular_file(path);
    char magic[4] = {};
    if (!file) return false;
    auto got = read_full(file->fd.get(), magic, sizeof magic);
    return got && *got == sizeof magic && std::memcmp(magic, field::kMagic.data(), sizeof magic) == 0;
}

Result<int> field_info(std::span<const std::string> args) {
    std::optional<std::string> path;
    std::optional<std::uint64_t> iteration;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--iteration") {
            if (i + 1 >= args.size()) return fail("--iteration requires a number");
            std::uint64_t n = 0;
            const std::string& v = args[++i];
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
                return fail(fmt::format("--iteration expects a whole number, got {}", debug(v)));
            }
            iteration = n;
        } else if (args[i].starts_with('-') && args[i].size() > 1) {
            return fail(fmt::format("Unknown option {} of field info", debug(args[i])));
        } else if (!path) {
            path = args[i];
        }
    }
    if (!path) return fail("Usage: tarvosk field info <file> [--iteration N]");
    if (field::openpmd::is_series_pattern(*path) || field::openpmd::is_openpmd_file(*path)) {
        return field_commands::openpmd_info(*path, iteration);
    }
    if (iteration) return fail(fmt::format("--iteration applies to openPMD output; {} is not", debug(*path)));
    // Anything that exists and does not start as a field file does (an HDF5
    // plotfile, a parameter file, an AMReX plotfile directory) may be yt's.
    std::error_code ec;
    if (fs::exists(*path, ec) && !starts_as_bfld(*path)) return field_commands::yt_info(*path);
    return bfld_info(*path);
}

Result<int> field_make(std::span<const std::string> args) {
    std::optional<std::string> model;
    std::optional<std::string> out;
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            print(make_help());
            return 0;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) return fail("-o requires a file name");
            out = args[++i];
        } else if (a == "--param") {
            if (i + 1 >= args.size()) return fail("--param requires a name=value argument");
            const std::string& kv = args[++i];
            const auto eq = kv.find('=');
            if (eq == std::string::npos)
                return fail(fmt::format("--param expects name=value, got {}", debug(kv)));
            params.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a.starts_with('-')) {
            return fail(fmt::format("Unknown option {} (see tarvosk field make --help)", debug(a)));
        } else if (!model) {
            model = a;
        }
    }
    if (!model || !out)
        return fail("Usage: tarvosk field make <model> -o <file.bfld> [--param name=value ...]");
    auto f = field::make_model_field(*model, params);
    if (!f) return fail(std::move(f.error()));
    if (auto r = field::write_field_file(*out, *f); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write field file {}", debug(*out))));
    }
    print(fmt::format("Wrote {} ({} × {} × {}, version {})\n", *out, f->nx, f->ny, f->nz, f->version));
    return 0;
}

}  // namespace

Result<int> run_field_subcommand(std::span<const std::string> args) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        print(std::string(kFieldHelp));
        return 0;
    }
    if (args[0] == "info") {
        if (args.size() > 1 && (args[1] == "-h" || args[1] == "--help")) {
            print(std::string(kFieldHelp));
            return 0;
        }
        if (args.size() < 2) return fail("Usage: tarvosk field info <file> [--iteration N]");
        return field_info(args.subspan(1));
    }
    if (args[0] == "make") return field_make(args.subspan(1));
    if (args[0] == "import") {
        if (args.size() > 1 && (args[1] == "-h" || args[1] == "--help")) {
            print(std::string(kFieldHelp));
            return 0;
        }
        return field_commands::import(args.subspan(1));
    }
    if (args[0] == "line-integral") return field_commands::line_integral(args.subspan(1));
    return fail(
        fmt::format("Unknown field command {}. Use: info, make, import, line-integral", debug(args[0])));
}

}  // namespace tarvosk::cli
