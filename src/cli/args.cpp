/*
 * Parses the command lines of tarvosk's subcommands into CliArgs, InitArgs, ExplainArgs and
 * ValidateArgs. Each grammar is an OptionSpec table in a CommandSpec. scan walks the arguments
 * against that table and hands each option it knows to a lambda for that command. Either the
 * lambda's answer or the unknown arguments can end parsing with a DirectExit holding an exit code
 * and text. command_help builds help from the same tables, and unknown_option suggests near
 * misses. collect_args turns argv into strings first and refuses invalid UTF-8 in any argument but
 * the program's name.
 */
#include "cli/args.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/help.hpp"
#include "cli/presets.hpp"
#include "common/build_info.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/config/unknown_keys.hpp"

namespace tarvosk::cli {

namespace {

// Log target for warnings from this file.
constexpr std::string_view kTarget = "tarvosk";

// The options every grammar shares.
constexpr OptionSpec kHelp{"--help", "-h", "", "print this help and exit"};
// An empty short name means there is no short form. An empty value placeholder means the option
// takes no value, which is how scan decides whether to consume the next argument.
constexpr OptionSpec kOutputRun{"--output", "-o", "DIR", "the run directory (default: output)"};
constexpr OptionSpec kSet{"--set", "", "KEY=VALUE", "change a deck value before it is resolved (repeatable)"};
constexpr OptionSpec kStrict{"--strict", "", "", "refuse every key the deck does not know"};
constexpr OptionSpec kBackend{"--backend", "", "NAME",
                              "push engine: auto, vulkan or cpu (default: the deck's, else auto)"};
constexpr OptionSpec kThreads{"--threads", "", "N",
                              "worker threads of the CPU engine (default: one per core)"};
constexpr OptionSpec kBatch{"--batch", "-b", "", "run headless instead of opening the window"};

// The grammar when no subcommand is named. --output here describes a batch run's directory.
constexpr OptionSpec kDefaultOptions[] = {
    kBatch,   {"--output", "-o", "DIR", "output directory of a batch run (default: output)"},
    kBackend, kThreads,
    kStrict,  {"--version", "-V", "", "print the version and exit"},
    kHelp,
};
// Only run takes --resume, --overwrite and --hits.
constexpr OptionSpec kRunOptions[] = {
    kOutputRun,
    kSet,
    {"--resume", "", "", "continue an interrupted run in its directory"},
    {"--overwrite", "", "", "replace an existing run directory"},
    {"--hits", "", "", "also write the hit table tables/hits.csv"},
    kBackend,
    kThreads,
    kStrict,
    kHelp,
};
constexpr OptionSpec kGuiOptions[] = {
    {"--output", "-o", "DIR", "where the viewer's exports go (default: output)"},
    kStrict,
    kHelp,
};
constexpr OptionSpec kDemoOptions[] = {
    kBatch,   {"--output", "-o", "DIR", "output directory of a batch run (default: output)"},
    kBackend, kThreads,
    kHelp,
};
constexpr OptionSpec kInitOptions[] = {
    {"--output", "-o", "FILE", "write the deck to FILE, and the field file it names beside it"},
    {"--force", "", "", "replace a deck or field file that is already there"},
    kHelp,
};
constexpr OptionSpec kExplainOptions[] = {
    {"--output", "-o", "RUN_DIR", "also print the run directory a run would create (nothing is written)"},
    kSet,
    kStrict,
    kHelp,
};
// validate takes no --output.
constexpr OptionSpec kValidateOptions[] = {kSet, kStrict, kHelp};

// The empty name makes command_help return help_text() instead of a generated listing.
const CommandSpec kDefaultSpec{"", "", "", kDefaultOptions, {}};
const CommandSpec kRunSpec{
    "run",
    "tarvosk run <deck.toml> [options]",
    "Runs a deck headless and writes a run directory: the deck, the resolved configuration,\n"
    "metadata.json, log.txt, the counts and the radiograph.",
    kRunOptions,
    {}};
const CommandSpec kGuiSpec{"gui",
                           "tarvosk gui [deck.toml] [options]",
                           "Opens the viewer, with the deck loaded when one is given.",
                           kGuiOptions,
                           {}};
// The about text ends in "Presets: " because command_help appends the preset names right after it.
const CommandSpec kDemoSpec{"demo",
                            "tarvosk demo [preset] [options]",
                            "Opens the viewer on a demo preset, or runs it headless with --batch.\nPresets: ",
                            kDemoOptions,
                            {}};
// A non-empty help string makes command_help return it verbatim, ignoring the option table.
const CommandSpec kInitSpec{"init", "tarvosk init [preset] [-o output.toml] [--force]", "", kInitOptions,
                            "tarvosk init [preset] [-o output.toml] [--force]\n"
                            "  Presets: blank (default), zpinch, kink-strong\n"
                            "  -o writes the deck and the field file it names beside it;\n"
                            "  --force replaces files that are already there\n"};
const CommandSpec kExplainSpec{
    "explain",
    "tarvosk explain <deck.toml> [options]",
    "Resolves a deck, loads its field and prints the experiment summary. Nothing is written.",
    kExplainOptions,
    {}};
const CommandSpec kValidateSpec{
    "validate",
    "tarvosk validate <deck.toml> [options]",
    "Checks a deck as a run would before pushing (configuration, field files, memory) and\n"
    "prints \"OK  <deck>\" or \"ERR <deck>: <problem>\".",
    kValidateOptions,
    {}};

// Matches the long name, or the short name when there is one, so an empty short name never matches
// an empty argument.
const OptionSpec* find_option(const CommandSpec& spec, std::string_view arg) {
    for (const OptionSpec& o : spec.options) {
        if (arg == o.name || (!o.short_name.empty() && arg == o.short_name)) return &o;
    }
    return nullptr;
}

// The value of the option at args[i]: the next argument, consumed; none when the
// option is the last argument.
std::optional<std::string> take_value(Args args, std::size_t& i) {
    // A value-taking option at the end still reaches its handler, with no value; each handler
    // decides what that means.
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
}

// A lone "-" or a negative number such as "-2" is not a positional, so it is reported as an
// unknown option.
bool is_positional(const std::string& arg) { return !arg.starts_with('-'); }

// What an option handler answers: nothing to continue, or the command's end.
using Handled = std::optional<DirectExit>;

// Scans a command's arguments left to right: -h/--help prints the command's help
// at once; an option takes the next argument as its value when it has one (none
// when it is last) and goes to `on_option`; the first positional goes to
// `positional`, later ones are ignored. An argument that is neither an option of
// the command nor a positional ends the command once the scan is through, with
// the valid options (so a --help after it still answers), naming every such
// argument.
template <typename OnOption>
Handled scan(const CommandSpec& spec, Args args, OnOption&& on_option,
             std::optional<std::string>& positional) {
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help is checked before the table lookup, so it answers even for a table without it, and
        // before earlier unknown arguments are reported. As the value of an option, as in "-o
        // --help", it is consumed as that value instead.
        if (a == kHelp.name || a == kHelp.short_name) return DirectExit{0, command_help(spec), ""};
        if (const OptionSpec* o = find_option(spec, a)) {
            std::optional<std::string> value;
            // The value is taken verbatim even when it starts with a dash: "-o --strict" makes
            // "--strict" the output directory.
            if (!o->value.empty()) value = take_value(args, i);
            // A handler's answer ends the scan at once, and later arguments are not looked at.
            if (Handled end = on_option(o->name, std::move(value))) return end;
        } else if (is_positional(a)) {
            if (!positional) positional = a;
        } else {
            unknown.push_back(a);
        }
    }
    // Reached only when nothing ended the scan earlier; every unknown argument is named in one
    // error.
    if (!unknown.empty()) return error_exit(unknown_option(spec, unknown));
    return std::nullopt;
}

// The --set value: parsed and appended to `out`.
Result<void> take_override(const std::string& value, std::vector<overrides::ConfigOverride>& out) {
    auto o = overrides::parse_override(value);
    // The parse error is passed on unchanged.
    if (!o) return std::unexpected(std::move(o.error()));
    out.push_back(std::move(*o));
    return {};
}

// The options a CliArgs grammar shares; true when `name` was one of them.
bool take_common(std::string_view name, const std::optional<std::string>& value, CliArgs& out) {
    // A value-taking option that came without a value leaves its field as it was, so its default
    // stands.
    if (name == "--output") {
        if (value) out.output_dir = *value;
    } else if (name == "--backend") {
        if (value) out.backend = *value;
    } else if (name == "--threads") {
        if (value) out.threads = *value;
    } else if (name == "--strict") {
        out.strict = true;
    } else if (name == "--batch") {
        out.batch = true;
    } else {
        return false;
    }
    return true;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    // at() does no bounds check; cont() checks the bound before calling it. at(0) is in range
    // because the caller keeps i below the size.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < text.size() && (at(k) & 0xC0) == 0x80; };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    // Starting at 0xC2 refuses 0xC0 and 0xC1, which could only encode overlong ASCII. Bare
    // continuation bytes, 0x80 to 0xBF, fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // E0 followed by a byte below A0 would encode a code point below U+0800.
        if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
        // ED A0 to ED BF would encode U+D800 to U+DFFF.
        if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // F0 followed by a byte below 90 would encode a code point below U+10000.
        if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && at(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    // Lead bytes F5 to FF are never valid.
    return 0;
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD;
// nullopt when it is valid already.
std::optional<std::string> replace_invalid_utf8(std::string_view text) {
    std::string out;
    bool bad = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        // Each bad byte gets its own replacement, and decoding resumes at the next byte. For
        // example, the truncated "\xE2\x82" fails at E2 and then at the bare 82, giving two
        // U+FFFD.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bad = true;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    // Returning nullopt for valid text lets callers keep the original without comparing strings.
    if (!bad) return std::nullopt;
    return out;
}

}  // namespace

// Exit code 1 with the report in the third field, the one that help leaves empty.
DirectExit error_exit(const Error& error) { return DirectExit{1, "", "Error: " + error.report() + "\n"}; }

std::string command_help(const CommandSpec& spec) {
    // A spec's fixed help wins over both the default text and a generated listing.
    if (!spec.help.empty()) return std::string(spec.help);
    if (spec.name.empty()) return std::string(help_text());
    std::string out = fmt::format("Usage: {}\n\n{}", spec.usage, spec.about);
    if (spec.name == "demo") out += demo_preset_names();
    out += "\n\nOptions:\n";
    // An entry without a short form is indented by four spaces, the width of "-o, ", so long names
    // line up: "-o, --output DIR" against "    --strict".
    const auto names = [](const OptionSpec& o) {
        std::string n =
            o.short_name.empty() ? "    " + std::string(o.name) : fmt::format("{}, {}", o.short_name, o.name);
        if (!o.value.empty()) n += " " + std::string(o.value);
        return n;
    };
    std::size_t width = 0;
    // The widest entry sets the column, and every help text starts after it plus two spaces.
    for (const OptionSpec& o : spec.options) width = std::max(width, names(o).size());
    for (const OptionSpec& o : spec.options) out += fmt::format("  {:<{}}  {}\n", names(o), width, o.help);
    // --set keys are listed only for the commands whose grammar has --set.
    if (spec.name == "run" || spec.name == "explain" || spec.name == "validate") {
        out += fmt::format("\n--set keys:\n{}\n", overrides::supported_keys_text());
    }
    return out;
}

Error unknown_option(const CommandSpec& spec, std::span<const std::string> args) {
    // names keeps each option's short form before its long form, for the list of valid options.
    // long_names drops the two leading dashes that every table entry has.
    std::vector<std::string_view> names, long_names;
    for (const OptionSpec& o : spec.options) {
        if (!o.short_name.empty()) names.push_back(o.short_name);
        names.push_back(o.name);
        long_names.push_back(o.name.substr(2));
    }
    const std::string command = spec.name.empty() ? "tarvosk" : fmt::format("tarvosk {}", spec.name);
    std::string out;
    for (const std::string& arg : args) {
        out += fmt::format("unknown option {} for `{}`", debug(arg), command);
        // A near miss of a long option, compared without the dashes they share.
        if (arg.starts_with("--")) {
            // Only an argument starting with "--" is compared, and without its dashes.
            if (auto near = loaders::config::near_miss(std::string_view(arg).substr(2), long_names)) {
                out += fmt::format(": did you mean `--{}`?", *near);
            }
        }
        out += "\n";
    }
    std::string valid;
    // The valid options are listed in table order, separated by commas.
    for (std::string_view n : names) valid += fmt::format("{}{}", valid.empty() ? "" : ", ", n);
    return Error(fmt::format("{}Valid options: {}", out, valid));
}

Error unknown_option(const CommandSpec& spec, std::string_view arg) {
    // Wraps the single argument in a one-element span so both overloads report alike.
    const std::string one(arg);
    return unknown_option(spec, std::span<const std::string>(&one, 1));
}

const CommandSpec& command_spec(std::string_view name) {
    // kDefaultSpec comes last and its name is empty, so an empty name finds it in the loop. Any
    // other unknown name gets it as the fallback.
    static const CommandSpec* const kSpecs[] = {&kRunSpec,     &kGuiSpec,      &kDemoSpec,   &kInitSpec,
                                                &kExplainSpec, &kValidateSpec, &kDefaultSpec};
    for (const CommandSpec* spec : kSpecs) {
        if (spec->name == name) return *spec;
    }
    return kDefaultSpec;
}

Parsed<CliArgs> parse_default_args(Args args) {
    CliArgs out;
    std::optional<Handled> version;
    const Handled end = scan(
        kDefaultSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            // --version ends parsing at once, with the version line as the output text.
            if (name == "--version") return DirectExit{0, version_line() + "\n", ""};
            // Every other default option is common, so the result of take_common is not needed.
            take_common(name, value, out);
            return std::nullopt;
        },
        out.config_path);
    if (end) return *end;
    // A batch run of nothing would write an empty result and read as a success.
    if (out.batch && !out.config_path) {
        return error_exit(
            Error("Usage: tarvosk <config> --batch [-o dir]: a batch run needs a configuration"));
    }
    return out;
}

Parsed<CliArgs> parse_run_args(Args args) {
    CliArgs out;
    // run is always headless, so its grammar has no --batch.
    out.batch = true;
    const Handled end = scan(
        kRunSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            if (name == "--set") {
                // --set as the last argument is an error here; explain and validate ignore it
                // instead.
                if (!value) return DirectExit{1, "", "Error: --set requires a key=value argument\n"};
                if (auto r = take_override(*value, out.overrides); !r) {
                    return DirectExit{1, "", "Error: " + r.error().message() + "\n"};
                }
            } else if (name == "--resume") {
                out.resume = true;
            } else if (name == "--overwrite") {
                out.overwrite = true;
            } else if (name == "--hits") {
                out.hits = true;
            } else {
                // Covers --output, --backend, --threads and --strict.
                take_common(name, value, out);
            }
            return std::nullopt;
        },
        out.config_path);
    if (end) return *end;
    // Checked before the run directory is touched: a run of nothing would write
    // an empty "complete" run.
    if (!out.config_path) {
        return error_exit(
            Error("Usage: tarvosk run <deck.toml> [-o dir] [--set key=value ...] [--resume] [--overwrite]"));
    }
    return out;
}

