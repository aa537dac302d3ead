#include "loaders/field/field_source.hpp"

#include <fmt/format.h>

#include "common/format.hpp"
#include "loaders/field/openpmd.hpp"

namespace tarvosk::loaders::field {

namespace fs = std::filesystem;

std::string_view to_text(FieldFormat format) {
    switch (format) {
        case FieldFormat::Auto:
            return "auto";
        case FieldFormat::Bfld:
            return "bfld";
        case FieldFormat::OpenPmd:
            return "openpmd";
    }
    return "";
}

std::optional<FieldFormat> parse_field_format(std::string_view text) {
    for (FieldFormat f : {FieldFormat::Auto, FieldFormat::Bfld, FieldFormat::OpenPmd}) {
        if (text == to_text(f)) return f;
    }
    return std::nullopt;
}

Result<FieldFormat> detect_field_format(const fs::path& path) {
    if (openpmd::is_series_pattern(path)) return FieldFormat::OpenPmd;
    if (!openpmd::is_hdf5_file(path)) return FieldFormat::Bfld;
    if (openpmd::is_openpmd_file(path)) return FieldFormat::OpenPmd;
    return fail(
        fmt::format("Field file {} is an HDF5 file without the root attribute openPMD, so neither a "
                    "field file nor openPMD output; a dataset that yt reads (FLASH, Enzo, Athena, ...) "
                    "converts once with: tarvosk field import {} -o field.bfld",
                    debug(path), path.string()));
}

namespace {

Result<FieldFormat> resolve(const fs::path& path, const FieldSource& source) {
    FieldFormat format = source.format;
    if (format == FieldFormat::Auto) {
        auto detected = detect_field_format(path);
        if (!detected) return fail(std::move(detected.error()));
        format = *detected;
    }
    if (format == FieldFormat::Bfld && source.iteration) {
        return fail(
            fmt::format("field.iteration = {} names an iteration of an openPMD series, but {} is a BFLD "
                        "field file",
                        *source.iteration, debug(path)));
    }
    return format;
}

}  // namespace

Result<FieldFile> load_field_file(const fs::path& path, const FieldSource& source) {
    auto format = resolve(path, source);
    if (!format) return fail(std::move(format.error()));
    if (*format == FieldFormat::Bfld) {
        auto field = FieldData::load(path);
        if (!field) return fail(std::move(field.error()));
        return FieldFile{std::move(*field), path, std::nullopt};
    }
    auto series = openpmd::open_series(path);
    if (!series) return fail(openpmd::in_file(std::move(series.error()), path));
    auto plan = openpmd::plan_field(*series, {source.iteration, std::nullopt, 1});
    if (!plan) return fail(openpmd::in_file(std::move(plan.error()), path));
    auto field = openpmd::read_field(*plan);
    if (!field) return fail(openpmd::in_file(std::move(field.error()), plan->file));
    return FieldFile{std::move(*field), plan->file, plan->iteration};
}

Result<void> check_field_file(const fs::path& path, const FieldSource& source) {
    auto format = resolve(path, source);
    if (!format) return fail(std::move(format.error()));
    if (*format == FieldFormat::Bfld) {
        auto header = read_field_header(path);
        if (!header) return fail(std::move(header.error()));
        return {};
    }
    auto series = openpmd::open_series(path);
    if (!series) return fail(openpmd::in_file(std::move(series.error()), path));
    auto plan = openpmd::plan_field(*series, {source.iteration, std::nullopt, 1});
    if (!plan) return fail(openpmd::in_file(std::move(plan.error()), path));
    if (auto fits = openpmd::check_fits(*plan); !fits)
        return fail(openpmd::in_file(std::move(fits.error()), path));
    return {};
}

Result<FieldShape> field_shape(const fs::path& path, const FieldSource& source) {
    auto format = resolve(path, source);
    if (!format) return fail(std::move(format.error()));
    if (*format == FieldFormat::Bfld) {
        auto header = read_field_header(path);
        if (!header) return fail(std::move(header.error()));
        return FieldShape{header->nx, header->ny, header->nz, header->version == 2 ? 2u : 1u};
    }
    auto series = openpmd::open_series(path);
    if (!series) return fail(openpmd::in_file(std::move(series.error()), path));
    auto plan = openpmd::plan_field(*series, {source.iteration, std::nullopt, 1});
    if (!plan) return fail(openpmd::in_file(std::move(plan.error()), path));
    const auto& n = plan->nodes;
    return FieldShape{n[0].count, n[1].count, n[2].count, plan->e ? 2u : 1u};
}

}  // namespace tarvosk::loaders::field
