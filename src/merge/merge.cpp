/*
 * Combines several complete runs, given directly or as the points of a sweep, into one new run
 * directory. merge_runs expands the inputs with expand_inputs and loads each one with load_part:
 * its metadata, its resolved configuration, its raw counts and their SHA-256, and its stack
 * layers. check_compatible then rejects parts that are not one experiment. Only after that is the
 * output opened. The raw counts and stack values are summed pixel by pixel, and the hit tables are
 * concatenated with shifted particle ids. The metadata is written first from new_running and is
 * set to complete only after every other file has been written.
 */
#include "merge/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_read.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "config/detector_response.hpp"
#include "imaging/colormap.hpp"
#include "imaging/count_files.hpp"
#include "imaging/detector_grid.hpp"
#include "imaging/exports.hpp"
#include "imaging/hit_rows.hpp"
#include "imaging/radiograph_h5.hpp"
#include "imaging/run_extras.hpp"
#include "imaging/stack_images.hpp"
#include "inspect/run_picture.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/outputs.hpp"
#include "run_dir/provenance.hpp"
#include "run_dir/recorder.hpp"
#include "run_dir/run_dir.hpp"
#include "sweep/manifest.hpp"
#include "sweep/status.hpp"

namespace tarvosk::merge {

namespace fs = std::filesystem;

namespace {

// The log target of every MergeLog line.
constexpr std::string_view kTarget = "tarvosk::merge";
// The header of hit tables written before the on_detector column; they merge as they are.
constexpr std::string_view kHitsHeaderWithoutOnDetector = "y_mm,z_mm,ke_MeV,particle_id";

// What merge reads from a part's resolved_config.json besides the whole
// document (which it compares and copies).
struct ConfigFacts {
    struct Geometry {
        std::string type;
    };
    struct Source {
        std::uint64_t n_particles = 0;
        // load_part uses seed_used when it is present and falls back to seed otherwise.
        std::optional<std::uint64_t> seed_used;
        std::optional<std::uint64_t> seed;
        std::optional<double> particle_energy_mev;
        std::optional<Geometry> geometry;
    } source;
    struct Detector {
        double width_m = 0.0;
        double height_m = 0.0;
        std::optional<std::array<double, 3>> center_m;
        std::optional<std::array<double, 3>> normal;
        std::optional<std::array<double, 3>> up;
    } detector;
    config::DetectorResponseConfig detector_response;
};

Result<void> read_record(json::Binder& b, const json::Node& n, ConfigFacts::Geometry& g) {
    return b.object(n, "struct SourceGeometry", {json::required("type", g.type)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, ConfigFacts::Source& s) {
    return b.object(
        n, "struct SimSourceConfig",
        {json::required("n_particles", s.n_particles), json::optional("seed_used", s.seed_used),
         json::optional("seed", s.seed), json::optional("particle_energy_mev", s.particle_energy_mev),
         json::optional("geometry", s.geometry)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, ConfigFacts::Detector& d) {
    return b.object(n, "struct SimDetectorConfig",
                    {json::required("width_m", d.width_m), json::required("height_m", d.height_m),
                     json::optional("center_m", d.center_m), json::optional("normal", d.normal),
                     json::optional("up", d.up)});
}

// load_part decodes each part's resolved_config.json into ConfigFacts through this overload. The
// nested records are read by the overloads above.
Result<void> read_record(json::Binder& b, const json::Node& n, ConfigFacts& c) {
    return b.object(n, "struct SimConfig",
                    {json::required("source", c.source), json::required("detector", c.detector),
                     json::required("detector_response", c.detector_response)});
}

// One input run as loaded by load_part. Besides its facts, it keeps the undecoded configuration so
// that it can be compared and copied.
struct Part {
    fs::path dir;
    run_dir::RunMetadata metadata;
    json::Node config;  // resolved_config.json
    ConfigFacts facts;
    std::uint64_t n_particles = 0;
    // Left empty when the configuration records neither seed_used nor seed. Such parts are never
    // caught by the duplicate-seed check.
    std::optional<std::uint64_t> seed;
    // The digest of raw_counts on disk. It is used to spot duplicate parts and is listed in the
    // merged metadata.
    std::string raw_sha256;
    // Cleared by merge_runs as soon as the sums are taken, so the parts' counts do not stay in
    // memory during the exports.
    std::vector<std::uint32_t> raw;
    std::vector<imaging::StackLayerImage> stack;  // from its radiograph.h5; empty without a stack
};

// What the merge logs, also kept for the merged run's log.txt.
struct MergeLog {
    // Holds every logged line in the run log's line format, and is written as the merged run's
    // log.txt at the end.
    std::string text;
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        const std::string message = fmt::format(format, std::forward<Args>(args)...);
        log::info(kTarget, "{}", message);
        text += run_dir::file_line(log::Record{log::Level::Info, kTarget, message});
    }
};

// A JSON file this program wrote, as a tree.
Result<json::Node> read_json(const fs::path& path) {
    // The read is bounded by kMaxJsonBytes, so an oversized file fails here rather than being
    // parsed.
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(path))));
    auto tree = json::parse_tree(*text, json::Dialect::Record);
    if (!tree) return fail(std::move(tree.error()).context(fmt::format("Failed to parse {}", debug(path))));
    return tree;
}

// Replaces the member `key` of an object (appended when absent).
void set_member(json::Node& object, std::string_view key, json::Node value) {
    // A linear scan that replaces only the first member with this key. The order of the other
    // members is kept.
    for (json::Member& m : object.members) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    // A new member goes at the end of the object.
    object.members.push_back(json::Member{std::string(key), {}, std::move(value)});
}

// Wraps a count, such as a total of particles, hits or rows, as an unsigned JSON node for the
// configuration and the sidecars.
json::Node unsigned_node(std::uint64_t v) {
    json::Node n;
    n.kind = json::Node::Kind::UInt;
    n.unsigned_integer = v;
    return n;
}

// The configuration a part must share with the others: all but its seed and size.
json::Node shared_config(json::Node config) {
    // Takes the document by value, so the caller's copy keeps its seeds. Only the top-level source
    // object loses seed, seed_used and n_particles; every other member takes part in the
    // comparison.
    for (json::Member& m : config.members) {
        if (m.key != "source") continue;
        std::erase_if(m.value.members, [](const json::Member& s) {
            return s.key == "seed" || s.key == "seed_used" || s.key == "n_particles";
        });
    }
    return config;
}

// The dotted path of the first place where two documents differ ("" when equal).
std::string first_difference(const json::Node& a, const json::Node& b, const std::string& at) {
    // Checked first, so equal subtrees end the search at once.
    if (a == b) return {};
    // Only objects are descended. For example, source.particle_energy_mev set to 100 in one
    // document and 150 in the other yields "source.particle_energy_mev". A member missing from b
    // gives its own path.
    if (a.kind == json::Node::Kind::Object && b.kind == json::Node::Kind::Object) {
        for (const json::Member& m : a.members) {
            const std::string path = at.empty() ? m.key : at + "." + m.key;
            const json::Node* other = b.find(m.key);
            if (other == nullptr) return path;
            if (auto d = first_difference(m.value, *other, path); !d.empty()) return d;
        }
        // A member present only in b is found by this second pass, after every member of a has
        // matched.
        for (const json::Member& m : b.members) {
            if (a.find(m.key) == nullptr) return at.empty() ? m.key : at + "." + m.key;
        }
    }
    // A scalar or array difference is reported at the path of the member that holds it. At the
    // root, it is reported as the whole configuration.
    return at.empty() ? std::string("(the whole configuration)") : at;
}

// What the exports record about a run, from its resolved configuration: the
// detector (size, centre, orientation), its response, the beam energy and the
// source type.
imaging::RunExportInfo export_info(const ConfigFacts& config) {
    imaging::RunExportInfo info;
    // Direction vectors and positions get a fourth component of zero.
    const auto vec4 = [](const std::array<double, 3>& v) {
        return physics::Vec4{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                             0.0f};
    };
    // The extent is half the detector size. A width of 0.1 m gives 0.05 in the first component.
    info.sim_params.detector_extent = {static_cast<float>(0.5 * config.detector.width_m),
                                       static_cast<float>(0.5 * config.detector.height_m), 0.0f, 0.0f};
    if (config.detector.center_m) info.sim_params.detector_pos = vec4(*config.detector.center_m);
    if (config.detector.normal) info.sim_params.detector_normal = vec4(*config.detector.normal);
    if (config.detector.up) info.sim_params.detector_up = vec4(*config.detector.up);
    // A missing beam energy is recorded as 0 MeV.
    info.energy_MeV = static_cast<float>(config.source.particle_energy_mev.value_or(0.0));
    if (config.source.geometry) info.source_type = config.source.geometry->type;
    info.detector_response = config.detector_response;
    return info;
}

// How the protons of all parts ended, when every part recorded it (runs of
// earlier versions did not).
std::optional<imaging::ProtonTally> merged_tally(const std::vector<Part>& parts, std::uint64_t n_particles) {
    // Starts from the merged total of protons. The loop below only adds to the crossings, the
    // exits and the runs that ran out of steps.
    imaging::ProtonTally tally{n_particles, 0, 0, 0};
    for (const Part& p : parts) {
        // A single part without outcomes makes the whole tally unavailable rather than partial.
        if (!p.metadata.outcomes) return std::nullopt;
        const auto& o = *p.metadata.outcomes;
        // Every plane crossing counts, whether the proton landed on the detector or missed it.
        tally.plane_crossings += o.on_detector + o.off_detector;
        tally.exits += o.left_domain;
        tally.out_of_steps += o.out_of_steps;
    }
    return tally;
}

Result<std::vector<std::uint32_t>> read_raw_counts(const fs::path& dir,
                                                   const run_dir::CountsBinarySpec& spec) {
    const fs::path path = run_dir::Layout(dir).raw_counts();
    // The product is taken in 64 bits so that large grids do not overflow. Shape [rows, columns] =
    // [512, 256] expects 524288 bytes.
    const std::uint64_t expected = std::uint64_t{spec.shape[0]} * spec.shape[1] * 4;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) return fail(os_error(ec.value()).context(fmt::format("Cannot read {}", debug(path))));
    // Rejects directories, devices and other non-regular files before their size is trusted.
    if (!fs::is_regular_file(status)) return fail(fmt::format("{} is not a regular file", debug(path)));
    const auto size = fs::file_size(path, ec);
    // The size is compared with the shape before reading, so a mismatched file is rejected without
    // loading it.
    if (ec || size != expected) {
        return fail(fmt::format("{} holds {} bytes, but its metadata shape {}×{} needs {}", debug(path),
                                ec ? 0 : size, spec.shape[0], spec.shape[1], expected));
    }
    auto bytes = read_regular_file(path, kMaxJsonBytes);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("Cannot read {}", debug(path))));
    // The length is checked again after the read, in case the file was rewritten between the size
    // check and the read.
    if (bytes->size() != expected) return fail(fmt::format("{} changed while it was read", debug(path)));
    std::vector<std::uint32_t> raw(expected / 4);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes->data()) + 4 * i;
        // Assembles each count little-endian byte by byte, so the result does not depend on the
        // host's byte order.
        raw[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                 std::uint32_t{b[3]} << 24;
    }
    return raw;
}

