// The `sweep` command line, its help text, the automatic sweep directory and
// point labels.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <cstdio>
#include <system_error>

#include "common/format.hpp"
#include "sweep/sweep.hpp"

namespace tarvosk::sweep {

namespace {

// Splits at the first '=', so the key never holds one but a value list may. The key is
// canonicalized before the values are parsed, so a bad key is reported first. For example,
// "source.energy_MeV=5,10,15" yields that key and three values, as far as parse_param_values
// splits them so.
Result<SweepParam> parse_param(std::string_view arg) {
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
        return fail(fmt::format(
            "--param requires key=values format (e.g. source.energy_MeV=5,10,15), got: {}", debug(arg)));
    }
    auto key = overrides::canonicalize_key(overrides::trim(arg.substr(0, eq)));
    if (!key) return fail(std::move(key.error()));
    auto values = parse_param_values(overrides::trim(arg.substr(eq + 1)));
    if (!values) return fail(std::move(values.error()));
    // Every value becomes part of a run directory name inside the sweep
    // directory; a "/" would place that run elsewhere (or outside it).
    for (const auto& v : *values) {
        if (v.find('/') != std::string::npos) {
            return fail(fmt::format(
                "--param values must not contain '/' (each names a run directory), got: {}", debug(v)));
        }
    }
    return SweepParam{std::move(*key), std::move(*values)};
}

// Uses symlink_status, so a dangling symlink still counts as taken. Any error other than "no such
// file" also counts as taken, so auto_sweep_dir passes over a name it cannot inspect.
bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

namespace {

// Sweeps larger than this are a typo in a grid (or a runaway range product).
constexpr std::uint64_t kMaxPoints = 1'000'000;
// The longest directory name most file systems take.
constexpr std::size_t kMaxLabelBytes = 255;

// A missing value is an empty optional, which equals neither string, so it falls through to the
// error.
Result<Executor> parse_executor(const std::optional<std::string>& value) {
    if (value == "local") return Executor::Local;
    if (value == "slurm") return Executor::Slurm;
    return fail(fmt::format("--executor expects local or slurm, got {}", debug(value)));
}

// A missing value, a value parse_u32 rejects, and 0 all get the same message.
Result<std::uint32_t> parse_positive(std::string_view option, const std::optional<std::string>& value) {
    if (value) {
        auto n = overrides::parse_u32(option, *value);
        if (n && *n > 0) return *n;
    }
    return fail(fmt::format("{} expects a positive integer, got {}", option, debug(value)));
}

// Advances i only when a value follows. When the option is last, i stays put and the caller's
// check reports the missing value.
std::optional<std::string> next_value(std::span<const std::string> args, std::size_t& i) {
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
}

// The options shared by a new and a resumed sweep. Returns false when `a` is none of them.
Result<bool> parse_execution_option(std::span<const std::string> args, std::size_t& i, ExecutionOptions& out,
                                    std::optional<Executor>& executor, bool& slurm_args_given) {
    // On a match, i is left on the option's value (if it had one), so the caller's ++i moves past
    // both.
    const std::string& a = args[i];
    if (a == "--executor") {
        auto e = parse_executor(next_value(args, i));
        if (!e) return fail(std::move(e.error()));
        executor = *e;
    } else if (a == "--max-parallel") {
        auto n = parse_positive("--max-parallel", next_value(args, i));
        if (!n) return fail(std::move(n.error()));
        out.max_parallel = *n;
    } else if (a == "--backend") {
        const auto value = next_value(args, i);
        // value_or("") keeps the message printable when the option ends the line.
        if (!value || (*value != "auto" && *value != "vulkan" && *value != "cpu")) {
            return fail(fmt::format("invalid backend {}: expected auto, vulkan or cpu", debug(value.value_or(""))));
        }
        // Backend, threads and strict are stored as ready-made argument pairs in run_args, not as
        // fields; each occurrence appends again.
        out.run_args.insert(out.run_args.end(), {"--backend", *value});
    } else if (a == "--threads") {
        auto n = parse_positive("--threads", next_value(args, i));
        if (!n) return fail(std::move(n.error()));
        out.run_args.insert(out.run_args.end(), {"--threads", std::to_string(*n)});
    } else if (a == "--strict") {
        out.run_args.push_back("--strict");
    } else if (a == "--slurm-args") {
        const auto value = next_value(args, i);
        if (!value) return fail("--slurm-args requires a value");
        // Splits shell-style, so --slurm-args "--time=1:00 --mem=4G" becomes two words.
        auto words = split_words(*value);
        if (!words) return fail(std::move(words.error()).context("Cannot read --slurm-args"));
        out.slurm_args = std::move(*words);
        // Marked as given even when the value splits into no words. For example, --slurm-args ""
        // leaves the list empty and still keeps TARVOSK_SLURM_ARGS from filling it.
        slurm_args_given = true;
    } else {
        return false;
    }
    return true;
}

// The environment fills slurm_args only when the option was absent and the variable is set.
// Otherwise nothing changes and the result is success.
Result<void> default_slurm_args(ExecutionOptions& out, bool given, std::optional<std::string_view> env) {
    if (given || !env) return {};
    auto words = split_words(*env);
    if (!words) return fail(std::move(words.error()).context("Cannot read TARVOSK_SLURM_ARGS"));
    out.slurm_args = std::move(*words);
    return {};
}

// Every point's label names its own run directory: unique, and short enough to be one.
Result<void> check_labels(std::span<const SweepParam> params, Combine combine) {
    // Maps each label to the index of the first point that produced it. Both points in a clash are
    // reported 1-based; for example, --param field.scale_B=1,1 gives "scale_B_1" twice and reports
    // points 1 and 2.
    std::unordered_map<std::string, std::size_t> seen;
    const auto points = sweep_points(params, combine);
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::string label = make_run_label(points[i]);
        // Checked before insertion, so an overlong label fails even if it is also a duplicate.
        if (label.size() > kMaxLabelBytes) {
            return fail(fmt::format("Sweep point label {} is longer than {} bytes (the limit of a directory name)",
                                    debug(label), kMaxLabelBytes));
        }
        auto [it, inserted] = seen.emplace(std::move(label), i);
        if (!inserted) {
            return fail(fmt::format(
                "Sweep points {} and {} have the same label {} (each point needs its own run directory)",
                it->second + 1, i + 1, debug(it->first)));
        }
    }
    return {};
}

// Clamps to the largest uint64 instead of wrapping, so a huge grid product still exceeds
// kMaxPoints rather than wrapping to a small number. A zero factor gives 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

}  // namespace

