// `tarvosk init`: prints a deck template or writes it to a file.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file_io.hpp"
#include "cli/subcommands.hpp"
#include "loaders/config/deck_templates.hpp"

namespace tarvosk::cli {

namespace {

// Creates or truncates the file and writes the whole text.
Result<void> write_text_file(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        return fail(std::move(written.error()));
    }
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
}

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
    if (auto written = write_text_file(*args.output, *text); !written) return fail(written.error());
    if (auto printed = print(fmt::format("Wrote preset '{}' to {}\n", args.preset, *args.output)); !printed) {
        return fail(printed.error());
    }
    return 0;
}

}  // namespace tarvosk::cli