Result<Part> load_part(const fs::path& dir) {
    Part part;
    part.dir = dir;
    // Metadata comes first: the status and counts_format checks below need it before any larger
    // file is read.
    auto metadata = run_dir::RunMetadata::read(run_dir::Layout(dir).metadata());
    if (!metadata)
        return fail(
            std::move(metadata.error()).context(fmt::format("Cannot read {}", debug(dir / "metadata.json"))));
    part.metadata = std::move(*metadata);
    // Only runs whose status is exactly "complete" can be merged, because interrupted runs would
    // hold partial counts.
    if (part.metadata.run.status != "complete") {
        return fail(
            fmt::format("{} is not a complete run (status {})", debug(dir), debug(part.metadata.run.status)));
    }
    if (!part.metadata.counts_format) return fail(fmt::format("{} records no counts_format", debug(dir)));
    const fs::path config_path = run_dir::Layout(dir).resolved_config();
    auto config = read_json(config_path);
    if (!config) return fail(std::move(config.error()));
    json::Binder binder(json::Dialect::Record);
    // The tree is decoded into facts before it is moved into part.config. A decoding failure names
    // the configuration file.
    if (auto r = binder.decode(*config, part.facts); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to read {}", debug(config_path))));
    }
    part.config = std::move(*config);
    part.n_particles = part.facts.source.n_particles;
    part.seed = part.facts.source.seed_used ? part.facts.source.seed_used : part.facts.source.seed;
    // The expected size comes from the raw spec in the part's own counts_format.
    auto raw = read_raw_counts(dir, part.metadata.counts_format->raw);
    if (!raw) return fail(std::move(raw.error()));
    part.raw = std::move(*raw);
    // The digest is computed from the file on disk, not from the decoded counts.
    auto sha = run_dir::sha256_file(run_dir::Layout(dir).raw_counts());
    if (!sha) return fail(std::move(sha.error()));
    part.raw_sha256 = std::move(*sha);
    // A part without radiograph_h5 keeps an empty stack. Its stack then matches only other parts
    // without stacks.
    if (part.metadata.outputs.radiograph_h5) {
        auto stack = imaging::read_stack_group(dir / *part.metadata.outputs.radiograph_h5);
        if (!stack) return fail(std::move(stack.error()));
        part.stack = std::move(*stack);
    }
    return part;
}