// An empty optional means help was asked for. Shared execution options are tried before the
// sweep-only ones, so they are recognised wherever they appear.
Result<std::optional<SweepSpec>> parse_sweep_args(std::span<const std::string> args,
                                                  std::optional<std::string_view> env_slurm_args) {
    std::optional<std::string> deck;
    std::optional<std::filesystem::path> output;
    std::vector<SweepParam> params;
    bool overwrite = false;
    SweepSpec spec;
    std::optional<Executor> executor;
    bool slurm_args_given = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help wins over anything after it, but an error in an earlier argument has already been
        // returned.
        if (a == "-h" || a == "--help") return std::optional<SweepSpec>{};
        auto execution = parse_execution_option(args, i, spec.execution, executor, slurm_args_given);
        if (!execution) return fail(std::move(execution.error()));
        if (*execution) continue;
        // A trailing -o with nothing after it clears any earlier -o, which leaves the automatic
        // directory in use.
        if (a == "-o" || a == "--output") {
            if (i + 1 < args.size()) {
                output = args[++i];
            } else {
                output.reset();
            }
        } else if (a == "--param") {
            if (i + 1 >= args.size()) return fail("--param requires a value");
            auto p = parse_param(args[++i]);
            if (!p) return fail(std::move(p.error()));
            params.push_back(std::move(*p));
        } else if (a == "--overwrite") {
            overwrite = true;
        } else if (a == "--grid") {
            spec.combine = Combine::Grid;
        } else if (a == "--replicas") {
            auto n = parse_positive("--replicas", next_value(args, i));
            if (!n) return fail(std::move(n.error()));
            spec.replicas = *n;
        } else if (a == "--seed") {
            const auto value = next_value(args, i);
            // The empty fail only marks a missing value; whatever error parse_u64 gives is
            // replaced by the message below.
            auto n = value ? overrides::parse_u64("--seed", *value) : fail("");
            if (!n) return fail(fmt::format("--seed expects a non-negative integer, got {}", debug(value)));
            spec.seed = *n;
        } else if (!a.starts_with('-') && !deck) {
            deck = a;
        } else {
            return fail(fmt::format("Unknown sweep option: {}", debug(a)));
        }
    }

    if (!deck) {
        return fail(
            "Usage: tarvosk sweep <deck.toml> --param key=val1,val2,...\n"
            "Run `tarvosk sweep --help` for details.");
    }
    // --replicas alone is enough: one point with no overrides, copied K times.
    if (params.empty() && !spec.replicas) {
        return fail("sweep requires at least one --param key=val1,val2,... (or --replicas K)");
    }
    // Keys are canonical at this point, so two spellings of the same key are caught as a repeat.
    for (std::size_t i = 0; i < params.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (params[j].key == params[i].key) {
                return fail(fmt::format("--param {} is given twice", debug(params[i].key)));
            }
        }
        // Each replica assigns source.seed, so a swept seed would be overwritten.
        if (spec.replicas && params[i].key == "source.seed") {
            return fail("--replicas sets source.seed itself; it cannot be combined with --param source.seed");
        }
    }
    if (spec.seed && !spec.replicas) return fail("--seed is the base seed of --replicas K; give --replicas too");
    // In zip mode, point i takes value i of every list, so every list must be as long as the
    // first.
    if (spec.combine == Combine::Zip && !params.empty()) {
        const auto& first = params.front();
        for (const auto& p : params) {
            if (p.values.size() != first.values.size()) {
                return fail(
                    fmt::format("All --param value lists must have the same length for zip mode.\n"
                                "{} has {} values but {} has {}.\n"
                                "(Use --grid for the cartesian product of all values.)",
                                debug(first.key), first.values.size(), debug(p.key), p.values.size()));
            }
        }
    }
    // In zip mode the count is the first list's length. In grid mode it is the product of the
    // lengths: with 2 and 3 values, 1×2×3 = 6, and with --replicas 4 that becomes 24. With no
    // params it is 1 times the replica count.
    std::uint64_t n_points = params.empty() ? 1 : spec.combine == Combine::Zip ? params.front().values.size() : 1;
    if (spec.combine == Combine::Grid) {
        for (const auto& p : params) n_points = saturating_mul(n_points, p.values.size());
    }
    n_points = saturating_mul(n_points, spec.replicas.value_or(1));
    // The cap is checked before check_labels, so sweep_points never has to build more than
    // kMaxPoints points.
    if (n_points > kMaxPoints) return fail(fmt::format("A sweep of more than {} points is refused", kMaxPoints));
    if (auto r = check_labels(params, spec.combine); !r) return fail(std::move(r.error()));

    // The executor is applied only when given, keeping SweepSpec's default otherwise.
    if (executor) spec.execution.executor = *executor;
    if (auto r = default_slurm_args(spec.execution, slurm_args_given, env_slurm_args); !r) {
        return fail(std::move(r.error()));
    }
    spec.deck = std::move(*deck);
    spec.params = std::move(params);
    // An explicit -o wins; otherwise the first free runs/sweep_NNN is picked now, at parse time.
    spec.sweep_dir = output ? std::move(*output) : auto_sweep_dir();
    spec.overwrite = overwrite;
    return std::optional<SweepSpec>(std::move(spec));
}

