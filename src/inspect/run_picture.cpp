#include "inspect/run_picture.hpp"

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "inversion/geometry.hpp"
#include "loaders/field/field_data.hpp"
#include "run_dir/layout.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::inspect {

namespace fs = std::filesystem;

Result<RunPicture> read_run_picture(const fs::path& dir, const run_dir::RunMetadata& metadata) {
    const fs::path resolved = run_dir::Layout(dir).resolved_config();
    auto text = read_regular_file(resolved, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(resolved))));
    auto beam = imaging::parse_beam_setup(*text);
    if (!beam) return fail(std::move(beam.error()).context(fmt::format("Cannot use {}", debug(resolved))));
    RunPicture p;
    p.beam = *beam;
    p.width_mm = beam->detector.width_m * 1000.0;
    p.height_mm = beam->detector.height_m * 1000.0;
    p.deck_name = metadata.run.run_name;
    if (metadata.outputs.input_deck) {
        setup::LoadOptions options;
        options.run = false;
        auto copy = setup::load(dir / *metadata.outputs.input_deck, {}, options, setup::Stage::Read);
        if (copy) {
            if (copy->outputs.name) p.deck_name = *copy->outputs.name;
            const auto& render = copy->outputs.render;
            if (render.quantity) {
                if (auto q = imaging::parse_quantity(std::string_view(*render.quantity))) p.quantity = *q;
            }
            if (render.axes) {
                if (auto a = imaging::parse_axes(std::string_view(*render.axes))) p.axes = *a;
            }
        }
    }
    return p;
}

Result<imaging::ObjectPlane> run_object_plane(const fs::path& dir, const run_dir::RunMetadata& metadata,
                                              const RunPicture& picture) {
    const auto& recorded = metadata.input_files.field_path;
    if (!recorded) {
        return fail(fmt::format("{} names no field file, so its object plane is not known", debug(dir)));
    }
    fs::path field(*recorded);
    std::error_code ec;
    if (field.is_relative() && !fs::exists(field, ec)) field = dir / field.filename();
    auto header = loaders::field::read_field_header(field);
    if (!header) {
        return fail(std::move(header.error())
                        .context(fmt::format("Cannot place the object plane of {}: its field file {} is not "
                                             "readable here",
                                             debug(dir), debug(*recorded))));
    }
    return inversion::object_plane(picture.beam, inversion::box_centre(header->bounds));
}

Result<std::vector<double>> run_undeflected(const RunPicture& picture, std::uint32_t rows,
                                            std::uint32_t cols) {
    auto i0 = imaging::undeflected_fluence(picture.beam, rows, cols);
    if (!i0) return fail(std::move(i0.error()).context("Cannot model the undeflected fluence"));
    return i0;
}

}  // namespace tarvosk::inspect
