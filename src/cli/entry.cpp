#include "cli/entry.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/batch.hpp"
#include "cli/subcommands.hpp"
#if TARVOSK_HAVE_VIEWER
#include "cli/viewer_app.hpp"
#endif
#include "common/data_dir.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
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
Result<int> run_batch(const CliArgs& args, std::optional<RunStart> run, const std::vector<std::string>& argv,
                      std::string_view command) {
    (void)command;
    if (auto r = run_batch_headless(args, std::move(run), argv); !r) return fail(std::move(r.error()));
    return 0;
}

// The interactive viewer behind `gui`, `demo` and the default form.
Result<int> run_viewer(const CliArgs& args, const std::vector<std::string>& argv, std::string_view command) {
#if TARVOSK_HAVE_VIEWER
    (void)command;
    return run_interactive_viewer(args, argv);
#else
    (void)args;
    (void)argv;
    if (!command.empty()) return fail(not_available(command));
    return fail("the interactive viewer is not available yet in this build");
#endif
}

// After the arguments are parsed: the mode line, then the batch driver or the viewer.
// `command` names the subcommand (empty for the default form); `run` is the run
// directory opened by the run start-up of `run`.
Result<int> hand_over(const CliArgs& args, const std::vector<std::string>& argv, std::string_view command,
                      std::string_view mode_line, std::optional<RunStart> run = std::nullopt) {
    log::info(kTarget, "{}", mode_line);
    if (args.batch) {
        // Without a run directory the batch run writes into a plain output directory.
        if (!run) log::info(kTarget, "Batch mode — output: {}", debug(args.output_dir));
        return run_batch(args, std::move(run), argv, command);
    }
    return run_viewer(args, argv, command);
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

Result<int> dispatch(const std::vector<std::string>& argv) {
    const std::span<const std::string> all(argv);
    const std::span<const std::string> after_program = all.subspan(1);
    if (!after_program.empty()) {
        const std::string& name = after_program.front();
        const std::span<const std::string> rest = after_program.subspan(1);

        if (name == "init") {
            return utility([&] { return parsed_then(parse_init_args(rest), run_init); });
        }
        if (name == "explain") {
            return utility([&] { return parsed_then(parse_explain_args(rest), run_explain); });
        }
        if (name == "validate") {
            return utility([&] { return parsed_then(parse_validate_args(rest), run_validate); });
        }
        if (name == "render") return utility([&] { return run_render_subcommand(rest); });
        if (name == "sweep") return utility([&] { return run_sweep_subcommand(rest); });
        if (name == "inspect") return utility([&] { return run_inspect_subcommand(rest); });
        if (name == "analyze") return utility([&] { return run_analyze_subcommand(rest); });
        if (name == "merge") return utility([&] { return run_merge_subcommand(rest, argv); });
        if (name == "field") return utility([&] { return run_field_subcommand(rest); });
        if (name == "material") return utility([&] { return run_material_subcommand(rest); });
        if (name == "stack") return utility([&] { return run_stack_subcommand(rest); });

        if (name == "run" || name == "gui" || name == "demo") {
            // The run logger first, so the preset warning and the run start-up reach the console.
            if (auto r = run_dir::init_global_logger(); !r) return fail(r.error());
            if (name == "run") {
                return parsed_then(parse_run_args(rest), [&](const CliArgs& args) -> Result<int> {
                    auto run = start_run(args, argv);
                    if (!run) return fail(std::move(run.error()));
                    return hand_over(args, argv, "run", "Tarvosk — batch run", std::move(*run));
                });
            }
            if (name == "gui") return hand_over(parse_gui_args(rest), argv, "gui", "Tarvosk — GUI mode");
            return parsed_then(parse_demo_args(rest), [&](CliArgs args) -> Result<int> {
                // A preset's configuration is in the data directory beside the program.
                if (args.config_path) {
                    auto located = locate_preset_file(*args.config_path);
                    if (!located) return fail(std::move(located.error()));
                    args.config_path = located->string();
                }
                return hand_over(args, argv, "demo", "Tarvosk — demo mode");
            });
        }
    }
    // Any other first argument is a configuration path for the default form.
    if (auto r = run_dir::init_global_logger(); !r) return fail(r.error());
    return parsed_then(parse_default_args(after_program),
                       [&](const CliArgs& args) { return hand_over(args, argv, "", "Tarvosk starting..."); });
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