// TARVOSK_SLURM_ARGS is read once and passed down. The dispatch order is: "status" as the first
// word, then "task" as the first word, then --resume anywhere, else a new sweep.
Result<SweepCommand> parse_sweep_command(std::span<const std::string> args) {
    const char* env = std::getenv("TARVOSK_SLURM_ARGS");
    const std::optional<std::string_view> env_args =
        env ? std::optional<std::string_view>(env) : std::nullopt;
    if (!args.empty() && args.front() == "status") {
        // A single argument starting with '-' is not taken as a directory; only the help flags are
        // accepted there.
        if (args.size() == 2 && !args[1].starts_with('-')) return StatusRequest{args[1]};
        if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) return HelpRequest{};
        return fail("Usage: tarvosk sweep status <sweep_dir>");
    }
    if (!args.empty() && args.front() == "task") {
        // Exactly two operands, taken as given; they are not validated here.
        if (args.size() == 3) return TaskRequest{args[1], args[2]};
        return fail("Usage: tarvosk sweep task <sweep_dir> <point_list>");
    }
    // --resume anywhere in the line switches to resume mode, so sweep-only options such as --param
    // become unknown options here.
    if (std::find(args.begin(), args.end(), "--resume") != args.end()) {
        ResumeRequest request;
        std::optional<std::filesystem::path> dir;
        bool slurm_args_given = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "-h" || a == "--help") return HelpRequest{};
            auto execution =
                parse_execution_option(args, i, request.execution, request.executor, slurm_args_given);
            if (!execution) return fail(std::move(execution.error()));
            if (*execution) continue;
            // Only the first --resume takes a directory; a second one falls through to the
            // unknown-option error.
            if (a == "--resume" && !dir) {
                const auto value = next_value(args, i);
                if (!value) return fail("--resume requires the sweep directory");
                dir = *value;
            } else {
                return fail(fmt::format("Unknown option with --resume: {}", debug(a)));
            }
        }
        if (auto r = default_slurm_args(request.execution, slurm_args_given, env_args); !r) {
            return fail(std::move(r.error()));
        }
        request.sweep_dir = std::move(*dir);
        return request;
    }
    auto spec = parse_sweep_args(args, env_args);
    if (!spec) return fail(std::move(spec.error()));
    // A parsed spec that is empty means -h or --help was seen.
    if (!*spec) return HelpRequest{};
    return std::move(**spec);
}

