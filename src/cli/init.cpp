// `tarvosk init`: prints a deck template or writes it to a file.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "cli/subcommands.hpp"
#include "loaders/config/deck_templates.hpp"

namespace tarvosk::cli {

namespace {

Result<void> print(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return fail(last_os_error());
    }
    return {};
}

}  // namespace

Result<int> run_init(const InitArgs& args) {
    const auto text = loaders::config::deck_template(args.preset);
    if (!text) return fail(fmt::format("Unknown preset: {}. Use: blank, zpinch, kink-strong", args.preset));

    if (!args.output) {
        if (auto printed = print(*text); !printed) return fail(printed.error());
        return 0;
    }
    if (auto written = replace_file(*args.output, *text, 0644); !written) {
        return fail(std::move(written.error()).context(fmt::format("Cannot write {}", debug(*args.output))));
    }
    if (auto printed = print(fmt::format("Wrote preset '{}' to {}\n", args.preset, *args.output)); !printed) {
        return fail(printed.error());
    }
    return 0;
}

}  // namespace tarvosk::cli