// Whether two parts' detector stacks are the same layers (the stack lives in the
// deck, not in the resolved configuration): an empty text when they are, else
// what differs.
std::string stack_difference(const Part& a, const Part& b) {
    // Layer counts must match before any index-wise comparison.
    if (a.stack.size() != b.stack.size()) {
        return fmt::format("{} and {} recording layers", a.stack.size(), b.stack.size());
    }
    for (std::size_t k = 0; k < a.stack.size(); ++k) {
        const auto& x = a.stack[k];
        const auto& y = b.stack[k];
        // Layer descriptors are compared field by field, together with the number of values, but
        // not the values themselves. Equal sizes are what allow merge_runs to add the values index
        // by index.
        if (x.layer != y.layer || x.material != y.material || x.tracks != y.tracks ||
            x.thickness_um != y.thickness_um || x.active_thickness_um != y.active_thickness_um ||
            x.stopping_band_MeV != y.stopping_band_MeV || x.window_MeV != y.window_MeV ||
            x.values.size() != y.values.size()) {
            // Reports the first differing layer by name and both of its materials.
            return fmt::format("{} ({} and {})", x.name, x.material, y.material);
        }
    }
    return {};
}

// Parts must be one experiment: the same configuration apart from seed and
// size, the same field content, and never the same protons twice.
Result<void> check_compatible(const std::vector<Part>& parts) {
    const Part& first = parts.front();
    // Computed once. Every later part is compared with the first, not with its neighbour.
    const json::Node reference = shared_config(first.config);
    std::unordered_set<std::string> digests;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        if (i > 0) {
            if (auto d = first_difference(reference, shared_config(p.config), ""); !d.empty()) {
                return fail(fmt::format("Cannot merge {} with {}: their configurations differ in `{}`",
                                        debug(p.dir), debug(first.dir), d));
            }
            if (p.metadata.input_files.field_sha256 != first.metadata.input_files.field_sha256 ||
                p.metadata.input_files.e_field_sha256 != first.metadata.input_files.e_field_sha256) {
                return fail(fmt::format("Cannot merge {} with {}: their field files differ (SHA-256)",
                                        debug(p.dir), debug(first.dir)));
            }
            // shape[0] is rows and shape[1] is columns. That is why the message prints a[1] before
            // a[0].
            if (p.metadata.counts_format->raw.shape != first.metadata.counts_format->raw.shape) {
                const auto& a = p.metadata.counts_format->raw.shape;
                const auto& b = first.metadata.counts_format->raw.shape;
                return fail(
                    fmt::format("Cannot merge {} with {}: their count grids differ ({} x {} and {} x {} "
                                "pixels, columns x rows)",
                                debug(p.dir), debug(first.dir), a[1], a[0], b[1], b[0]));
            }
            if (auto d = stack_difference(first, p); !d.empty()) {
                return fail(fmt::format("Cannot merge {} with {}: their detector stacks differ: {}",
                                        debug(p.dir), debug(first.dir), d));
            }
        }
        // Seeds are compared against every earlier part, so any two parts with the same recorded
        // seed fail, wherever they sit in the list.
        for (std::size_t j = 0; j < i; ++j) {
            if (p.seed && parts[j].seed == p.seed) {
                return fail(
                    fmt::format("Cannot merge {} and {}: both ran with seed {} (the same protons twice)",
                                debug(parts[j].dir), debug(p.dir), *p.seed));
            }
        }
        // The digest is inserted even for empty parts. A repeated digest fails only when this part
        // simulated at least one proton, so runs of zero protons with identical counts are
        // allowed.
        if (!digests.insert(p.raw_sha256).second && p.n_particles > 0) {
            return fail(
                fmt::format("Cannot merge {}: its raw counts are identical to another part's", debug(p.dir)));
        }
    }
    return {};
}

