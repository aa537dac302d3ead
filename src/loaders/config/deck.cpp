/*
 * Reads a TOML deck into DeckConfig. toml++ parses the text, then one convert overload per record
 * type walks the tree, and each table goes through read_table with a list of FieldSpec entries
 * that bind a key to a reference into the record being filled. Every mapping failure is a
 * ReadError carrying a source span; it becomes a formatted message only in parse_deck_text, which
 * has the source text. The unknown-key policy reaches read_table and the detector stack readers
 * through a thread_local pointer that parse_deck_text sets for one conversion and then clears.
 * load_deck reads the file under a size limit, and parse_deck adds the path as context.
 */
#include "loaders/config/deck.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "loaders/config/layers.hpp"
#include "loaders/config/toml_error.hpp"
#include "loaders/config/unknown_keys.hpp"

namespace tarvosk::loaders::config {

namespace {

// A problem found while mapping the TOML tree onto the deck records: where it is
// and what it is.
struct ReadError {
    TomlSpan where;
    std::string detail;
};
using Problem = std::optional<ReadError>;

// The width covers a region on one line. A region spanning several lines gets width 0, meaning to
// the end of the first line, and an empty or backward region gets 1. For example, columns 5 to 9
// on one line give width 4.
TomlSpan span_of(const toml::source_region& region) {
    TomlSpan span;
    span.line = region.begin.line;
    span.column = region.begin.column;
    if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
        span.width = region.end.column - region.begin.column;
    } else if (region.end.line > region.begin.line) {
        span.width = 0;  // to the end of the first line
    } else {
        span.width = 1;
    }
    return span;
}

// What a value is, in the words of the error messages: "integer `5`",
// "floating point `1.0`", "string \"x\"", "boolean `true`", "sequence", "map".
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: {
            const double v = node.as_floating_point()->get();
            std::string text = display(v);
            // Appends ".0" to a whole float, so 1.0 is not shown like the integer 1. NaN and
            // infinities are left as display writes them.
            if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case toml::node_type::string:
            return "string " + debug(std::string_view(node.as_string()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return "datetime";
        default:
            return "value";
    }
}

// "invalid type" means the node is the wrong kind for the key.
Problem invalid_type(const toml::node& node, std::string_view expected) {
    return ReadError{span_of(node.source()),
                     fmt::format("invalid type: {}, expected {}", describe(node), expected)};
}

// "invalid value" means the node is the right kind but out of range; the unsigned conversions use
// it.
Problem invalid_value(const toml::node& node, std::string_view expected) {
    return ReadError{span_of(node.source()),
                     fmt::format("invalid value: {}, expected {}", describe(node), expected)};
}

// ---------------------------------------------------------------------------
// Scalar and array conversions. A float key takes a float or an integer; an
// integer key only an integer within its range; strings and booleans only
// themselves.

Problem convert(const toml::node& node, double& out) {
    // A float key accepts an integer too; integers up to 2^53 in magnitude convert exactly.
    if (auto f = node.as_floating_point()) {
        out = f->get();
        return {};
    }
    if (auto i = node.as_integer()) {
        out = static_cast<double>(i->get());
        return {};
    }
    return invalid_type(node, "f64");
}

Problem convert(const toml::node& node, float& out) {
    if (auto f = node.as_floating_point()) {
        out = static_cast<float>(f->get());
        return {};
    }
    if (auto i = node.as_integer()) {
        // Integers above 2^24 in magnitude may round to a neighbouring float.
        out = static_cast<float>(i->get());
        return {};
    }
    return invalid_type(node, "f32");
}

template <typename U>
Problem convert_unsigned(const toml::node& node, U& out, std::string_view type_name) {
    auto i = node.as_integer();
    if (!i) return invalid_type(node, type_name);
    const std::int64_t v = i->get();
    // The sign is tested first, so only non-negative values are cast to uint64. For u32, both
    // 5000000000 and -1 give "invalid value".
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
        return invalid_value(node, type_name);
    }
    out = static_cast<U>(v);
    return {};
}

Problem convert(const toml::node& node, std::uint64_t& out) { return convert_unsigned(node, out, "u64"); }
Problem convert(const toml::node& node, std::uint32_t& out) { return convert_unsigned(node, out, "u32"); }

Problem convert(const toml::node& node, std::string& out) {
    if (auto s = node.as_string()) {
        out = s->get();
        return {};
    }
    return invalid_type(node, "a string");
}

Problem convert(const toml::node& node, bool& out) {
    if (auto b = node.as_boolean()) {
        out = b->get();
        return {};
    }
    return invalid_type(node, "a boolean");
}

template <typename T, std::size_t N>
Problem convert(const toml::node& node, std::array<T, N>& out) {
    const std::string expected = fmt::format("an array of length {}", N);
    auto array = node.as_array();
    if (!array) return invalid_type(node, expected);
    std::array<T, N> values{};
    // At most N elements are converted before the length test, so a bad element among the first N
    // is reported ahead of a wrong length. For N = 3, [1, "x", 3, 4] reports the string, and [1,
    // 2] reports "invalid length 2".
    const std::size_t n = std::min(array->size(), N);
    for (std::size_t k = 0; k < n; ++k) {
        if (auto problem = convert((*array)[k], values[k])) return problem;
    }
    if (array->size() != N) {
        return ReadError{span_of(node.source()),
                         fmt::format("invalid length {}, expected {}", array->size(), expected)};
    }
    // out is written only after every element converted and the length matched, so a failure
    // leaves the target unchanged.
    out = values;
    return {};
}

template <typename T>
Problem convert(const toml::node& node, std::optional<T>& out) {
    // The optional is engaged only when the inner conversion succeeds.
    T value{};
    if (auto problem = convert(node, value)) return problem;
    out = std::move(value);
    return {};
}

// ---------------------------------------------------------------------------
// Tables. Keys are visited in document order, so the first problem a user
// would meet reading the file is the one reported; required keys that are
// missing are reported afterwards, at the table that lacks them. Unknown keys
// are ignored, and noted as warnings (with the nearest known key) in the list
// that the current read collects them in.

// What the current read does with keys it does not know, and where it notes
// the ones it accepts.
thread_local const UnknownKeyPolicy* t_unknown_keys = nullptr;

// Declared ahead because field() lambdas and the table readers call convert on nested record
// types.
Problem convert(const toml::node& node, DeckFieldBlock& out);
Problem convert(const toml::node& node, DeckSourceBlock& out);
Problem convert(const toml::node& node, DeckDetectorBlock& out);
Problem convert(const toml::node& node, DeckNumerics& out);
Problem convert(const toml::node& node, DeckRender& out);
Problem convert(const toml::node& node, DeckOutput& out);
Problem convert(const toml::node& node, tarvosk::config::DetectorResponseConfig& out);

// One key of a table: its name, a second spelling accepted for it (giving both
// is a repeated key), whether it must be present, and how its value is read.
struct FieldSpec {
    std::string_view key;
    bool required;
    // The reader holds a reference into the record being filled, so that record must outlive the
    // spec.
    std::function<Problem(const toml::node&)> read;
    std::string_view alias = {};
};

template <typename T>
FieldSpec field(std::string_view key, T& target, bool required = false) {
    // The convert overload chosen for T decides how the value is read.
    return FieldSpec{key, required, [&target](const toml::node& node) { return convert(node, target); }};
}

// "`a`", "one of `a`, `b`, `c`": the accepted values of an enumerated key.
std::string expected_values(std::initializer_list<std::string_view> values) {
    // A single value gets no prefix. With several, ", " goes before every value after the first,
    // detected by out already ending in a backtick. For example, {"auto", "vulkan", "cpu"} gives
    // "one of `auto`, `vulkan`, `cpu`".
    std::string out = values.size() == 1 ? "" : "one of ";
    for (std::string_view v : values) out += fmt::format("{}`{}`", out.ends_with('`') ? ", " : "", v);
    return out;
}

// A string key that takes one of a fixed set of values (exact, case-sensitive).
template <typename T>
FieldSpec enumerated(std::string_view key, T& target, std::initializer_list<std::string_view> values) {
    return FieldSpec{key, false, [&target, values](const toml::node& node) -> Problem {
                         std::string value;
                         // The value is read as a string first, so a non-string is reported as an
                         // invalid type before the set is checked.
                         if (auto problem = convert(node, value)) return problem;
                         if (std::find(values.begin(), values.end(), value) == values.end()) {
                             return ReadError{span_of(node.source()),
                                              fmt::format("unknown variant `{}`, expected {}", value,
                                                          expected_values(values))};
                         }
                         // The target is assigned only for a value in the set.
                         target = std::move(value);
                         return {};
                     }};
}

FieldSpec with_alias(FieldSpec spec, std::string_view alias) {
    spec.alias = alias;
    return spec;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    // Orders by line, then by column.
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// `table_path` is the dotted path of the table ("" for the document root).
Problem read_table(const toml::node& node, std::string_view struct_name, std::string_view table_path,
                   std::vector<FieldSpec> fields) {
    auto table = node.as_table();
    if (!table) return invalid_type(node, fmt::format("struct {}", struct_name));

    // Entries are sorted by the key's source position, which gives document order whatever order
    // the table iterates in; stable_sort keeps equal positions in table order.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table->size());
    for (auto&& [key, value] : *table) entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });

