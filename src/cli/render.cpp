// `render`: mode choice, help text and the pieces both modes share.
#include "cli/render.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cli/subcommands.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "imaging/png.hpp"
#include "loaders/config/checks.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::cli {

namespace render {

// Writes each help line to standard output followed by a newline.
void print_help() {
    constexpr const char* lines[] = {
        "tarvosk render — re-render a radiograph without GPU",
        "",
        "Modes:",
        "  tarvosk render <run_dir> [options]",
        "      Load counts/processed_counts.bin from a structured run directory.",
        "      Writes images/radiograph.png and updates metadata.json.",
        "",
        "  tarvosk render --hits hits.csv [options]",
        "      Re-bin a hit CSV and render to PNG (legacy path).",
        "",
        "Run-directory options:",
        "  --counts raw|processed     Which counts file to load (default: processed)",
        "  --bin <n>                  Sum n × n pixels of the raw counts into one (n divides the grid)",
        "  --colormap <name>          rcf | scientific | grayscale | hot | inverted | viridis | cividis",
        "  --scale <name>             linear | log | sqrt",
        "  --gamma <f>                Gamma correction (default: from metadata or 0.5)",
        "  --exposure <f>             Exposure multiplier (default: from metadata or 1.0)",
        "  -o <png>                   Custom output path (metadata not updated)",
        "  --figure                   Also write the annotated figure <png stem>_figure.png",
        "                             (z up, axes in mm, colour bar; both modes)",
        "",
        "CSV options:",
        "  --hits <csv>               Hit CSV (y_mm, z_mm columns required)",
        "  --meta <json>              Sidecar JSON from CSV export",
        "  --detector-width-mm <f>    Detector width  (if --meta absent)",
        "  --detector-height-mm <f>   Detector height (if --meta absent)",
        "  --out <png>                Output PNG path",
        "  --colormap / --scale / --gamma / --exposure   (same as above)",
        "  --width <px>               Output PNG width in pixels",
        "  --height <px>              Output PNG height in pixels",
    };
    for (const char* line : lines) {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
    }
}

std::optional<double> parse_f64(std::string_view text) {
    // Uses the overrides number parser with an empty key name, so the grammar matches override
    // values. Its error text is dropped and only absence is returned.
    auto v = overrides::parse_f64("", text);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<float> parse_f32(std::string_view text) {
    // Same grammar as f64; the value is rounded once, straight to single precision.
    if (!parse_f64(text)) return std::nullopt;
    // strtof reads the text again; the check above has already confirmed the whole text is a
    // number.
    return std::strtof(std::string(text).c_str(), nullptr);
}

// A NaN, infinite, zero or negative gamma fails. Exposure is delegated to checks::non_negative,
// and absent values pass.
Result<void> check_display_options(std::optional<float> gamma, std::optional<float> exposure) {
    namespace checks = loaders::config::checks;
    if (gamma && !(std::isfinite(*gamma) && *gamma > 0.0f)) {
        return fail(checks::invalid("--gamma", double(*gamma), "must be a finite number greater than 0"));
    }
    if (exposure) return checks::non_negative("--exposure", double(*exposure));
    return {};
}

Result<void> save_image(const std::filesystem::path& path, const imaging::RgbImage& image) {
    // The extension is lower-cased, so "out.PNG" is accepted. Any other extension fails before a
    // directory is created.
    std::string ext = path.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".png") {
        return fail(fmt::format(
            "Failed to save PNG: cannot write the image format of {} (use a .png file name)", debug(path)));
    }
    if (path.has_parent_path()) {
        // With an error code, a failure to create the directories becomes a "Failed to save PNG"
        // message carrying the system's text, rather than an exception.
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(fmt::format("Failed to save PNG: {}", os_error(ec.value()).message()));
    }
    if (auto r = imaging::write_png_rgb(path, image); !r) {
        return fail(fmt::format("Failed to save PNG: {}", r.error().message()));
    }
    return {};
}

Result<void> write_figure(const std::filesystem::path& png, std::span<const float> values, std::uint32_t width,
                          std::uint32_t height, const imaging::RenderSettings& settings,
                          const imaging::FigureInfo& info) {
    // "plots/out.png" becomes "plots/out_figure.png".
    const auto path = png.parent_path() / (png.stem().string() + "_figure.png");
    if (auto r = imaging::write_figure_png(path, values, width, height, settings, info); !r) {
        return fail(std::move(r.error()).context("Failed to save figure"));
    }
    log::info(kTarget, "Wrote figure {}", debug(path));
    return {};
}

}  // namespace render

Result<int> run_render_subcommand(std::span<const std::string> args) {
    // The first argument not beginning with "-" chooses the mode: an existing
    // directory is a run directory, anything else means the hit-table path.
    for (const auto& a : args) {
        // Options are skipped but their values are not. In "--hits hits.csv", "hits.csv" is the
        // first candidate; it is not a directory, so CSV mode runs.
        if (a.starts_with('-')) continue;
        std::error_code ec;
        // An empty argument is never a run directory. The error_code form makes a failed lookup
        // count as "not a directory" rather than throw.
        if (!a.empty() && std::filesystem::is_directory(a, ec)) {
            if (auto r = render::render_from_run_dir(a, args); !r) return fail(std::move(r.error()));
            return 0;
        }
        // Only the first non-option argument decides; later ones are not tried.
        break;
    }
    // Everything else, including no arguments at all, goes to CSV mode, which reports its own
    // errors.
    if (auto r = render::render_from_csv(args); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