// Pooled mean and population standard deviation of the hit positions.
std::optional<run_dir::RunDiagnostics> merged_diagnostics(const std::vector<Part>& parts) {
    // Particle and hit counts start at zero and are summed across the parts.
    run_dir::RunDiagnostics d;
    double sy = 0, syy = 0, sz = 0, szz = 0;
    for (const Part& p : parts) {
        if (!p.metadata.diagnostics) return std::nullopt;
        const auto& pd = *p.metadata.diagnostics;
        const double n = static_cast<double>(pd.n_hits);
        d.n_particles += pd.n_particles;
        d.n_hits += pd.n_hits;
        // n·mean is the sum of the positions. n·(std² + mean²) is the sum of their squares, for
        // the population standard deviation.
        sy += n * pd.mean_y_m;
        syy += n * (pd.std_y_m * pd.std_y_m + pd.mean_y_m * pd.mean_y_m);
        sz += n * pd.mean_z_m;
        szz += n * (pd.std_z_m * pd.std_z_m + pd.mean_z_m * pd.mean_z_m);
    }
    // The pooled variance is the mean of the squares minus the squared mean. Two parts of one hit
    // each, at y = 0 and y = 2, give mean 1 and variance 4/2 − 1 = 1.
    if (d.n_hits > 0) {
        const double n = static_cast<double>(d.n_hits);
        d.mean_y_m = sy / n;
        d.mean_z_m = sz / n;
        // The clamp keeps rounding from producing a slightly negative variance and a NaN under
        // sqrt.
        d.std_y_m = std::sqrt(std::max(syy / n - d.mean_y_m * d.mean_y_m, 0.0));
        d.std_z_m = std::sqrt(std::max(szz / n - d.mean_z_m * d.mean_z_m, 0.0));
    }
    // With no particles at all the hit fraction is 0. With no hits, the means and standard
    // deviations keep their defaults.
    d.hit_fraction =
        d.n_particles > 0 ? static_cast<double>(d.n_hits) / static_cast<double>(d.n_particles) : 0.0;
    return d;
}

