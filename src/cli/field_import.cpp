// `tarvosk field info` and `field import` of simulation output: openPMD files
// read natively, other datasets (FLASH, Enzo, Athena, ...) converted through yt
// by tools/field_from_yt.py in a child process.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/field_commands.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/field/field_source.hpp"
#include "loaders/field/field_writer.hpp"
#include "loaders/field/openpmd.hpp"
#include "sweep/process.hpp"

#ifndef TARVOSK_TOOLS_DIR
#define TARVOSK_TOOLS_DIR "tools"
#endif

namespace tarvosk::cli::field_commands {

namespace {

namespace fs = std::filesystem;
namespace field = loaders::field;
namespace openpmd = loaders::field::openpmd;

constexpr std::string_view kTarget = "tarvosk";
constexpr std::string_view kAxisNames[3] = {"x", "y", "z"};

// What the converter's exit status says (tools/field_from_yt.py).
constexpr int kConverterMissingModule = 3;
constexpr int kConverterUnknownData = 4;

constexpr std::string_view kImportUsage =
    "Usage: tarvosk field import <file> -o <out.bfld> [--iteration N] [--subvolume x0:x1,y0:y1,z0:z1] "
    "[--stride k] [--resolution n | nx,ny,nz] [--lorentz-heaviside]";

// A position in millimetres as the field file holds it (single precision).
std::string mm(double metres) { return display(static_cast<float>(metres * 1000.0)); }

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

template <std::size_t N>
std::string tuple(const std::array<double, N>& values) {
    std::string out = "(";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + display(values[i]);
    return out + ")";
}

Result<std::uint64_t> parse_count(std::string_view option, std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return fail(fmt::format("{} expects a whole number, got {}", option, debug(text)));
    }
    return value;
}

// "x0:x1,y0:y1,z0:z1" in millimetres (an optional "mm" after it); an empty end
// is open ("0:" to the last node, ":" the whole axis). Metres out, open ends infinite.
Result<std::array<double, 6>> parse_subvolume(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return fail(fmt::format("--subvolume expects x0:x1,y0:y1,z0:z1 in millimetres, got {}: {}",
                                debug(text), why));
    };
    std::string_view rest = text;
    if (rest.ends_with("mm")) rest.remove_suffix(2);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    std::array<double, 6> out{};
    for (int a = 0; a < 3; ++a) {
        const auto comma = rest.find(',');
        if ((a < 2) != (comma != std::string_view::npos)) return bad("three ranges separated by commas");
        const std::string_view range = rest.substr(0, comma);
        const auto colon = range.find(':');
        if (colon == std::string_view::npos)
            return bad(fmt::format("the {} range has no colon", kAxisNames[a]));
        for (int side = 0; side < 2; ++side) {
            std::string_view number = side == 0 ? range.substr(0, colon) : range.substr(colon + 1);
            while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
            while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
            double value = side == 0 ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
            if (!number.empty()) {
                const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
                if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
                    return bad(fmt::format("{} is not a number", debug(number)));
                }
                value *= 1e-3;
            }
            out[2 * a + side] = value;
        }
        if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
    }
    return out;
}

// ---------------------------------------------------------------------------
// openPMD

std::string encoding_text(const openpmd::Series& s) {
    if (s.encoding == "fileBased") return fmt::format("file-based series ({})", s.iteration_format);
    return "group-based series (every iteration in this file)";
}

std::string component_line(const openpmd::Record& r, const openpmd::Component& c) {
    const std::string name = r.name == "B" || r.name == "E" ? r.name + "." + c.name : c.name;
    std::string out = fmt::format("  {:<10}: ", name);
    if (c.constant) {
        out +=
            fmt::format("constant {}, unitSI {} ({} samples)", display(c.constant_value), display(c.unit_si),
                        fmt::format("{} × {} × {}", c.samples[0], c.samples[1], c.samples[2]));
        return out + "\n";
    }
    std::vector<std::string> labels;
    for (int d = 0; d < 3; ++d) labels.emplace_back(kAxisNames[r.axis_of_dim[d]]);
    out += fmt::format("{} {} × {} × {} ({}), unitSI {}, position {}", c.type, c.dims[0], c.dims[1],
                       c.dims[2], join(labels), display(c.unit_si), tuple(c.position));
    const bool staggered = c.position[0] != 0.0 || c.position[1] != 0.0 || c.position[2] != 0.0;
    out += staggered ? ": staggered, interpolated to the nodes\n" : ": on the nodes\n";
    return out;
}

