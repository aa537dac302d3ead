/*
 * Rebuilds what a finished run's stored files say about its picture. read_run_picture reads
 * resolved_config.json from the run directory's layout and, when the metadata names a deck copy,
 * loads that deck without running it to take its name and [render] quantity and axes; run_picture
 * then parses the beam setup and turns the detector's extent from metres into millimetres.
 * run_object_plane and run_undeflected take the resulting RunPicture: the first places the object
 * plane at the centre of the recorded field file's box, the second models I₀ on a chosen grid.
 */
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

Result<RunPicture> run_picture(std::string_view resolved_config_json,
                               const std::optional<std::string>& quantity,
                               const std::optional<std::string>& axes) {
    auto beam = imaging::parse_beam_setup(resolved_config_json);
    if (!beam) return fail(std::move(beam.error()));
    RunPicture p;
    p.beam = *beam;
    p.width_mm = beam->detector.width_m * 1000.0;
    p.height_mm = beam->detector.height_m * 1000.0;
    if (quantity) {
        if (auto q = imaging::parse_quantity(std::string_view(*quantity))) p.quantity = *q;
    }
    if (axes) {
        if (auto a = imaging::parse_axes(std::string_view(*axes))) p.axes = *a;
    }
    return p;
}

Result<RunPicture> read_run_picture(const fs::path& dir, const run_dir::RunMetadata& metadata) {
    const fs::path resolved = run_dir::Layout(dir).resolved_config();
    auto text = read_regular_file(resolved, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(resolved))));
    std::optional<std::string> quantity, axes, name;
    if (metadata.outputs.input_deck) {
        setup::LoadOptions options;
        options.run = false;
        // A deck copy that fails to load does not fail the read: the name and the render choices
        // just stay absent.
        auto copy = setup::load(dir / *metadata.outputs.input_deck, {}, options, setup::Stage::Read);
        if (copy) {
            name = copy->outputs.name;
            quantity = copy->outputs.render.quantity;
            axes = copy->outputs.render.axes;
        }
    }
    auto p = run_picture(*text, quantity, axes);
    if (!p) return fail(std::move(p.error()).context(fmt::format("Cannot use {}", debug(resolved))));
    // When no deck name was found, the run's own name from the metadata is used.
    p->deck_name = name.value_or(metadata.run.run_name);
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
    // A relative recorded path that is not found from the working directory is retried as its bare
    // file name inside the run directory; passing ec means a filesystem error counts as not found
    // instead of throwing.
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