// Builds one override list per point, in run order. With no params there is exactly one empty
// point, which the replicas then copy.
std::vector<std::vector<overrides::ConfigOverride>> sweep_points(std::span<const SweepParam> params,
                                                                 Combine combine) {
    std::vector<std::vector<overrides::ConfigOverride>> points;
    if (params.empty()) {
        points.emplace_back();
        return points;
    }
    if (combine == Combine::Zip) {
        for (std::size_t i = 0; i < params.front().values.size(); ++i) {
            std::vector<overrides::ConfigOverride> point;
            // Assumes every list has the first list's length, which parse_sweep_args checks for
            // zip mode.
            for (const auto& p : params) point.push_back({p.key, p.values[i]});
            points.push_back(std::move(point));
        }
        return points;
    }
    // Odometer over the value lists, the last parameter fastest.
    for (const auto& p : params) {
        // Any empty list makes the cartesian product empty, so there are no points.
        if (p.values.empty()) return points;
    }
    std::vector<std::size_t> index(params.size(), 0);
    while (true) {
        std::vector<overrides::ConfigOverride> point;
        for (std::size_t j = 0; j < params.size(); ++j) point.push_back({params[j].key, params[j].values[index[j]]});
        points.push_back(std::move(point));
        // Advances the rightmost index and carries leftward. For lists of 2 and 3 values the order
        // is (0,0),(0,1),(0,2),(1,0),(1,1),(1,2); the loop stops when index 0 wraps.
        std::size_t j = params.size();
        while (j > 0) {
            --j;
            if (++index[j] < params[j].values.size()) break;
            index[j] = 0;
            if (j == 0) return points;
        }
    }
}