// tables/hits.csv of every part, one after another, particle ids shifted by
// the particles of the parts before so that they stay unique.
Result<std::vector<std::optional<std::string>>> merge_hit_tables(const std::vector<Part>& parts,
                                                                 const fs::path& out_csv, MergeLog& mlog) {
    // One digest per part, left empty wherever no table was merged. merge_runs lists them in
    // merged_from.
    std::vector<std::optional<std::string>> digests(parts.size());
    const Part* missing = nullptr;
    bool any = false;
    for (const Part& p : parts) {
        any = any || p.metadata.outputs.hits_csv.has_value();
        if (!p.metadata.outputs.hits_csv && !missing) missing = &p;
    }
    // All tables or none: a single missing table stops the merge of hit tables. It is logged only
    // when some other part had one.
    if (missing) {
        if (any) mlog.info("Hit tables not merged: {} has none", debug(missing->dir));
        return digests;
    }
    std::string merged;
    std::string_view header;
    std::uint64_t offset = 0, rows = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        const fs::path csv = p.dir / *p.metadata.outputs.hits_csv;
        auto text = read_regular_file(csv, kMaxJsonBytes);
        if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(csv))));
        std::string_view rest = *text;
        const auto nl = rest.find('\n');
        // The first part's header decides the format. The old header is kept as it is, and
        // anything else must be the current kHitTableHeader.
        if (k == 0) {
            header = rest.substr(0, nl) == kHitsHeaderWithoutOnDetector ? kHitsHeaderWithoutOnDetector
                                                                        : imaging::kHitTableHeader;
            merged.append(header).push_back('\n');
        }
        // Every part, the first included, must begin with exactly the chosen header. Mixing old
        // and new tables therefore fails.
        if (rest.substr(0, nl) != header) {
            return fail(fmt::format("{} does not start with the header {}", debug(csv), header));
        }
        // A file with no newline after its header contributes no rows.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        std::size_t line_no = 1;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            ++line_no;
            if (line.empty()) continue;
            // The particle id is the fourth field: after three commas, up to the next or the end.
            std::size_t comma = std::string_view::npos;
            // Leaves comma at the third comma. In "1.0,2.0,5.5,7,1" that is position 11. With
            // fewer than three commas it stays npos and the row is rejected below.
            for (int n = 0, from = 0; n < 3; ++n, from = static_cast<int>(comma) + 1) {
                comma = line.find(',', static_cast<std::size_t>(from));
                if (comma == std::string_view::npos) break;
            }
            // The id ends at the next comma. In the old format there is no next comma, so it ends
            // at the end of the line.
            const std::size_t id_end =
                comma == std::string_view::npos ? line.size() : line.find(',', comma + 1);
            const std::string_view id_text = comma == std::string_view::npos
                                                 ? std::string_view{}
                                                 : line.substr(comma + 1, id_end - comma - 1);
            std::uint64_t id = 0;
            const auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
            // Also rejects ids with signs, spaces or trailing characters, because from_chars must
            // consume the whole field.
            if (id_text.empty() || ec != std::errc{} || ptr != id_text.data() + id_text.size()) {
                return fail(
                    fmt::format("{} line {}: no particle id in its fourth field", debug(csv), line_no));
            }
            // Everything up to and including the third comma is copied unchanged. The id is
            // rewritten, and any fields after it, such as on_detector, follow as they were.
            merged.append(line.substr(0, comma + 1));
            merged.append(std::to_string(id + offset));
            if (id_end != std::string_view::npos) merged.append(line.substr(id_end));
            merged.push_back('\n');
            ++rows;
        }
        // Shifted by this part's particle count, not by its rows. With parts of 1000 and 500
        // protons, id 7 of the second part becomes 1007.
        offset += p.n_particles;
        // The digest is of the part's source table, not of the merged one.
        auto sha = run_dir::sha256_file(csv);
        if (!sha) return fail(std::move(sha.error()));
        digests[k] = std::move(*sha);
    }
    // The whole merged table is built in memory and written in a single replace.
    if (auto r = json::replace_file(out_csv, merged); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write {}", debug(out_csv))));
    }
    // The sidecar of the first table, with the merged totals.
    const fs::path first_sidecar =
        imaging::hit_table_sidecar_path(parts.front().dir / *parts.front().metadata.outputs.hits_csv);
    // If the first part's sidecar cannot be read or is not an object, the merged table gets no
    // sidecar, and the merge still succeeds.
    if (auto sidecar = read_json(first_sidecar); sidecar && sidecar->kind == json::Node::Kind::Object) {
        // By now offset holds the particle total of all parts.
        set_member(*sidecar, "n_particles", unsigned_node(offset));
        if (header == kHitsHeaderWithoutOnDetector) {
            set_member(*sidecar, "n_hits", unsigned_node(rows));
        } else {
            // The parts' counts add up; the merged table is sampled as its parts were.
            std::uint64_t crossings = 0, on_detector = 0;
            // Parts without hit_table add no crossings, and parts without outcomes add no
            // on-detector hits.
            for (const Part& p : parts) {
                if (!p.metadata.hit_table) continue;
                crossings += p.metadata.hit_table->crossings;
            }
            for (const Part& p : parts) {
                if (p.metadata.outcomes) on_detector += p.metadata.outcomes->on_detector;
            }
            set_member(*sidecar, "n_crossings", unsigned_node(crossings));
            set_member(*sidecar, "n_hits", unsigned_node(on_detector));
            set_member(*sidecar, "n_rows", unsigned_node(rows));
            json::Node fraction;
            fraction.kind = json::Node::Kind::Float;
            // Rows over crossings: 2000 rows from 8000 crossings gives 0.25. With no crossings the
            // fraction is 1.0.
            fraction.floating =
                crossings > 0 ? static_cast<double>(rows) / static_cast<double>(crossings) : 1.0;
            set_member(*sidecar, "sampling_fraction", std::move(fraction));
        }
        if (auto r =
                imaging::write_sidecar(imaging::hit_table_sidecar_path(out_csv), json::to_value(*sidecar));
            !r) {
            return fail(std::move(r.error()).context("Failed to write metadata sidecar"));
        }
    }
    mlog.info("Merged {} hits into {}", rows, debug(out_csv));
    return digests;
}