Parsed<CliArgs> parse_gui_args(Args args) {
    CliArgs out;
    const Handled end = scan(
        kGuiSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            // Only --output and --strict reach here, and both are common options.
            take_common(name, value, out);
            return std::nullopt;
        },
        out.config_path);
    if (end) return *end;
    return out;
}

Parsed<CliArgs> parse_demo_args(Args args) {
    CliArgs out;
    std::optional<std::string> preset;
    const Handled end = scan(
        kDemoSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            take_common(name, value, out);
            return std::nullopt;
        },
        preset);
    if (end) return *end;
    // config_path stays empty when the preset name is unknown.
    if (preset) out.config_path = demo_preset_path(*preset);
    // Headless, an unknown or missing preset is an error: there is nothing to
    // run, and an empty result would read as a success. The window opens empty.
    if (out.batch && !out.config_path) {
        if (!preset) {
            return error_exit(Error(fmt::format("Usage: tarvosk demo <preset> --batch [-o dir]\nPresets: {}",
                                                demo_preset_names())));
        }
        return error_exit(
            Error(fmt::format("Unknown preset: {}. Use: {}", debug(*preset), demo_preset_names())));
    }
    // Unknown outside --batch: the window opens without a deck, with only this warning.
    if (preset && !out.config_path) {
        log::warn(kTarget, "Unknown demo preset: {}. Use: zpinch, kink-strong, etc.", *preset);
    }
    return out;
}

