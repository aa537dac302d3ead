#include "cli/args.hpp"

#include <fmt/format.h>

#include "cli/help.hpp"
#include "cli/presets.hpp"
#include "common/build_info.hpp"
#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::cli {

namespace {

constexpr std::string_view kTarget = "tarvosk";

bool is_any(std::string_view arg, std::string_view a, std::string_view b) { return arg == a || arg == b; }

// The value of the option at args[i]: the next argument, consumed; none when the
// option is the last argument.
std::optional<std::string> take_value(Args args, std::size_t& i) {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
}

// Keeps the first positional; later ones are ignored.
void take_positional(std::optional<std::string>& slot, const std::string& arg) {
    if (!slot) slot = arg;
}

// The --set at args[i]: its value parsed and appended to `out`; nothing when
// --set is the last argument.
Result<void> take_override(Args args, std::size_t& i, std::vector<overrides::ConfigOverride>& out) {
    const auto v = take_value(args, i);
    if (!v) return {};
    auto o = overrides::parse_override(*v);
    if (!o) return std::unexpected(std::move(o.error()));
    out.push_back(std::move(*o));
    return {};
}

bool is_positional(const std::string& arg) { return !arg.starts_with('-'); }

// The push-engine options shared by run, demo and the default form; true when
// args[i] was one of them.
bool take_engine_option(Args args, std::size_t& i, CliArgs& out) {
    if (args[i] == "--backend") {
        if (auto v = take_value(args, i)) out.backend = std::move(*v);
        return true;
    }
    if (args[i] == "--threads") {
        if (auto v = take_value(args, i)) out.threads = std::move(*v);
        return true;
    }
    return false;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < text.size() && (at(k) & 0xC0) == 0x80; };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && at(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD;
// nullopt when it is valid already.
std::optional<std::string> replace_invalid_utf8(std::string_view text) {
    std::string out;
    bool bad = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bad = true;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    if (!bad) return std::nullopt;
    return out;
}

}  // namespace

DirectExit error_exit(const Error& error) { return DirectExit{1, "", "Error: " + error.report() + "\n"}; }

Parsed<CliArgs> parse_default_args(Args args) {
    CliArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (take_engine_option(args, i, out)) continue;
        if (is_any(a, "-h", "--help")) {
            return DirectExit{0, std::string(help_text()), ""};
        } else if (is_any(a, "-V", "--version")) {
            return DirectExit{0, version_line() + "\n", ""};
        } else if (is_any(a, "-b", "--batch")) {
            out.batch = true;
        } else if (is_any(a, "-o", "--output")) {
            if (auto v = take_value(args, i)) out.output_dir = std::move(*v);
        } else if (is_positional(a)) {
            take_positional(out.config_path, a);
        }
    }
    // A batch run of nothing would write an empty result and read as a success.
    if (out.batch && !out.config_path) {
        return error_exit(
            Error("Usage: tarvosk <config> --batch [-o dir]: a batch run needs a configuration"));
    }
    return out;
}

Parsed<CliArgs> parse_run_args(Args args) {
    CliArgs out;
    out.batch = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (take_engine_option(args, i, out)) continue;
        if (is_any(a, "-o", "--output")) {
            if (auto v = take_value(args, i)) out.output_dir = std::move(*v);
        } else if (a == "--set") {
            if (i + 1 >= args.size()) {
                return DirectExit{1, "", "Error: --set requires a key=value argument\n"};
            }
            if (auto r = take_override(args, i, out.overrides); !r) {
                return DirectExit{1, "", "Error: " + r.error().message() + "\n"};
            }
        } else if (a == "--resume") {
            out.resume = true;
        } else if (a == "--overwrite") {
            out.overwrite = true;
        } else if (a == "--hits") {
            out.hits = true;
        } else if (is_positional(a)) {
            take_positional(out.config_path, a);
        }
    }
    // Checked before the run directory is touched: a run of nothing would write
    // an empty "complete" run.
    if (!out.config_path) {
        return error_exit(
            Error("Usage: tarvosk run <deck.toml> [-o dir] [--set key=value ...] [--resume] [--overwrite]"));
    }
    return out;
}

CliArgs parse_gui_args(Args args) {
    CliArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (is_any(a, "-o", "--output")) {
            if (auto v = take_value(args, i)) out.output_dir = std::move(*v);
        } else if (is_positional(a)) {
            take_positional(out.config_path, a);
        }
    }
    return out;
}

Parsed<CliArgs> parse_demo_args(Args args) {
    CliArgs out;
    std::optional<std::string> preset;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (take_engine_option(args, i, out)) continue;
        if (is_any(a, "-b", "--batch")) {
            out.batch = true;
        } else if (is_any(a, "-o", "--output")) {
            if (auto v = take_value(args, i)) out.output_dir = std::move(*v);
        } else if (is_positional(a)) {
            take_positional(preset, a);
        }
    }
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
    if (preset && !out.config_path) {
        log::warn(kTarget, "Unknown demo preset: {}. Use: zpinch, kink-strong, etc.", *preset);
    }
    return out;
}

Parsed<InitArgs> parse_init_args(Args args) {
    InitArgs out;
    std::optional<std::string> preset;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (is_any(a, "-h", "--help")) {
            return DirectExit{0,
                              "tarvosk init [preset] [-o output.toml] [--force]\n"
                              "  Presets: blank (default), zpinch, kink-strong\n"
                              "  -o writes the deck and the field file it names beside it;\n"
                              "  --force replaces files that are already there\n",
                              ""};
        } else if (is_any(a, "-o", "--output")) {
            if (auto v = take_value(args, i)) out.output = std::move(*v);
        } else if (a == "--force") {
            out.force = true;
        } else if (is_positional(a)) {
            take_positional(preset, a);
        }
    }
    if (preset) out.preset = std::move(*preset);
    return out;
}

Parsed<ExplainArgs> parse_explain_args(Args args) {
    ExplainArgs out;
    std::optional<std::string> deck;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (is_any(a, "-o", "--output")) {
            if (auto v = take_value(args, i)) out.output = std::move(*v);
        } else if (a == "--set") {
            if (auto r = take_override(args, i, out.overrides); !r) return error_exit(r.error());
        } else if (is_positional(a)) {
            take_positional(deck, a);
        }
    }
    if (!deck) {
        return error_exit(Error("Usage: tarvosk explain <deck.toml> [-o run_dir] [--set key=value ...]"));
    }
    out.deck = std::move(*deck);
    return out;
}

Parsed<ValidateArgs> parse_validate_args(Args args) {
    ValidateArgs out;
    std::optional<std::string> deck;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--set") {
            if (auto r = take_override(args, i, out.overrides); !r) {
                return DirectExit{1, "", "ERR " + r.error().message() + "\n"};
            }
        } else if (is_positional(a)) {
            take_positional(deck, a);
        }
    }
    if (!deck) return error_exit(Error("Usage: tarvosk validate <deck.toml> [--set key=value ...]"));
    out.deck = std::move(*deck);
    return out;
}

Result<std::vector<std::string>> collect_args(int argc, const char* const* argv) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (auto shown = replace_invalid_utf8(arg)) {
            // The program's own name is only recorded; show it readable rather than refuse.
            if (i == 0) {
                out.push_back(std::move(*shown));
                continue;
            }
            return fail(fmt::format("Argument {} is not valid UTF-8: {}", i, debug(*shown)));
        }
        out.emplace_back(arg);
    }
    if (out.empty()) out.emplace_back("tarvosk");
    return out;
}

}  // namespace tarvosk::cli