    // One flag per spec, shared by a key and its alias, so giving both spellings is a duplicate.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries) {
        bool known = false;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            // A key matches a spec by its name, or by its alias when the alias is not empty.
            if (fields[k].key != key->str() && (fields[k].alias.empty() || fields[k].alias != key->str()))
                continue;
            if (seen[k])
                return ReadError{span_of(key->source()), fmt::format("duplicate field `{}`", fields[k].key)};
            seen[k] = true;
            known = true;
            // Reading stops at the first value that fails.
            if (auto problem = fields[k].read(*value)) return problem;
        }
        // With no policy set, an unknown key passes silently.
        if (!known && t_unknown_keys != nullptr) {
            // Names and aliases are both passed to the policy as the table's known keys.
            std::vector<std::string_view> names;
            for (const auto& f : fields) {
                names.push_back(f.key);
                if (!f.alias.empty()) names.push_back(f.alias);
            }
            // A near miss of a known key is a mistake, not a key of the user's own.
            if (auto error = t_unknown_keys->check(table_path, key->str(), names)) {
                // A message from the policy ends the read at the unknown key's position; otherwise
                // the key is skipped.
                return ReadError{span_of(key->source()), std::move(*error)};
            }
        }
    }
    // Missing required keys are reported only after every present key has been read, in the order
    // of the spec list.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && !seen[k]) {
            TomlSpan where = span_of(node.source());
            if (where.line == 0) where = TomlSpan{1, 1, 1};
            return ReadError{where, fmt::format("missing field `{}`", fields[k].key)};
        }
    }
    return {};
}