std::string record_text(const openpmd::Record& r, std::string_view unit) {
    std::string out =
        fmt::format("{:<12}: {}, {}, axisLabels ({}), dataOrder {}, unitDimension {} ({})\n", r.name, r.where,
                    r.geometry, join(r.axis_labels), r.data_order, tuple(r.unit_dimension), unit);
    for (const auto& c : r.components) out += component_line(r, c);
    return out;
}

// What a user needs to know of the chosen iteration before a run.
std::string plan_text(const openpmd::Series& s, const openpmd::FieldPlan& p, bool chosen_by_user) {
    std::string out;
    out += fmt::format("Iterations  : {} ({})", s.iterations.size(), [&] {
        std::string list;
        for (std::size_t i = 0; i < s.iterations.size() && i < 20; ++i) {
            list += (i ? ", " : "") + std::to_string(s.iterations[i].number);
        }
        if (s.iterations.size() > 20) list += ", ...";
        return list;
    }());
    if (s.iterations.size() > 1) {
        out += fmt::format(
            "; this is iteration {}{}", p.iteration,
            chosen_by_user ? "" : " (--iteration N, or field.iteration in a deck, picks another)");
    }
    out += "\n";
    if (p.file != s.path) out += fmt::format("Read from   : {}\n", p.file.string());
    if (p.time_s) out += fmt::format("Time        : {} s\n", sci(*p.time_s, 4));
    out += fmt::format("Records     : {}\n", join(p.mesh_records));
    out += record_text(p.b, "tesla");
    if (p.e) {
        out += record_text(*p.e, "V/m");
    } else {
        out += "E           : none in the file (E = 0)\n";
    }
    const auto& n = p.nodes;
    out += fmt::format(
        "Spacing (mm): dx {}  dy {}  dz {}\n", fixed(p.b.spacing_m[0] * 1000.0 * n[0].stride, 4),
        fixed(p.b.spacing_m[1] * 1000.0 * n[1].stride, 4), fixed(p.b.spacing_m[2] * 1000.0 * n[2].stride, 4));
    out += fmt::format("Nodes       : {} × {} × {} (x, y, z){}\n", n[0].count, n[1].count, n[2].count,
                       p.b.staggered() || (p.e && p.e->staggered())
                           ? "; staggered components interpolated linearly to them"
                           : "");
    const auto& b = p.bounds_m;
    out += fmt::format("Box (mm)    : x [{}, {}]  y [{}, {}]  z [{}, {}]\n", mm(b[0]), mm(b[1]), mm(b[2]),
                       mm(b[3]), mm(b[4]), mm(b[5]));
    out += fmt::format("Memory      : {} bytes as a field ({} per node)\n", p.field_bytes, p.e ? 24 : 12);
    return out;
}

Result<std::pair<openpmd::Series, openpmd::FieldPlan>> plan(const std::string& path,
                                                            const openpmd::ReadOptions& options) {
    auto series = openpmd::open_series(path);
    if (!series) return fail(openpmd::in_file(std::move(series.error()), path));
    auto p = openpmd::plan_field(*series, options);
    if (!p) return fail(openpmd::in_file(std::move(p.error()), path));
    return std::pair{std::move(*series), std::move(*p)};
}

// ---------------------------------------------------------------------------
// yt

struct YtArgs {
    std::string input;
    std::optional<std::string> output;
    std::optional<std::string> box;
    std::optional<std::string> resolution;
    bool lorentz_heaviside = false;
    bool info = false;
};

