// The `sweep` command line, its help text, the automatic sweep directory and
// point labels.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/format.hpp"
#include "sweep/sweep.hpp"

namespace tarvosk::sweep {

namespace {

Result<SweepParam> parse_param(std::string_view arg) {
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
        return fail(fmt::format(
            "--param requires key=values format (e.g. source.energy_MeV=5,10,15), got: {}", debug(arg)));
    }
    auto key = overrides::canonicalize_key(overrides::trim(arg.substr(0, eq)));
    if (!key) return fail(std::move(key.error()));
    auto values = parse_param_values(overrides::trim(arg.substr(eq + 1)));
    if (!values) return fail(std::move(values.error()));
    // Every value becomes part of a run directory name inside the sweep
    // directory; a "/" would place that run elsewhere (or outside it).
    for (const auto& v : *values) {
        if (v.find('/') != std::string::npos) {
            return fail(fmt::format(
                "--param values must not contain '/' (each names a run directory), got: {}", debug(v)));
        }
    }
    return SweepParam{std::move(*key), std::move(*values)};
}

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Result<std::optional<SweepSpec>> parse_sweep_args(std::span<const std::string> args) {
    std::optional<std::string> deck;
    std::optional<std::filesystem::path> output;
    std::vector<SweepParam> params;
    bool overwrite = false;
    std::vector<std::string> run_options;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return std::optional<SweepSpec>{};
        if (a == "-o" || a == "--output") {
            if (i + 1 < args.size()) {
                output = args[++i];
            } else {
                output.reset();
            }
        } else if (a == "--param") {
            if (i + 1 >= args.size()) return fail("--param requires a value");
            auto p = parse_param(args[++i]);
            if (!p) return fail(std::move(p.error()));
            params.push_back(std::move(*p));
        } else if (a == "--overwrite") {
            overwrite = true;
        } else if (a == "--backend" || a == "--threads") {
            if (i + 1 >= args.size()) return fail(fmt::format("{} requires a value", a));
            run_options.push_back(a);
            run_options.push_back(args[++i]);
        } else if (!a.starts_with('-') && !deck) {
            deck = a;
        } else {
            return fail(fmt::format("Unknown sweep option: {}", debug(a)));
        }
    }

    if (!deck) {
        return fail(
            "Usage: tarvosk sweep <deck.toml> --param key=val1,val2,...\n"
            "Run `tarvosk sweep --help` for details.");
    }
    if (params.empty()) return fail("sweep requires at least one --param key=val1,val2,...");
    const auto& first = params.front();
    for (const auto& p : params) {
        if (p.values.size() != first.values.size()) {
            return fail(
                fmt::format("All --param value lists must have the same length for zip mode.\n"
                            "{} has {} values but {} has {}.\n"
                            "(Cartesian product via --product is planned for a future release.)",
                            debug(first.key), first.values.size(), debug(p.key), p.values.size()));
        }
    }

    SweepSpec spec;
    spec.deck = std::move(*deck);
    spec.params = std::move(params);
    spec.sweep_dir = output ? std::move(*output) : auto_sweep_dir();
    spec.overwrite = overwrite;
    spec.run_options = std::move(run_options);
    return std::optional<SweepSpec>(std::move(spec));
}

std::filesystem::path auto_sweep_dir(const std::filesystem::path& base) {
    const std::filesystem::path runs = base / "runs";
    for (int n = 1; n <= 999; ++n) {
        auto candidate = runs / fmt::format("sweep_{:03}", n);
        if (!entry_exists(candidate)) return candidate;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return runs / fmt::format("sweep_{}", secs < 0 ? 0 : secs);
}

std::string make_run_label(std::span<const overrides::ConfigOverride> overrides) {
    std::string label;
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        const std::string& key = overrides[i].key;
        const auto dot = key.rfind('.');
        if (i) label += '_';
        label += dot == std::string::npos ? key : key.substr(dot + 1);
        label += '_';
        label += overrides[i].value;
    }
    return label;
}

void print_sweep_help() {
    std::fputs(
        "tarvosk sweep — run a parameter sweep without editing deck files\n"
        "\n"
        "Usage:\n"
        "  tarvosk sweep <deck.toml> --param key=val1,val2,...\n"
        "  tarvosk sweep <deck.toml> --param key=start:stop:step\n"
        "\n"
        "Options:\n"
        "  --param key=values    Parameter to sweep (repeatable — zip mode)\n"
        "  -o <dir>              Output directory (default: auto runs/sweep_NNN)\n"
        "  --overwrite           Remove existing sweep directory before starting\n"
        "  --backend <name>      Push engine of every run: auto (default), vulkan, cpu\n"
        "  --threads <n>         Worker threads of the CPU engine (default: every core)\n"
        "\n"
        "Examples:\n"
        "  tarvosk sweep kink.toml --param source.energy_MeV=5,10,15,20\n"
        "  tarvosk sweep kink.toml --param source.energy_MeV=5:20:5\n"
        "  tarvosk sweep kink.toml \\\n"
        "    --param source.energy_MeV=5,10,15 \\\n"
        "    --param numerics.max_steps=10000,20000,30000\n"
        "\n"
        "Supported --param keys:\n"
        "  source.energy_MeV         source.n_particles\n"
        "  source.beam_radius_mm      source.angular_spread_deg\n"
        "  source.energy_spread_percent\n"
        "  numerics.dt_ps             numerics.max_steps\n"
        "  detector.width_mm          detector.height_mm\n"
        "  field.scale_B              field.scale_E\n"
        "\n"
        "Output layout:\n"
        "  runs/sweep_001/\n"
        "    sweep_manifest.json      ← live status, updated per run\n"
        "    energy_MeV_5/            ← one full run directory per point\n"
        "    energy_MeV_10/\n"
        "    ...\n"
        "\n"
        "All runs continue even if one fails (see manifest for status).\n",
        stdout);
}

}  // namespace tarvosk::sweep