Problem convert(const toml::node& node, DeckFieldBlock& out) {
    return read_table(
        node, "DeckFieldBlock", "field",
        {field("path", out.path, true), field("e_path", out.e_path), field("scale_B", out.scale_B),
         field("scale_E", out.scale_E), field("format", out.format), field("iteration", out.iteration)});
}

Problem convert(const toml::node& node, DeckSourceBlock& out) {
    // type, n_particles and energy_MeV are required; cutoff_mev also accepts the spelling
    // cutoff_MeV.
    return read_table(
        node, "DeckSourceBlock", "source",
        {field("type", out.type, true), field("n_particles", out.n_particles, true),
         field("energy_MeV", out.energy_MeV, true), field("energy_spread_percent", out.energy_spread_percent),
         field("temperature_MeV", out.temperature_MeV),
         with_alias(field("cutoff_mev", out.cutoff_mev), "cutoff_MeV"), field("seed", out.seed),
         field("direction", out.direction), field("beam_radius_mm", out.beam_radius_mm),
         field("source_distance_mm", out.source_distance_mm),
         field("angular_spread_deg", out.angular_spread_deg), field("position_mm", out.position_mm),
         field("aim_at_mm", out.aim_at_mm), field("center_mm", out.center_mm),
         field("radius_um", out.radius_um), field("cone_half_angle_deg", out.cone_half_angle_deg)});
}