std::string last_line(const std::string& text) {
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    const auto nl = t.rfind('\n');
    return printable(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

// The Python interpreters to try, in order: $TARVOSK_PYTHON alone when set;
// else python3 on PATH, then Debian's /usr/bin/python3 (where python3-yt
// installs yt) when PATH leads to another one (a virtual environment, pyenv,
// conda) that may lack yt.
std::vector<fs::path> python_interpreters() {
    if (const char* chosen = std::getenv("TARVOSK_PYTHON"); chosen != nullptr && *chosen != '\0')
        return {chosen};
    std::vector<fs::path> out;
    if (auto on_path = sweep::find_in_path("python3")) out.push_back(*on_path);
    const fs::path debian = "/usr/bin/python3";
    std::error_code ec;
    if (::access(debian.c_str(), X_OK) == 0 && (out.empty() || !fs::equivalent(out.front(), debian, ec))) {
        out.push_back(debian);
    }
    return out;
}

Result<int> run_yt_converter(const YtArgs& a) {
    const fs::path script = fs::path(TARVOSK_TOOLS_DIR) / "field_from_yt.py";
    const std::string what = a.info ? "describe" : "convert";
    const std::string not_ours = fmt::format("{} is neither a field file nor openPMD output", debug(a.input));
    const auto interpreters = python_interpreters();
    if (interpreters.empty()) {
        return fail(
            fmt::format("{}; to {} it through yt tarvosk needs Python 3 with yt, but there is no python3 "
                        "on PATH: install python3, python3-numpy and python3-yt (Debian: sudo apt-get "
                        "install python3-yt)",
                        not_ours, what));
    }
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) {
        return fail(fmt::format("{}, and the yt converter {} is missing", not_ours, debug(script)));
    }
    std::vector<std::string> argv = {"", script.string(), a.input};
    if (a.info) argv.emplace_back("--info");
    if (a.output) argv.insert(argv.end(), {"-o", *a.output});
    if (a.box) argv.insert(argv.end(), {"--box", *a.box});
    if (a.resolution) argv.insert(argv.end(), {"--resolution", *a.resolution});
    if (a.lorentz_heaviside) argv.emplace_back("--lorentz-heaviside");

    std::optional<sweep::Captured> done;
    for (const fs::path& python : interpreters) {
        if (::access(python.c_str(), X_OK) != 0) {
            return fail(
                fmt::format("{}; to {} it through yt tarvosk runs {}, which is not an executable file "
                            "(TARVOSK_PYTHON chooses the interpreter)",
                            not_ours, what, debug(python)));
        }
        argv[0] = python.string();
        if (!a.info) log::info(kTarget, "Resampling {} through yt with {}", a.input, python.string());
        auto run = sweep::run_captured(python, argv);
        if (!run)
            return fail(std::move(run.error()).context(fmt::format("Cannot start {}", python.string())));
        done = std::move(*run);
        // Without yt or numpy, the next interpreter may have them.
        if (done->exit_code != kConverterMissingModule) break;
    }
    if (done->exit_code == 0) {
        print(done->out);
        return 0;
    }
    const std::string why = last_line(done->err);
    Error e(why.empty() ? fmt::format("the converter ended with {}",
                                      done->exit_code ? fmt::format("status {}", *done->exit_code)
                                                      : std::string("a signal"))
                        : why);
    if (done->exit_code == kConverterUnknownData) {
        return fail(std::move(e).context(fmt::format(
            "{} is neither a field file, nor openPMD output, nor a dataset yt recognises", debug(a.input))));
    }
    if (done->exit_code == kConverterMissingModule) {
        return fail(std::move(e).context(fmt::format("{}, and yt cannot be used to {} it", not_ours, what)));
    }
    return fail(std::move(e).context(fmt::format("Failed to {} {} through yt", what, debug(a.input))));
}

}  // namespace

// ---------------------------------------------------------------------------

Result<int> openpmd_info(const std::string& path, std::optional<std::uint64_t> iteration) {
    // Of a series of many iterations, the first unless one is chosen.
    std::optional<std::uint64_t> described = iteration;
    if (!described) {
        auto series = openpmd::open_series(path);
        if (!series) return fail(openpmd::in_file(std::move(series.error()), path));
        described = series->file_iteration ? series->file_iteration : series->iterations.front().number;
    }
    auto planned = plan(path, {described, std::nullopt, 1});
    if (!planned) return fail(std::move(planned.error()));
    const auto& [series, p] = *planned;
    std::string out = fmt::format("File        : {}\n", path);
    out += fmt::format("Format      : openPMD {}, {}, meshes in {}\n", series.version, encoding_text(series),
                       debug(series.meshes_path));
    if (!series.software.empty()) out += fmt::format("Software    : {}\n", series.software);
    out += plan_text(series, p, iteration.has_value());
    if (auto fits = openpmd::check_fits(p); !fits) {
        out += fmt::format("|B|         : not read: {}\n", fits.error().message());
        print(out);
        return 0;
    }
    auto f = openpmd::read_field(p);
    if (!f) return fail(openpmd::in_file(std::move(f.error()), p.file));
    out += magnitude_text(*f, false);
    print(out);
    return 0;
}

Result<int> yt_info(const std::string& path) {
    YtArgs a;
    a.input = path;
    a.info = true;
    return run_yt_converter(a);
}