// Whether `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
    // Compares the two paths lexically, component by component. "/a/b/c" lies within "/a/b", but
    // "/a/bc" does not, because components are compared whole.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<fs::path>> expand_inputs(const std::vector<fs::path>& inputs) {
    std::vector<fs::path> dirs;
    for (const auto& input : inputs) {
        std::error_code ec;
        // A directory that holds a sweep manifest is a sweep. Anything else, including a path
        // whose existence cannot be checked, is taken as a run directory.
        if (!fs::exists(input / sweep::kManifestFileName, ec)) {
            dirs.push_back(input);
            continue;
        }
        // The sweep's statuses are refreshed before they are read, so points that have since
        // finished count as complete.
        auto refreshed = sweep::refresh_sweep(input);
        if (!refreshed) return fail(std::move(refreshed.error()));
        for (const auto& run : refreshed->manifest.runs) {
            // One incomplete point fails the whole merge, not just that point.
            if (run.status != "complete") {
                return fail(fmt::format("Sweep {} point {} is not complete (status {})", debug(input),
                                        debug(run.label), debug(run.status)));
            }
            // Each point must name a single entry inside the sweep: no slash, and not "..".
            if (run.run_dir.empty() || run.run_dir.find('/') != std::string::npos || run.run_dir == "..") {
                return fail(fmt::format("Sweep {} names a run directory outside it: {}", debug(input),
                                        debug(run.run_dir)));
            }
            dirs.push_back(input / run.run_dir);
        }
    }
    return dirs;
}

