/*
 * Reads a legacy JSON configuration into RawConfig. parse_legacy_json parses the text into a tree
 * under the Config dialect, and read_config binds the top-level keys through one json::Binder. The
 * "source" key goes through a custom binding: read_source finds the "source_type" tag and hands
 * the object to one variant reader, whose table is the shared common keys followed by the
 * variant's own. The binder's callback turns each unknown key into a warning string on RawConfig,
 * in the order the binder reports them. read_legacy_json reads the file, parses it, and adds the
 * path as context to any error.
 */
#include "loaders/config/legacy_json.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_read.hpp"
#include "loaders/config/unknown_keys.hpp"

namespace tarvosk::loaders::config {

namespace {

using json::Binder;
using json::Binding;
using json::Node;

// The keys every source variant shares come first in each variant's table.
std::vector<Binding> common_keys(RawCommonSource& c) {
    // `or_key` names an alias accepted in place of the main key, so a deck may write "n_protons"
    // for "n_particles" or "temperature_MeV" for "temperature_mev".
    return {
        json::required("n_particles", c.n_particles).or_key("n_protons"),
        json::required("energy_MeV", c.energy_MeV),
        json::optional("energy_spread_percent", c.energy_spread_percent),
        json::optional("temperature_mev", c.temperature_mev).or_key("temperature_MeV"),
        json::optional("cutoff_mev", c.cutoff_mev).or_key("cutoff_MeV"),
        json::optional("seed", c.seed),
    };
}

// The common bindings come first and the variant's own are moved in after them, keeping their
// order.
std::vector<Binding> with_common(RawCommonSource& c, std::vector<Binding> own) {
    std::vector<Binding> all = common_keys(c);
    for (Binding& b : own) all.push_back(std::move(b));
    return all;
}

// Passed alongside every variant's bindings because read_source has already read the tag, and the
// variant tables do not bind it.
constexpr std::array<std::string_view, 1> kTag{"source_type"};

// Binds `n` into `out` (common keys plus `own`) as an object, then moves the filled `out` into the
// RawSourceConfig variant. A binding failure is passed up unchanged.
template <typename Source>
Result<RawSourceConfig> read_variant(Binder& b, const Node& n, Source& out, std::vector<Binding> own) {
    if (auto r = b.object(n, "an object", with_common(out.common, std::move(own)), kTag); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return RawSourceConfig(std::move(out));
}

// `s` lives in this frame for the whole call, so its fields are filled before being moved into the
// result. "angular_spread" is only an alias of "angular_spread_deg", and a missing value stays at
// its default of 0.
Result<RawSourceConfig> read_parallel(Binder& b, const Node& n) {
    RawParallelBeamSource s;
    return read_variant(
        b, n, s,
        {
            json::optional("beam_center", s.beam_center),
            json::optional("beam_direction", s.beam_direction),
            json::optional("beam_radius_mm", s.beam_radius_mm),
            json::optional("beam_radius", s.beam_radius),
            json::optional("source_distance_mm", s.source_distance_mm),
            json::defaulted("angular_spread_deg", s.angular_spread_deg).or_key("angular_spread"),
            json::optional("detector_distance_mm", s.detector_distance_mm),
            json::optional("detector_distance", s.detector_distance),
            json::optional("detector_normal", s.detector_normal),
            json::optional("point_position", s.point_position),
            json::optional("point_target", s.point_target),
        });
}

// Pencil: position, direction and aim point, all optional here; which are required is decided when
// the configuration is resolved.
Result<RawSourceConfig> read_pencil(Binder& b, const Node& n) {
    RawPencilSource s;
    return read_variant(b, n, s,
                        {
                            json::optional("position_mm", s.position_mm),
                            json::optional("direction", s.direction),
                            json::optional("aim_at_mm", s.aim_at_mm),
                        });
}

// Point: the pencil keys plus an optional cone half-angle.
Result<RawSourceConfig> read_point(Binder& b, const Node& n) {
    RawPointSource s;
    return read_variant(b, n, s,
                        {
                            json::optional("position_mm", s.position_mm),
                            json::optional("direction", s.direction),
                            json::optional("aim_at_mm", s.aim_at_mm),
                            json::optional("cone_half_angle_deg", s.cone_half_angle_deg),
                        });
}

// Disk: accepts both "normal" and "direction"; which of them wins is decided when the
// configuration is resolved.
Result<RawSourceConfig> read_disk(Binder& b, const Node& n) {
    RawDiskSource s;
    return read_variant(b, n, s,
                        {
                            json::optional("center_mm", s.center_mm),
                            json::optional("normal", s.normal),
                            json::optional("direction", s.direction),
                            json::optional("aim_at_mm", s.aim_at_mm),
                            json::optional("radius_um", s.radius_um),
                            json::optional("cone_half_angle_deg", s.cone_half_angle_deg),
                        });
}

// The source object is tagged by "source_type", which may stand anywhere in it.
Result<RawSourceConfig> read_source(Binder& b, const Node& n) {
    // Every member is scanned, so the tag may stand anywhere in the object. A second tag is
    // refused at the second key's position, and a missing tag at the object. The tag must be a
    // string, and both "parallel" and "parallel_beam" choose the parallel reader. Any other string
    // is refused at the tag's value, with the accepted names listed.
    if (n.kind != Node::Kind::Object) return std::unexpected(b.invalid_type(n, "an object"));
    const json::Member* tag = nullptr;
    for (const json::Member& m : n.members) {
        if (m.key != kTag[0]) continue;
        if (tag != nullptr)
            return std::unexpected(b.at_key(m.key_pos, fmt::format("duplicate field `{}`", kTag[0])));
        tag = &m;
    }
    if (tag == nullptr) return std::unexpected(b.at(n, fmt::format("missing field `{}`", kTag[0])));
    const Node& value = tag->value;
    if (value.kind != Node::Kind::String) return std::unexpected(b.invalid_type(value, "variant identifier"));
    const std::string& t = value.text;
    if (t == "parallel" || t == "parallel_beam") return read_parallel(b, n);
    if (t == "pencil") return read_pencil(b, n);
    if (t == "point") return read_point(b, n);
    if (t == "disk") return read_disk(b, n);
    return std::unexpected(b.at(value, fmt::format("unknown variant `{}`, expected one of `parallel`, "
                                                   "`parallel_beam`, `pencil`, `point`, `disk`",
                                                   t)));
}

// The binder's unknown-key callback appends to `out.warnings`, so unknown keys are accepted and
// recorded rather than refused. "source" is bound with the required flag set to true, and
// "field_path" and "max_steps" are required too.
Result<RawConfig> read_config(const Node& root) {
    RawConfig out;
    Binder b(json::Dialect::Config,
             [&out](std::string_view table, std::string_view key, std::span<const std::string_view> known) {
                 out.warnings.push_back(unknown_key_warning(table, key, known));
             });
    auto r = b.object(root, "an object",
                      {
                          json::required("field_path", out.field_path),
                          json::optional("e_field_path", out.e_field_path),
                          json::custom("source", true,
                                       [&out](Binder& b, const Node& v) -> Result<void> {
                                           // The tagged source is read against the same binder, so
                                           // its errors and unknown-key warnings flow the same way
                                           // as those of the top level.
                                           auto s = read_source(b, v);
                                           if (!s) return std::unexpected(std::move(s.error()));
                                           out.source = std::move(*s);
                                           return {};
                                       }),
                          json::optional("detector", out.detector),
                          json::optional("dt_ps", out.dt_ps),
                          json::optional("dt", out.dt),
                          json::required("max_steps", out.max_steps),
                          json::optional("detector_bins", out.detector_bins),
                          json::defaulted("detector_response", out.detector_response),
                      });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace

// Only "width_mm" and "height_mm" are required; the other fields stay empty for later defaults.
Result<void> read_record(json::Binder& b, const json::Node& n, RawDetectorConfig& out) {
    return b.object(n, "an object",
                    {
                        json::optional("center_mm", out.center_mm),
                        json::optional("normal", out.normal),
                        json::optional("up", out.up),
                        json::required("width_mm", out.width_mm),
                        json::required("height_mm", out.height_mm),
                        json::optional("pixels", out.pixels),
                    });
}

// A parse error is returned as is, so its position wording comes from the JSON reader.
Result<RawConfig> parse_legacy_json(std::string_view text) {
    auto tree = json::parse_tree(text, json::Dialect::Config);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_config(*tree);
}

// The file is read with a size cap of kMaxDeckBytes. Each failure keeps its cause and adds a line
// naming the step and the path.
Result<RawConfig> read_legacy_json(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxDeckBytes);
    if (!text)
        return fail(std::move(text.error()).context(fmt::format("Failed to open config: {}", debug(path))));
    auto raw = parse_legacy_json(*text);
    if (!raw)
        return fail(std::move(raw.error()).context(fmt::format("Failed to parse config: {}", debug(path))));
    return raw;
}

}  // namespace tarvosk::loaders::config