Result<int> import(std::span<const std::string> args) {
    std::optional<std::string> input;
    std::optional<std::string> output;
    openpmd::ReadOptions options;
    std::optional<std::string> subvolume_text;
    std::optional<std::string> resolution;
    bool stride_given = false;
    bool lorentz_heaviside = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(fmt::format("{} requires a value\n{}", a, kImportUsage));
            return args[++i];
        };
        if (a == "-o" || a == "--output" || a == "--iteration" || a == "--subvolume" || a == "--stride" ||
            a == "--resolution") {
            auto v = value();
            if (!v) return fail(std::move(v.error()));
            if (a == "-o" || a == "--output") {
                output = *v;
            } else if (a == "--iteration") {
                auto n = parse_count(a, *v);
                if (!n) return fail(std::move(n.error()));
                options.iteration = *n;
            } else if (a == "--subvolume") {
                auto s = parse_subvolume(*v);
                if (!s) return fail(std::move(s.error()));
                options.subvolume_m = *s;
                subvolume_text = *v;
            } else if (a == "--stride") {
                auto n = parse_count(a, *v);
                if (!n) return fail(std::move(n.error()));
                if (*n < 1 || *n > std::numeric_limits<std::uint32_t>::max()) {
                    return fail(fmt::format("--stride must be at least 1 (every node) and at most {}, got {}",
                                            std::numeric_limits<std::uint32_t>::max(), *n));
                }
                options.stride = static_cast<std::uint32_t>(*n);
                stride_given = true;
            } else {
                resolution = *v;
            }
        } else if (a == "--lorentz-heaviside") {
            lorentz_heaviside = true;
        } else if (a.starts_with('-') && a.size() > 1) {
            return fail(fmt::format("Unknown option {} of field import\n{}", debug(a), kImportUsage));
        } else if (!input) {
            input = a;
        } else {
            return fail(fmt::format("field import takes one input file, got {} and {}\n{}", debug(*input),
                                    debug(a), kImportUsage));
        }
    }
    if (!input || !output) return fail(std::string(kImportUsage));

    auto format = field::detect_field_format(*input);
    const bool openpmd_input = format && *format == field::FieldFormat::OpenPmd;
    if (format && *format == field::FieldFormat::Bfld && fs::is_regular_file(*input)) {
        if (auto header = field::read_field_header(*input); header) {
            return fail(fmt::format("{} is already a field file (BFLD); nothing to import", debug(*input)));
        }
    }

    if (!openpmd_input) {
        if (options.iteration || stride_given) {
            return fail(
                fmt::format("{} is not openPMD output: --iteration and --stride apply to openPMD series "
                            "(for a dataset read through yt choose --subvolume and --resolution)",
                            debug(*input)));
        }
        YtArgs y;
        y.input = *input;
        y.output = output;
        y.box = subvolume_text;
        y.resolution = resolution;
        y.lorentz_heaviside = lorentz_heaviside;
        return run_yt_converter(y);
    }
    if (resolution || lorentz_heaviside) {
        return fail(
            fmt::format("{} is openPMD output, imported on its own grid in SI units: --resolution and "
                        "--lorentz-heaviside apply to datasets read through yt (use --stride to thin it)",
                        debug(*input)));
    }

    auto planned = plan(*input, options);
    if (!planned) return fail(std::move(planned.error()));
    const auto& [series, p] = *planned;
    auto f = openpmd::read_field(p);
    if (!f) return fail(openpmd::in_file(std::move(f.error()), p.file));
    if (auto r = field::write_field_file(*output, *f); !r) {
        return fail(
            std::move(r.error()).context(fmt::format("Failed to write field file {}", debug(*output))));
    }
    std::string out = fmt::format(
        "Read {}, iteration {}: {} × {} × {} nodes, box x [{}, {}]  y [{}, {}]  z [{}, {}] "
        "mm{}\n",
        p.file.string(), p.iteration, f->nx, f->ny, f->nz, mm(p.bounds_m[0]), mm(p.bounds_m[1]),
        mm(p.bounds_m[2]), mm(p.bounds_m[3]), mm(p.bounds_m[4]), mm(p.bounds_m[5]),
        p.b.staggered() || (p.e && p.e->staggered()) ? " (staggered components interpolated to the nodes)"
                                                     : "");
    out += fmt::format("Wrote {} (version {}: {})\n", *output, f->version,
                       f->version == 2 ? "B and E" : "B only");
    print(out);
    return 0;
}

}  // namespace tarvosk::cli::field_commands