// A problem of the detector stack's tables, in the reader's framing.
Problem stack_problem(std::optional<StackReadProblem> p) {
    // An empty problem stays empty; otherwise the stack reader's region becomes a span.
    if (!p) return {};
    return ReadError{span_of(p->where), std::move(p->detail)};
}

Problem convert(const toml::node& node, DeckDetectorBlock& out) {
    auto& stack = out.stack;
    // center_mm, width_mm and height_mm are required; layers and materials go to the stack readers
    // with the same unknown-key policy.
    if (auto problem = read_table(
            node, "DeckDetectorBlock", "detector",
            {field("center_mm", out.center_mm, true), field("normal", out.normal), field("up", out.up),
             field("width_mm", out.width_mm, true), field("height_mm", out.height_mm, true),
             FieldSpec{"pixels", false,
                       [&out](const toml::node& node) -> Problem {
                           // Set before the value is converted, so it is true even when conversion
                           // then fails.
                           out.pixels_given = true;
                           // One integer: a square grid.
                           if (node.as_integer()) {
                               // One integer gives a square grid, for example 512 gives {512,
                               // 512}; anything else goes to the two-element array conversion.
                               std::uint32_t side = 0;
                               if (auto problem = convert(node, side)) return problem;
                               out.pixels = {side, side};
                               return {};
                           }
                           return convert(node, out.pixels);
                       }},
             FieldSpec{"layers", false,
                       [&stack](const toml::node& n) {
                           return stack_problem(read_stack_layers(n, stack.layers, t_unknown_keys));
                       }},
             FieldSpec{"materials", false,
                       [&stack](const toml::node& n) {
                           return stack_problem(read_stack_materials(n, stack.materials, t_unknown_keys));
                       }},
             field("straggling", stack.straggling)})) {
        // A table-level problem is returned before the whole-stack check runs.
        return problem;
    }
    // Names and values that need the whole stack (a layer may name a material defined below it).
    return stack_problem(check_stack(node, stack));
}

Problem convert(const toml::node& node, DeckNumerics& out) {
    // integrator accepts only "boris", and backend accepts "auto", "vulkan" or "cpu"; every key is
    // optional.
    return read_table(node, "DeckNumerics", "numerics",
                      {enumerated("integrator", out.integrator, {"boris"}), field("dt_ps", out.dt_ps),
                       field("accuracy_um", out.accuracy_um), field("max_steps", out.max_steps),
                       field("straight_flight", out.straight_flight),
                       enumerated("backend", out.backend, {"auto", "vulkan", "cpu"})});
}

Problem convert(const toml::node& node, DeckRender& out) {
    // quantity and axes take fixed values; the other render keys are converted by type only.
    return read_table(
        node, "DeckRender", "render",
        {field("scale", out.scale), field("colormap", out.colormap), field("exposure", out.exposure),
         enumerated("quantity", out.quantity, {"counts", "fluence", "contrast"}),
         enumerated("axes", out.axes, {"detector", "object"})});
}

Problem convert(const toml::node& node, DeckOutput& out) {
    // Every output key is optional, and each is converted by the type of its target.
    return read_table(node, "DeckOutput", "output",
                      {field("write_raw_counts", out.write_raw_counts),
                       field("write_processed_counts", out.write_processed_counts),
                       field("write_png", out.write_png), field("write_metadata", out.write_metadata),
                       field("write_hits", out.write_hits), field("max_hits", out.max_hits),
                       field("write_hdf5", out.write_hdf5),
                       field("write_figure", out.write_figure)});
}

