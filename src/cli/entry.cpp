#include "cli/entry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/batch.hpp"
#include "cli/help.hpp"
#include "cli/interrupt.hpp"
#include "cli/subcommands.hpp"
#if TARVOSK_HAVE_VIEWER
#include "viewer/app.hpp"
#endif
#include "common/build_info.hpp"
#include "common/data_dir.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/config/unknown_keys.hpp"
#include "run_dir/logger.hpp"

namespace tarvosk::cli {

namespace {

constexpr std::string_view kTarget = "tarvosk";

void write_all(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int direct_exit(const DirectExit& exit) {
    write_all(stdout, exit.out);
    write_all(stderr, exit.err);
    return exit.status;
}

// The headless batch driver behind `run`, `demo --batch` and `--batch`.
Result<int> run_batch(const CliArgs& args, std::unique_ptr<run_dir::RunRecorder> recorder) {
    if (auto r = run_batch_headless(args, std::move(recorder)); !r) return fail(std::move(r.error()));
    return 0;
}

// The interactive viewer behind `gui`, `demo` and the default form.
Result<int> run_viewer(const CliArgs& args, const std::vector<std::string>& argv) {
#if TARVOSK_HAVE_VIEWER
    viewer::ViewerOptions options;
    options.deck = args.config_path;
    options.output_dir = args.output_dir;
    options.overrides = args.overrides;
    options.hits = args.hits;
    options.strict = args.strict;
    options.argv = argv;
    return viewer::run_interactive_viewer(options);
#else
    (void)args;
    (void)argv;
    return fail(
        "this build has no viewer (it was built without Vulkan or the window library): `tarvosk run "
        "<deck.toml>` runs a "
        "deck "
        "headless");
#endif
}

// After the arguments are parsed: the mode line, then the batch driver or the viewer.
// `recorder` writes the run directory opened by the run start-up of `run`.
Result<int> hand_over(const CliArgs& args, const std::vector<std::string>& argv, std::string_view mode_line,
                      std::unique_ptr<run_dir::RunRecorder> recorder = nullptr) {
    log::info(kTarget, "{}", mode_line);
    if (args.batch) {
        // Without a run directory the batch run writes into a plain output directory.
        if (!recorder) log::info(kTarget, "Batch mode — output: {}", debug(args.output_dir));
        return run_batch(args, std::move(recorder));
    }
    return run_viewer(args, argv);
}

// Installs the console logger of the utility subcommands and runs one.
template <typename Work>
Result<int> utility(Work&& work) {
    if (auto r = run_dir::init_utility_logger(); !r) return fail(r.error());
    return work();
}

template <typename T, typename Run>
Result<int> parsed_then(Parsed<T> parsed, Run&& run) {
    if (auto* exit = std::get_if<DirectExit>(&parsed)) return direct_exit(*exit);
    return run(std::get<T>(parsed));
}

// The utility commands (the console logger, no run directory); none for any
// other name. `argv` is the whole command line (merge records it).
std::optional<Result<int>> dispatch_utility(std::string_view name, std::span<const std::string> rest,
                                            const std::vector<std::string>& argv = {}) {
    if (name == "init") return utility([&] { return parsed_then(parse_init_args(rest), run_init); });
    if (name == "explain") return utility([&] { return parsed_then(parse_explain_args(rest), run_explain); });
    if (name == "validate")
        return utility([&] { return parsed_then(parse_validate_args(rest), run_validate); });
    if (name == "render") return utility([&] { return run_render_subcommand(rest); });
    if (name == "sweep") return utility([&] { return run_sweep_subcommand(rest); });
    if (name == "inspect") return utility([&] { return run_inspect_subcommand(rest); });
    if (name == "analyze") return utility([&] { return run_analyze_subcommand(rest); });
    if (name == "merge") return utility([&] { return run_merge_subcommand(rest, argv); });
    if (name == "field") return utility([&] { return run_field_subcommand(rest); });
    if (name == "material") return utility([&] { return run_material_subcommand(rest); });
    if (name == "stack") return utility([&] { return run_stack_subcommand(rest); });
    if (name == "invert") return utility([&] { return run_invert_subcommand(rest, argv); });
    return std::nullopt;
}

// The commands, as an unknown one lists them.
constexpr std::string_view kCommands[] = {"run",      "gui",   "demo",    "init",    "explain", "validate",
                                          "render",   "sweep", "inspect", "analyze", "merge",   "field",
                                          "material", "stack", "invert",  "help",    "version"};

// Whether a first argument that is no command is a configuration for the
// default form: a path (it names an existing file, or holds "/" or ".", as
// "deck.toml" does) or empty. Anything else is a mistyped command.
bool is_configuration(const std::string& arg) {
    if (arg.empty() || arg.find_first_of("/.") != std::string::npos) return true;
    std::error_code ec;
    return std::filesystem::exists(arg, ec);
}

Error unknown_command(std::string_view name) {
    std::string message = fmt::format("unknown command {}", debug(name));
    if (auto near = loaders::config::near_miss(name, kCommands))
        message += fmt::format(": did you mean `{}`?", *near);
    std::string commands;
    for (std::string_view c : kCommands) commands += fmt::format("{}{}", commands.empty() ? "" : ", ", c);
    return Error(
        fmt::format("{}\nCommands: {}\nA configuration path for the window holds \"/\" or \".\" "
                    "(deck.toml, ./deck).",
                    message, commands));
}

// `tarvosk help [command]`: the top-level help, or a command's own.
Result<int> help_command(std::span<const std::string> rest) {
    // `help --help` asks for the help of `help`, which is the top-level help.
    if (rest.empty() || rest.front() == "--help" || rest.front() == "-h")
        return direct_exit(DirectExit{0, std::string(help_text()), ""});
    const std::string& name = rest.front();
    if (name == "run" || name == "gui" || name == "demo" || name == "init" || name == "explain" ||
        name == "validate") {
        return direct_exit(DirectExit{0, command_help(command_spec(name)), ""});
    }
    // The utility commands answer --help themselves.
    if (name == "render" || name == "sweep" || name == "inspect" || name == "analyze" || name == "merge" ||
        name == "field" || name == "material" || name == "stack" || name == "invert") {
        const std::vector<std::string> help{"--help"};
        return std::move(*dispatch_utility(name, help));
    }
    return fail(unknown_command(name));
}

Result<int> dispatch(const std::vector<std::string>& argv) {
    const std::span<const std::string> all(argv);
    const std::span<const std::string> after_program = all.subspan(1);
    if (!after_program.empty()) {
        const std::string& name = after_program.front();
        const std::span<const std::string> rest = after_program.subspan(1);

        if (name == "help") return help_command(rest);
        if (name == "version") return direct_exit(DirectExit{0, version_line() + "\n", ""});
        if (auto status = dispatch_utility(name, rest, argv)) return std::move(*status);

        if (name == "run" || name == "gui" || name == "demo") {
            // Help and argument errors end the command before any logger or window.
            Parsed<CliArgs> parsed = name == "run"   ? parse_run_args(rest)
                                     : name == "gui" ? parse_gui_args(rest)
                                                     : Parsed<CliArgs>(CliArgs{});
            if (auto* exit = std::get_if<DirectExit>(&parsed)) return direct_exit(*exit);
            // The run logger first, so the preset warning and the run start-up reach the console.
            if (auto r = run_dir::init_global_logger(); !r) return fail(r.error());
            if (name == "run") {
                const CliArgs& args = std::get<CliArgs>(parsed);
                // From the moment the run directory reads "running", a stop
                // signal is recorded, not fatal.
                const InterruptGuard guard;
                auto run = start_run(args, argv);
                if (!run) return fail(std::move(run.error()));
                return hand_over(args, argv, "Tarvosk — batch run", std::move(*run));
            }
            if (name == "gui") return hand_over(std::get<CliArgs>(parsed), argv, "Tarvosk — GUI mode");
            return parsed_then(parse_demo_args(rest), [&](CliArgs args) -> Result<int> {
                // A preset's configuration is in the data directory beside the program.
                if (args.config_path) {
                    auto located = locate_preset_file(*args.config_path);
                    if (!located) return fail(std::move(located.error()));
                    args.config_path = located->string();
                }
                return hand_over(args, argv, "Tarvosk — demo mode");
            });
        }
        if (!name.starts_with('-') && !is_configuration(name)) return fail(unknown_command(name));
    }
    // Any other first argument is a configuration path for the default form.
    Parsed<CliArgs> parsed = parse_default_args(after_program);
    if (auto* exit = std::get_if<DirectExit>(&parsed)) return direct_exit(*exit);
    if (auto r = run_dir::init_global_logger(); !r) return fail(r.error());
    return hand_over(std::get<CliArgs>(parsed), argv, "Tarvosk starting...");
}

}  // namespace

int run_main(int argc, char** argv) {
    const auto args = collect_args(argc, argv);
    if (!args) return direct_exit(error_exit(args.error()));
    const Result<int> status = dispatch(*args);
    if (!status) return direct_exit(error_exit(status.error()));
    if (log::Logger* logger = log::logger()) logger->flush();
    return *status;
}

}  // namespace tarvosk::cli