Result<void> merge_runs(const MergeRequest& request) {
    auto dirs = expand_inputs(request.inputs);
    if (!dirs) return fail(std::move(dirs.error()));
    // The count is taken after expansion, so one sweep with two points is enough.
    if (dirs->size() < 2) return fail("merge needs at least two runs");

    // The output must never be, contain or lie inside one of the parts: with
    // --overwrite it is removed before anything is written.
    std::error_code ec;
    // Both sides are canonicalised, so relative paths and symlinks are compared by where they
    // lead. The check runs in both directions.
    const fs::path out_abs = fs::weakly_canonical(request.output, ec);
    for (const auto& d : *dirs) {
        const fs::path part_abs = fs::weakly_canonical(d, ec);
        if (within(out_abs, part_abs) || within(part_abs, out_abs)) {
            return fail(fmt::format("The merged run {} must lie outside the runs it merges ({})",
                                    debug(request.output), debug(d)));
        }
    }

    MergeLog mlog;
    std::vector<Part> parts;
    // Every part is loaded before any comparison. A load error names the directory that caused it.
    for (const auto& d : *dirs) {
        auto part = load_part(d);
        if (!part) return fail(std::move(part.error()).context(fmt::format("Cannot merge {}", debug(d))));
        parts.push_back(std::move(*part));
    }
    // Every check runs before RunDir::open, so a rejected merge leaves the output path untouched.
    if (auto r = check_compatible(parts); !r) return r;

    imaging::RunExportInfo info = export_info(parts.front().facts);
    // The width comes from the columns (shape[1]) and the height from the rows (shape[0]).
    info.width_px = parts.front().metadata.counts_format->raw.shape[1];
    info.height_px = parts.front().metadata.counts_format->raw.shape[0];

    // Sum in 64 bits; a pixel over 2^32 - 1 cannot be stored as the raw counts.
    std::vector<std::uint64_t> sum(parts.front().raw.size(), 0);
    std::uint64_t total_particles = 0;
    for (const Part& p : parts) {
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += p.raw[i];
        total_particles += p.n_particles;
    }
    std::vector<std::uint32_t> raw(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) {
        if (sum[i] > std::numeric_limits<std::uint32_t>::max()) {
            // Row is i / cols and column is i % cols. With 256 columns, index 600 is row 2, column
            // 88.
            const auto cols = parts.front().metadata.counts_format->raw.shape[1];
            return fail(fmt::format("Merged counts overflow 32 bits at pixel (row {}, column {})", i / cols,
                                    i % cols));
        }
        raw[i] = static_cast<std::uint32_t>(sum[i]);
    }
    // Swapping with an empty vector releases the memory. From here on only the digests and stacks
    // of the parts are used.
    for (auto& p : parts) std::vector<std::uint32_t>().swap(p.raw);

    auto dir = run_dir::RunDir::open(request.output, request.overwrite, false);
    if (!dir) return fail(std::move(dir.error()));
    const Part& first = parts.front();
    auto metadata = run_dir::RunMetadata::new_running(run_dir::run_name(request.output.string()),
                                                      first.metadata.input_files.deck_path, request.argv);
    metadata.input_files = first.metadata.input_files;
    // The first metadata written marks the output as a run in progress. It becomes complete only
    // at the end.
    if (auto r = dir->write_metadata(metadata); !r) return r;

    mlog.info("Merging {} runs, {} protons in all", parts.size(), total_particles);
    for (const Part& p : parts) {
        mlog.info("  {}  seed {}  {} protons  raw counts SHA-256 {}", debug(p.dir),
                  p.seed ? std::to_string(*p.seed) : std::string("—"), p.n_particles, p.raw_sha256);
    }

    // The first part's deck is copied, when it has one. The parts' decks agree wherever the
    // resolved configuration does.
    if (const fs::path deck = first.dir / run_dir::layout::kInputDeckToml; fs::exists(deck, ec)) {
        // Read as a deck is (a regular file of bounded size) and written whole.
        auto text = read_regular_file(deck, kMaxDeckBytes);
        auto copied = text ? replace_file(dir->layout().path(run_dir::layout::kInputDeckToml), *text)
                           : Result<void>(std::unexpected(std::move(text.error())));
        if (!copied) return fail(std::move(copied.error()).context("Failed to copy input_deck.toml"));
        metadata.outputs.input_deck = std::string(run_dir::layout::kInputDeckToml);
    }
    json::Node config = first.config;
    for (json::Member& m : config.members) {
        if (m.key != "source") continue;
        // The merged configuration records the total number of protons in place of the first
        // part's count.
        set_member(m.value, "n_particles", unsigned_node(total_particles));
        // The parts' seeds are in metadata.json.
        for (json::Member& s : m.value.members) {
            // Both seed members are cleared to a default node rather than removed.
            if (s.key == "seed" || s.key == "seed_used") s.value = json::Node{};
        }
    }
    if (auto r = json::write_file(dir->layout().resolved_config(), json::to_value(config)); !r) {
        return fail(std::move(r.error()).context("Failed to write resolved_config.json"));
    }

    // The first part's display settings, as `render` reads them back.
    imaging::RenderSettings settings;
    // Display settings that fail to parse keep their defaults. Gamma and exposure are taken as
    // stored.
    settings.write_sidecar = false;
    if (const auto& stored = first.metadata.render) {
        if (auto c = imaging::parse_colormap(std::string_view(stored->colormap))) settings.colormap = *c;
        if (auto s = imaging::parse_scale(std::string_view(stored->scale))) settings.scale = *s;
        settings.gamma = stored->gamma;
        settings.exposure = stored->exposure;
    }
    // The export field is 32-bit, so totals above 4294967295 are clamped to that value.
    info.sim_params.n_particles =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total_particles, UINT32_MAX));
    // The undeflected counts and the object plane, read from the first part as `render` reads a run.
    if (auto picture = inspect::read_run_picture(parts.front().dir, parts.front().metadata)) {
        info.beam = picture->beam;
        if (auto plane = inspect::run_object_plane(parts.front().dir, parts.front().metadata, *picture)) {
            info.object = *plane;
        }
        imaging::fill_undeflected(info);
    } else {
        mlog.info("No undeflected counts for the merged run: {}", picture.error().message());
    }
    const run_dir::Layout layout = dir->layout();
    const imaging::RunFilePaths paths = run_dir::run_file_paths(layout);
    // The processed counts and exports are computed from the summed raw counts, not merged from
    // the parts' processed files.
    auto processed = imaging::export_run_counts(paths, raw, info, settings);
    if (!processed) return fail(std::move(processed.error()));
    // The stack images add up like the counts: dose of the same pixels, and tracks.
    std::vector<imaging::StackLayerImage> stack = first.stack;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        // Index-wise addition relies on stack_difference having matched the layer counts and value
        // sizes. Without a stack the loops do nothing.
        for (std::size_t l = 0; l < stack.size(); ++l) {
            for (std::size_t i = 0; i < stack[l].values.size(); ++i)
                stack[l].values[i] += parts[k].stack[l].values[i];
        }
    }
    metadata.outputs.raw_counts = std::string(run_dir::layout::kRawCounts);
    metadata.outputs.processed_counts = std::string(run_dir::layout::kProcessedCounts);
    metadata.outputs.radiograph_png = std::string(run_dir::layout::kRadiographPng);

    // The outcomes, radiograph.h5 and the figure, as a run records and writes them.
    metadata.numerics = first.metadata.numerics;
    // The number of protons binned on the grid, summed in 64 bits. It feeds record_outcomes and
    // the fallback tally.
    const std::uint64_t binned = std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
    const auto tally = merged_tally(parts, total_particles);
    if (tally) {
        run_dir::record_outcomes(*tally, binned, metadata);
    } else {
        mlog.info("Proton outcomes not merged: not every part recorded them");
    }
    imaging::OutputPrefs prefs;
    prefs.hits = false;  // the hit tables are merged below
    prefs.deck_name = fs::path(first.metadata.input_files.deck_path).stem().string();
    imaging::WrittenExtras written;
    // Without outcomes, radiograph.h5 counts only the binned protons as ended.
    const imaging::ProtonTally extras_tally = tally.value_or(imaging::ProtonTally{binned, binned, 0, 0});
    auto extras = imaging::write_run_extras(paths, raw, *processed, {}, info, extras_tally, prefs, settings,
                                            written, stack);
    // Outputs are listed only when write_run_extras reports that it wrote them.
    if (written.radiograph_h5) metadata.outputs.radiograph_h5 = std::string(run_dir::layout::kRadiographH5);
    if (written.figure_png) metadata.outputs.radiograph_figure_png = std::string(run_dir::layout::kFigurePng);
    if (written.stack_figure_png)
        metadata.outputs.stack_figure_png = std::string(run_dir::layout::kStackFigurePng);
    if (!stack.empty()) mlog.info("Stack: {} recording layers summed", stack.size());
    if (!extras) return fail(std::move(extras.error()));

    auto hit_digests = merge_hit_tables(parts, layout.hits_csv(), mlog);
    if (!hit_digests) return fail(std::move(hit_digests.error()));
    // The merged table is listed only when the digests are filled, meaning the tables were
    // actually merged.
    if (!hit_digests->empty() && hit_digests->front())
        metadata.outputs.hits_csv = std::string(run_dir::layout::kHitsCsv);
    // Table statistics are recorded only when every part has them, so a partial sum is never
    // stored. The fraction follows the same rows-over-crossings rule as the sidecar.
    if (metadata.outputs.hits_csv &&
        std::ranges::all_of(parts, [](const Part& p) { return p.metadata.hit_table.has_value(); })) {
        run_dir::HitTableInfo table;
        for (const Part& p : parts) {
            table.rows += p.metadata.hit_table->rows;
            table.crossings += p.metadata.hit_table->crossings;
        }
        table.sampling_fraction = table.crossings > 0
                                      ? static_cast<double>(table.rows) / static_cast<double>(table.crossings)
                                      : 1.0;
        metadata.hit_table = table;
    }

    metadata.counts_format =
        run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(info.width_px, info.height_px),
                              run_dir::CountsBinarySpec::processed_counts(info.width_px, info.height_px)};
    metadata.render = run_dir::RenderProvenance{
        std::string(run_dir::layout::kProcessedCounts), std::string(imaging::scale_name(settings.scale)),
        std::string(imaging::colormap_name(settings.colormap)), settings.gamma, settings.exposure};
    // Null as soon as any part lacks diagnostics.
    metadata.diagnostics = merged_diagnostics(parts);
    double runtime = 0.0;
    bool all_timed = true;
    for (const Part& p : parts) {
        all_timed = all_timed && p.metadata.performance.has_value();
        if (p.metadata.performance) runtime += p.metadata.performance->total_runtime_s;
    }
    // Runtime is added only when every part was timed, so a partial sum is never recorded.
    if (all_timed) metadata.performance = run_dir::PerfInfo{runtime};  // the time all parts took together
    for (const Part& p : parts) {
        for (const auto& w : p.metadata.warnings) {
            // Each distinct warning is kept once, in the order it is first seen across the parts.
            if (std::find(metadata.warnings.begin(), metadata.warnings.end(), w) == metadata.warnings.end()) {
                metadata.warnings.push_back(w);
            }
        }
    }
    // The overrides every part shares (the seeds differ by design).
    if (first.metadata.cli_overrides) {
        std::vector<run_dir::CliOverrideRecord> common;
        // An override of the first part is kept only if every part has the same key with the same
        // value. Any part without an override list leaves the common list empty.
        for (const auto& o : *first.metadata.cli_overrides) {
            bool everywhere = true;
            for (const Part& p : parts) {
                const auto& list = p.metadata.cli_overrides;
                everywhere = everywhere && list &&
                             std::any_of(list->begin(), list->end(),
                                         [&](const auto& x) { return x.key == o.key && x.value == o.value; });
            }
            if (everywhere) common.push_back(o);
        }
        metadata.cli_overrides = std::move(common);
    }
    std::vector<run_dir::MergedPart> listed;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        // A part's hit-table digest is listed only when the tables were merged.
        listed.push_back({p.dir.string(), p.metadata.run.run_name, p.seed, p.n_particles, p.raw_sha256,
                          (*hit_digests).empty() ? std::nullopt : (*hit_digests)[k]});
    }
    metadata.merged_from = std::move(listed);

    mlog.info("Merged run written to {}", debug(dir->root()));
    // The log is written before the final metadata, which is the last file written and the only
    // one that marks the run complete.
    if (auto r = json::replace_file(dir->layout().log(), mlog.text); !r) {
        return fail(std::move(r.error()).context("Failed to write log.txt"));
    }
    metadata.run.status = "complete";
    metadata.run.completed_at = clock::rfc3339_utc(clock::now());
    if (auto r = dir->write_metadata(metadata); !r) return r;
    return {};
}

}  // namespace tarvosk::merge