Result<std::vector<std::string>> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < text.size() &&
                       (text[i + 1] == '"' || text[i + 1] == '\\')) {
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\'' || c == '"') {
            // in_word is set at the opening quote, so "" or '' yields an empty word instead of
            // nothing.
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // Reports which kind of quote was left open, with the whole text.
    if (quote) return fail(fmt::format("unterminated {} quote in {}", quote == '"' ? "double" : "single", debug(text)));
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Any value other than Slurm is named "local", and any value other than Grid is named "zip".
std::string_view executor_name(Executor executor) { return executor == Executor::Slurm ? "slurm" : "local"; }
std::string_view combine_name(Combine combine) { return combine == Combine::Grid ? "grid" : "zip"; }

// Tries runs/sweep_001 through runs/sweep_999 and returns the first unused name without creating
// it. After that it falls back to Unix seconds, with a clock before the epoch clamped to 0.
std::filesystem::path auto_sweep_dir(const std::filesystem::path& base) {
    const std::filesystem::path runs = base / "runs";
    for (int n = 1; n <= 999; ++n) {
        auto candidate = runs / fmt::format("sweep_{:03}", n);
        if (!entry_exists(candidate)) return candidate;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return runs / fmt::format("sweep_{}", secs < 0 ? 0 : secs);
}

// Uses only the last dotted segment of each key. For example, {source.energy_MeV=5,
// field.scale_B=0.5} becomes "energy_MeV_5_scale_B_0.5", which is why check_labels must reject
// clashes.
std::string make_run_label(std::span<const overrides::ConfigOverride> overrides) {
    std::string label;
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        const std::string& key = overrides[i].key;
        const auto dot = key.rfind('.');
        if (i) label += '_';
        label += dot == std::string::npos ? key : key.substr(dot + 1);
        label += '_';
        label += overrides[i].value;
    }
    return label;
}

// Written to stdout with fputs, so nothing in the text is treated as a format string.
void print_sweep_help() {
    std::fputs(
        "tarvosk sweep — run a parameter sweep without editing deck files\n"
        "\n"
        "Usage:\n"
        "  tarvosk sweep <deck.toml> --param key=val1,val2,...\n"
        "  tarvosk sweep <deck.toml> --param key=start:stop:step\n"
        "  tarvosk sweep <deck.toml> --replicas K [--seed N]\n"
        "  tarvosk sweep status <sweep_dir>\n"
        "  tarvosk sweep --resume <sweep_dir>\n"
        "\n"
        "Options:\n"
        "  --param key=values    Parameter to sweep (repeatable — zip mode)\n"
        "  --grid                Run every combination of the --param values\n"
        "  --replicas K          K copies of each point, source.seed = seed, seed+1, ...\n"
        "  --seed N              Base seed of the replicas (default: the deck's seed)\n"
        "  --executor E          local (default: points run here) or slurm (one job array)\n"
        "  --max-parallel M      Points running at once (local: default 1; slurm: array %M)\n"
        "  --backend B           Push engine of every point: auto, vulkan or cpu\n"
        "  --strict              Every point refuses deck keys it does not know\n"
        "  --threads N           Threads of the CPU push engine\n"
        "  --slurm-args \"...\"    Extra sbatch arguments (default: $TARVOSK_SLURM_ARGS)\n"
        "  -o <dir>              Output directory (default: auto runs/sweep_NNN)\n"
        "  --overwrite           Remove existing sweep directory before starting\n"
        "  --resume <dir>        Run again every point that is not complete\n"
        "\n"
        "Examples:\n"
        "  tarvosk sweep kink.toml --param source.energy_MeV=5,10,15,20\n"
        "  tarvosk sweep kink.toml --param source.energy_MeV=5:20:5\n"
        "  tarvosk sweep kink.toml \\\n"
        "    --param source.energy_MeV=5,10,15 \\\n"
        "    --param numerics.max_steps=10000,20000,30000\n"
        "  tarvosk sweep kink.toml --grid \\\n"
        "    --param source.energy_MeV=5,10 --param field.scale_B=0.5,1\n"
        "  tarvosk sweep kink.toml --replicas 8 --executor slurm --max-parallel 4\n"
        "  tarvosk merge runs/sweep_001 -o runs/merged\n"
        "\n"
        "Supported --param keys:\n"
        "  source.energy_MeV         source.n_particles\n"
        "  source.beam_radius_mm      source.angular_spread_deg\n"
        "  source.energy_spread_percent  source.seed\n"
        "  numerics.dt_ps             numerics.max_steps\n"
        "  detector.width_mm          detector.height_mm\n"
        "  field.scale_B              field.scale_E\n"
        "\n"
        "Output layout:\n"
        "  runs/sweep_001/\n"
        "    sweep_manifest.json      ← live status, updated per run\n"
        "                               (on Slurm: by `tarvosk sweep status`)\n"
        "    energy_MeV_5/            ← one full run directory per point\n"
        "    energy_MeV_10/\n"
        "    ...\n"
        "\n"
        "All runs continue even if one fails (see manifest for status).\n",
        stdout);
}

}  // namespace tarvosk::sweep