Parsed<InitArgs> parse_init_args(Args args) {
    InitArgs out;
    std::optional<std::string> preset;
    const Handled end = scan(
        kInitSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            // --output is the only other option that reaches this handler, so any value is the
            // output path. A bare -o at the end leaves it unchanged.
            if (name == "--force") {
                out.force = true;
            } else if (value) {
                out.output = *value;  // -o
            }
            return std::nullopt;
        },
        preset);
    if (end) return *end;
    if (preset) out.preset = std::move(*preset);
    return out;
}

Parsed<ExplainArgs> parse_explain_args(Args args) {
    ExplainArgs out;
    std::optional<std::string> deck;
    const Handled end = scan(
        kExplainSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            if (name == "--output") {
                if (value) out.output = *value;
            } else if (name == "--set") {
                // A --set without a value is ignored here.
                if (value) {
                    if (auto r = take_override(*value, out.overrides); !r) return error_exit(r.error());
                }
            } else if (name == "--strict") {
                out.strict = true;
            }
            return std::nullopt;
        },
        deck);
    if (end) return *end;
    if (!deck) {
        return error_exit(Error("Usage: tarvosk explain <deck.toml> [-o run_dir] [--set key=value ...]"));
    }
    out.deck = std::move(*deck);
    return out;
}

