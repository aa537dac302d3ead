// `tarvosk init`: prints a deck template, or writes it to a file together with
// the field file it names (beside the deck, so the deck runs wherever it is).
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "cli/subcommands.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "loaders/config/deck_templates.hpp"
#include "loaders/field/field_writer.hpp"
#include "loaders/field/models.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;

namespace {

Result<void> print(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return fail(last_os_error());
    }
    return {};
}

// Whether anything (a file, a directory, a link, even a dangling one) is at `path`.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Samples the template's field model and writes it to `path`.
Result<loaders::field::FieldData> write_template_field(const loaders::config::DeckTemplate& t,
                                                       const fs::path& path) {
    auto field = loaders::field::make_model_field(t.field_model, t.field_params);
    if (!field) return fail(std::move(field.error()));
    if (auto written = loaders::field::write_field_file(path, *field); !written) return fail(written.error());
    return field;
}

}  // namespace

Result<int> run_init(const InitArgs& args) {
    const loaders::config::DeckTemplate* t = loaders::config::find_deck_template(args.preset);
    if (!t) return fail(fmt::format("Unknown preset: {}. Use: blank, zpinch, kink-strong", args.preset));

    if (!args.output) {
        if (auto printed = print(t->text); !printed) return fail(printed.error());
        return 0;
    }
    const fs::path deck = *args.output;
    const auto cannot_write = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Cannot write {}", debug(*args.output))));
    };
    // A deck the user may have edited is never replaced without being asked to.
    std::error_code ec;
    if (fs::is_directory(deck, ec)) return cannot_write(os_error(EISDIR));
    if (something_at(deck) && !args.force) {
        return fail(fmt::format("Cannot write {}: it exists (--force overwrites it)", debug(*args.output)));
    }
    if (auto written = replace_file(deck, t->text, 0644); !written)
        return cannot_write(std::move(written.error()));
    if (auto printed = print(fmt::format("Wrote preset '{}' to {}\n", args.preset, *args.output)); !printed) {
        return fail(printed.error());
    }

    // The field file the deck names, beside it; one already there is kept (it may
    // be a field of the user's own) unless --force.
    const fs::path field_path = deck.parent_path() / t->field_file;
    const std::string shown = field_path.string();
    if (something_at(field_path) && !args.force) {
        if (auto printed = print(
                fmt::format("Kept the field file {} that is already there (--force rewrites it)\n", shown));
            !printed) {
            return fail(printed.error());
        }
        return 0;
    }
    auto field = write_template_field(*t, field_path);
    if (!field) {
        return fail(
            std::move(field.error())
                .context(fmt::format("Cannot write the field file {} that the deck names", debug(shown))));
    }
    if (auto printed = print(fmt::format("Wrote field file {} (model {}, {} × {} × {} samples)\n", shown,
                                         t->field_model, field->nx, field->ny, field->nz));
        !printed) {
        return fail(printed.error());
    }
    return 0;
}

}  // namespace tarvosk::cli