Problem convert(const toml::node& node, tarvosk::config::DetectorResponseConfig& out) {
    // The detector response keys are all optional.
    return read_table(
        node, "DetectorResponseConfig", "detector_response",
        {field("blur_sigma_um", out.blur_sigma_um), field("background_counts", out.background_counts),
         field("poisson_noise", out.poisson_noise), field("noise_seed", out.noise_seed)});
}

Problem convert(const toml::node& node, DeckConfig& out) {
    // The root table is read with an empty table path; field, source and detector are its required
    // keys.
    return read_table(
        node, "DeckConfig", "",
        {field("name", out.name), field("field", out.field, true), field("source", out.source, true),
         field("detector", out.detector, true), field("numerics", out.numerics), field("render", out.render),
         field("output", out.output), field("detector_response", out.detector_response)});
}

// A syntax error of the TOML reader, in the same framing as the mapping errors.
// A key or table defined twice becomes "duplicate key `{}` in ...".
Error syntax_error(std::string_view text, const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    // A zero line or column becomes 1, so the message always has a position to show.
    TomlSpan where{begin.line == 0 ? 1u : begin.line, begin.column == 0 ? 1u : begin.column, 1};
    const std::string_view description = error.description();
    // A redefinition error may not sit on the repeated key, so find_duplicate_key looks for it in
    // the text. If none is found, the reader's own description is used.
    if (description.find("cannot redefine existing") != std::string_view::npos) {
        if (auto duplicate = find_duplicate_key(text, where)) {
            return Error(format_toml_error(text, duplicate->where, duplicate->message()));
        }
    }
    // A string that meets the end of its line: the reader sees the line break
    // as a forbidden control character, but the quote is what is missing.
    if (description.starts_with("Error while parsing string") && past_line_end(text, where)) {
        return Error(format_toml_error(text, where, "missing closing quote: the string runs to the end of the line"));
    }
    return Error(format_toml_error(text, where, std::string(description)));
}

}  // namespace

Result<DeckConfig> parse_deck_text(std::string_view text, DeckReadOptions options) {
    toml::table document;
    try {
        // A syntax error arrives as a thrown parse_error, before any mapping starts.
        document = toml::parse(text, std::string_view{});
    } catch (const toml::parse_error& error) {
        return fail(syntax_error(text, error));
    }
    DeckConfig deck;
    // The policy lives on this stack frame and writes into deck.warnings. The thread-local pointer
    // to it is cleared as soon as convert returns, so later reads see no policy.
    const UnknownKeyPolicy policy{options.strict, &deck.warnings};
    t_unknown_keys = &policy;
    const Problem problem = convert(document, deck);
    t_unknown_keys = nullptr;
    // Only here is a ReadError turned into a message with its source excerpt.
    if (problem) return fail(format_toml_error(text, problem->where, problem->detail));
    return deck;
}

Result<DeckConfig> parse_deck(std::string_view text, const std::filesystem::path& path,
                              DeckReadOptions options) {
    auto deck = parse_deck_text(text, options);
    // The path is added as context around the parse error, not merged into the TOML message.
    if (!deck)
        return fail(std::move(deck.error()).context(fmt::format("Failed to parse deck: {}", debug(path))));
    return deck;
}

Result<DeckConfig> load_deck(const std::filesystem::path& path, DeckReadOptions options) {
    // The file is read with a size limit of kMaxDeckBytes, and a read failure names the path.
    auto text = read_regular_file(path, kMaxDeckBytes);
    if (!text)
        return fail(std::move(text.error()).context(fmt::format("Failed to read deck: {}", debug(path))));
    return parse_deck(*text, path, options);
}

Result<DeckConfig> DeckConfig::parse(std::string_view text, const std::filesystem::path& path) {
    // Uses parse_deck's default read options.
    return parse_deck(text, path);
}


}  // namespace tarvosk::loaders::config