Parsed<ValidateArgs> parse_validate_args(Args args) {
    ValidateArgs out;
    std::optional<std::string> deck;
    const Handled end = scan(
        kValidateSpec, args,
        [&](std::string_view name, const std::optional<std::string>& value) -> Handled {
            if (name == "--set") {
                if (value) {
                    if (auto r = take_override(*value, out.overrides); !r) {
                        // validate reports in its own "ERR" format rather than through error_exit.
                        return DirectExit{1, "", "ERR " + r.error().message() + "\n"};
                    }
                }
            } else if (name == "--strict") {
                out.strict = true;
            }
            return std::nullopt;
        },
        deck);
    if (end) return *end;
    if (!deck) return error_exit(Error("Usage: tarvosk validate <deck.toml> [--set key=value ...]"));
    out.deck = std::move(*deck);
    return out;
}

Result<std::vector<std::string>> collect_args(int argc, const char* const* argv) {
    std::vector<std::string> out;
    // Guards the size cast against a negative argc.
    out.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A value here means the argument held invalid UTF-8, now shown with U+FFFD in place of
        // each bad byte.
        if (auto shown = replace_invalid_utf8(arg)) {
            // The program's own name is only recorded; show it readable rather than refuse.
            if (i == 0) {
                out.push_back(std::move(*shown));
                continue;
            }
            // Reports the argument's index and its readable form, not its raw bytes.
            return fail(fmt::format("Argument {} is not valid UTF-8: {}", i, debug(*shown)));
        }
        out.emplace_back(arg);
    }
    // An empty argv still yields a program name, so the first element always exists.
    if (out.empty()) out.emplace_back("tarvosk");
    return out;
}

}  // namespace tarvosk::cli
