#include "loaders/config/legacy_json.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_read.hpp"
#include "loaders/config/unknown_keys.hpp"

namespace tarvosk::loaders::config {

namespace {

// ---------------------------------------------------------------------------
// Input: bytes from a string or from a file through an 8192-byte buffer, with
// the line and column (1-based) of the last byte consumed.

struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;
};

class ByteReader {
public:
    explicit ByteReader(std::string_view text) : text_(text) {}

    bool at_end() {
        if (offset_ < text_.size()) return false;
        eof_seen_ = true;
        return true;
    }
    char peek() const { return text_[offset_]; }
    void advance() {
        const char c = peek();
        ++offset_;
        if (after_newline_) {
            ++line_;
            column_ = 0;
        }
        ++column_;
        after_newline_ = (c == '\n');
        previous_ = last_;
        last_ = Pos{line_, column_};
    }

    // Position of the last byte consumed.
    Pos last() const { return last_; }
    // Position of the last byte of a number token: the lexer reads one byte past
    // a number (unless the input ended right after it).
    Pos number_end() const { return eof_seen_ ? last_ : previous_; }

private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    bool after_newline_ = false;
    bool eof_seen_ = false;
    Pos last_{};
    Pos previous_{};
};

// An input iterator over a ByteReader, as the JSON parser consumes it.
class ByteIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    ByteIterator() = default;
    explicit ByteIterator(ByteReader* reader) : reader_(reader) {}

    char operator*() const { return reader_->peek(); }
    ByteIterator& operator++() {
        reader_->advance();
        return *this;
    }
    ByteIterator operator++(int) {
        ByteIterator old = *this;
        reader_->advance();
        return old;
    }
    // Only comparisons against the end iterator (no reader) are meaningful.
    bool operator==(const ByteIterator& other) const {
        const bool this_end = reader_ == nullptr || reader_->at_end();
        const bool other_end = other.reader_ == nullptr || other.reader_->at_end();
        return this_end && other_end;
    }

private:
    ByteReader* reader_ = nullptr;
};

// ---------------------------------------------------------------------------
// A document tree that keeps every member (duplicates included) and the
// position of every value and key.

struct Member;

struct Node {
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0.0;
    std::string text;
    std::vector<Node> items;
    std::vector<Member> members;
    Pos pos;  // last byte of the value (closing bracket for arrays and objects)
};

struct Member {
    std::string key;
    Pos key_pos;  // closing quote of the key
    Node value;
};

class TreeBuilder {
public:
    static constexpr std::size_t kMaxDepth = 128;

    explicit TreeBuilder(ByteReader& reader) : reader_(reader) {}

    bool null() { return scalar(Node{}, reader_.last()); }
    bool boolean(bool b) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = b;
        return scalar(std::move(n), reader_.last());
    }
    bool number_integer(std::int64_t v) {
        Node n;
        n.kind = Node::Kind::Int;
        n.integer = v;
        return scalar(std::move(n), reader_.number_end());
    }
    bool number_unsigned(std::uint64_t v) {
        Node n;
        n.kind = Node::Kind::UInt;
        n.unsigned_integer = v;
        return scalar(std::move(n), reader_.number_end());
    }
    bool number_float(double v, const std::string&) {
        Node n;
        n.kind = Node::Kind::Float;
        n.floating = v;
        return scalar(std::move(n), reader_.number_end());
    }
    bool string(std::string& s) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(s);
        return scalar(std::move(n), reader_.last());
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the JSON lexer
    bool start_object(std::size_t) {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    bool key(std::string& k) {
        pending_key_ = std::move(k);
        pending_key_pos_ = reader_.last();
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        // "parse error at line 1, column 2: <detail>" once the library's tag is gone
        std::string what = ::tarvosk::json::library_message(ex);
        const auto column = what.find("column ");
        const auto colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
        if (colon != std::string::npos) {
            error_ = what.substr(colon + 2);
        } else if (what.starts_with("[json.exception.") && what.find("] ") != std::string::npos) {
            error_ = what.substr(what.find("] ") + 2);
        } else {
            error_ = what;
        }
        // The lexer's "last read" excerpt can span several tokens; the position says more.
        if (const auto excerpt = error_.find("; last read: "); excerpt != std::string::npos) {
            const auto next = error_.find("; expected", excerpt + 1);
            error_.erase(excerpt, next == std::string::npos ? std::string::npos : next - excerpt);
        }
        // A number is known to overflow only once the byte after it is read.
        error_pos_ =
            what.find("number overflow") != std::string::npos ? reader_.number_end() : reader_.last();
        return false;
    }

    Node take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }
    Pos error_pos() const { return error_pos_; }

private:
    bool scalar(Node n, Pos pos) {
        n.pos = pos;
        attach(std::move(n));
        return true;
    }
    // A container remembers the key it is the value of, since its own members
    // reuse the pending key.
    // Nesting is bounded so that a hostile file cannot exhaust the stack when
    // the tree is torn down.
    bool open(Node n) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            error_pos_ = reader_.last();
            return false;
        }
        stack_.push_back(std::move(n));
        keys_.push_back(Member{std::move(pending_key_), pending_key_pos_, Node{}});
        return true;
    }
    bool close() {
        Node n = std::move(stack_.back());
        stack_.pop_back();
        pending_key_ = std::move(keys_.back().key);
        pending_key_pos_ = keys_.back().key_pos;
        keys_.pop_back();
        n.pos = reader_.last();
        attach(std::move(n));
        return true;
    }
    void attach(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
        } else if (stack_.back().kind == Node::Kind::Array) {
            stack_.back().items.push_back(std::move(n));
        } else {
            stack_.back().members.push_back(Member{std::move(pending_key_), pending_key_pos_, std::move(n)});
        }
    }

    ByteReader& reader_;
    std::vector<Node> stack_;
    std::vector<Member> keys_;  // the key of each open container (value unused)
    Node root_;
    std::string pending_key_;
    Pos pending_key_pos_;
    std::string error_;
    Pos error_pos_;
};

// ---------------------------------------------------------------------------
// Typed decoding with the reader's messages.

Error at(std::string_view problem, Pos pos) {
    return Error(fmt::format("{} at line {} column {}", problem, pos.line, pos.column));
}

std::string unexpected(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return fmt::format("boolean `{}`", n.boolean);
        case Node::Kind::Int:
            return fmt::format("integer `{}`", n.integer);
        case Node::Kind::UInt:
            return fmt::format("integer `{}`", n.unsigned_integer);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", debug(n.floating));
        case Node::Kind::String:
            return "string " + debug(n.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

Error invalid_type(const Node& n, std::string_view expected) {
    return at(fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n.pos);
}

template <typename T>
Result<T> decode(const Node& n);

template <>
Result<double> decode<double>(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Float:
            return n.floating;
        case Node::Kind::UInt:
            return static_cast<double>(n.unsigned_integer);
        case Node::Kind::Int:
            return static_cast<double>(n.integer);
        default:
            return fail(invalid_type(n, "f64"));
    }
}

Result<std::uint64_t> decode_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
    std::uint64_t v = 0;
    if (n.kind == Node::Kind::UInt) {
        v = n.unsigned_integer;
    } else if (n.kind == Node::Kind::Int) {
        if (n.integer < 0) {
            return fail(at(fmt::format("invalid value: integer `{}`, expected {}", n.integer, name), n.pos));
        }
        v = static_cast<std::uint64_t>(n.integer);
    } else {
        return fail(invalid_type(n, name));
    }
    if (v > max) return fail(at(fmt::format("invalid value: integer `{}`, expected {}", v, name), n.pos));
    return v;
}

template <>
Result<std::uint64_t> decode<std::uint64_t>(const Node& n) {
    return decode_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

template <>
Result<std::uint32_t> decode<std::uint32_t>(const Node& n) {
    auto v = decode_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return fail(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}

template <>
Result<bool> decode<bool>(const Node& n) {
    if (n.kind != Node::Kind::Bool) return fail(invalid_type(n, "a boolean"));
    return n.boolean;
}

template <>
Result<std::string> decode<std::string>(const Node& n) {
    if (n.kind != Node::Kind::String) return fail(invalid_type(n, "a string"));
    return n.text;
}

template <typename T, std::size_t N>
Result<std::array<T, N>> decode_array(const Node& n) {
    const std::string expected = fmt::format("an array of length {}", N);
    if (n.kind != Node::Kind::Array) return fail(invalid_type(n, expected));
    if (n.items.size() != N)
        return fail(at(fmt::format("invalid length {}, expected {}", n.items.size(), expected), n.pos));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto v = decode<T>(n.items[i]);
        if (!v) return fail(std::move(v.error()));
        out[i] = *v;
    }
    return out;
}

template <>
Result<RawVec3> decode<RawVec3>(const Node& n) {
    return decode_array<double, 3>(n);
}

template <>
Result<RawBins> decode<RawBins>(const Node& n) {
    return decode_array<std::uint32_t, 2>(n);
}

// A required value (null is a type error).
template <typename T>
Result<void> set(T& out, const Node& n) {
    auto v = decode<T>(n);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// An optional value: null means absent.
template <typename T>
Result<void> set(std::optional<T>& out, const Node& n) {
    if (n.kind == Node::Kind::Null) {
        out.reset();
        return {};
    }
    auto v = decode<T>(n);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// A value with a default: null leaves the default in place.
template <typename T>
Result<void> set_or_default(T& out, const Node& n) {
    if (n.kind == Node::Kind::Null) return {};
    return set(out, n);
}

// One known key of a record, with an optional alias.
struct Field {
    std::string_view name;
    std::string_view alias = {};
    bool required = false;
};

// Where the current read notes unknown keys.
thread_local std::vector<std::string>* t_unknown_keys = nullptr;

// The object that holds an object's members, for the unknown-key warnings: its
// dotted path ("" for the top level) and a key known there besides the fields
// (the source's tag).
struct Table {
    std::string_view path;
    std::string_view also_known = {};
};

// Walks an object's members in order: unknown keys are noted as warnings and
// otherwise ignored, a key seen twice (directly or through its alias) fails,
// every known member goes to on_field(index, value); afterwards a missing
// required key fails at the object's closing brace.
template <typename OnField>
Result<void> walk_object(const Node& obj, std::span<const Field> fields, std::string_view expected,
                         const Table& table, OnField&& on_field) {
    if (obj.kind != Node::Kind::Object) return fail(invalid_type(obj, expected));
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : obj.members) {
        bool known = !table.also_known.empty() && m.key == table.also_known;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (m.key != fields[i].name && (fields[i].alias.empty() || m.key != fields[i].alias)) continue;
            if (seen[i]) return fail(at(fmt::format("duplicate field `{}`", fields[i].name), m.key_pos));
            seen[i] = true;
            known = true;
            if (auto r = on_field(i, m.value); !r) return r;
            break;
        }
        if (!known && t_unknown_keys != nullptr) {
            std::vector<std::string_view> names;
            for (const Field& f : fields) {
                names.push_back(f.name);
                if (!f.alias.empty()) names.push_back(f.alias);
            }
            if (!table.also_known.empty()) names.push_back(table.also_known);
            t_unknown_keys->push_back(unknown_key_warning(table.path, m.key, names));
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return fail(at(fmt::format("missing field `{}`", fields[i].name), obj.pos));
        }
    }
    return {};
}

Result<tarvosk::config::DetectorResponseConfig> decode_response(const Node& n) {
    static constexpr std::array<Field, 4> kFields{{
        {"blur_sigma_um"},
        {"background_counts"},
        {"poisson_noise"},
        {"noise_seed"},
    }};
    tarvosk::config::DetectorResponseConfig out;
    auto r = walk_object(n, kFields, "an object", Table{"detector_response"},
                         [&](std::size_t i, const Node& v) -> Result<void> {
                             switch (i) {
                                 case 0:
                                     return set_or_default(out.blur_sigma_um, v);
                                 case 1:
                                     return set_or_default(out.background_counts, v);
                                 case 2:
                                     return set_or_default(out.poisson_noise, v);
                                 default:
                                     return set(out.noise_seed, v);
                             }
                         });
    if (!r) return fail(std::move(r.error()));
    return out;
}

Result<RawDetectorConfig> decode_detector(const Node& n) {
    static constexpr std::array<Field, 6> kFields{{
        {"center_mm"},
        {"normal"},
        {"up"},
        {"width_mm", {}, true},
        {"height_mm", {}, true},
        {"pixels"},
    }};
    RawDetectorConfig out;
    auto r = walk_object(n, kFields, "an object", Table{"detector"},
                         [&](std::size_t i, const Node& v) -> Result<void> {
                             switch (i) {
                                 case 0:
                                     return set(out.center_mm, v);
                                 case 1:
                                     return set(out.normal, v);
                                 case 2:
                                     return set(out.up, v);
                                 case 3:
                                     return set(out.width_mm, v);
                                 case 4:
                                     return set(out.height_mm, v);
                                 default:
                                     return set(out.pixels, v);
                             }
                         });
    if (!r) return fail(std::move(r.error()));
    return out;
}

// The keys every source variant shares come first in each variant's table.
constexpr std::size_t kCommonFields = 6;
constexpr std::array<Field, kCommonFields> kCommon{{
    {"n_particles", "n_protons", true},
    {"energy_MeV", {}, true},
    {"energy_spread_percent"},
    {"temperature_mev", "temperature_MeV"},
    {"cutoff_mev"},
    {"seed"},
}};

Result<void> set_common(RawCommonSource& c, std::size_t i, const Node& v) {
    switch (i) {
        case 0:
            return set(c.n_particles, v);
        case 1:
            return set(c.energy_MeV, v);
        case 2:
            return set(c.energy_spread_percent, v);
        case 3:
            return set(c.temperature_mev, v);
        case 4:
            return set(c.cutoff_mev, v);
        default:
            return set(c.seed, v);
    }
}

template <std::size_t N>
constexpr std::array<Field, kCommonFields + N> with_common(const std::array<Field, N>& own) {
    std::array<Field, kCommonFields + N> out{};
    for (std::size_t i = 0; i < kCommonFields; ++i) out[i] = kCommon[i];
    for (std::size_t i = 0; i < N; ++i) out[kCommonFields + i] = own[i];
    return out;
}

// Decodes a variant record whose own fields are handled by set_own(index, value).
template <typename Source, std::size_t N, typename SetOwn>
Result<RawSourceConfig> decode_variant(const Node& n, const std::array<Field, N>& fields, SetOwn&& set_own) {
    Source out;
    auto r = walk_object(n, fields, "an object", Table{"source", "source_type"},
                         [&](std::size_t i, const Node& v) -> Result<void> {
                             if (i < kCommonFields) return set_common(out.common, i, v);
                             return set_own(out, i - kCommonFields, v);
                         });
    if (!r) return fail(std::move(r.error()));
    return RawSourceConfig(std::move(out));
}

Result<RawSourceConfig> decode_parallel(const Node& n) {
    static constexpr auto kFields = with_common(std::array<Field, 11>{{
        {"beam_center"},
        {"beam_direction"},
        {"beam_radius_mm"},
        {"beam_radius"},
        {"source_distance_mm"},
        {"angular_spread_deg", "angular_spread"},
        {"detector_distance_mm"},
        {"detector_distance"},
        {"detector_normal"},
        {"point_position"},
        {"point_target"},
    }});
    return decode_variant<RawParallelBeamSource>(
        n, kFields, [](RawParallelBeamSource& s, std::size_t i, const Node& v) -> Result<void> {
            switch (i) {
                case 0:
                    return set(s.beam_center, v);
                case 1:
                    return set(s.beam_direction, v);
                case 2:
                    return set(s.beam_radius_mm, v);
                case 3:
                    return set(s.beam_radius, v);
                case 4:
                    return set(s.source_distance_mm, v);
                case 5:
                    return set_or_default(s.angular_spread_deg, v);
                case 6:
                    return set(s.detector_distance_mm, v);
                case 7:
                    return set(s.detector_distance, v);
                case 8:
                    return set(s.detector_normal, v);
                case 9:
                    return set(s.point_position, v);
                default:
                    return set(s.point_target, v);
            }
        });
}

Result<RawSourceConfig> decode_pencil(const Node& n) {
    static constexpr auto kFields = with_common(std::array<Field, 3>{{
        {"position_mm"},
        {"direction"},
        {"aim_at_mm"},
    }});
    return decode_variant<RawPencilSource>(
        n, kFields, [](RawPencilSource& s, std::size_t i, const Node& v) -> Result<void> {
            switch (i) {
                case 0:
                    return set(s.position_mm, v);
                case 1:
                    return set(s.direction, v);
                default:
                    return set(s.aim_at_mm, v);
            }
        });
}

Result<RawSourceConfig> decode_point(const Node& n) {
    static constexpr auto kFields = with_common(std::array<Field, 4>{{
        {"position_mm"},
        {"direction"},
        {"aim_at_mm"},
        {"cone_half_angle_deg"},
    }});
    return decode_variant<RawPointSource>(
        n, kFields, [](RawPointSource& s, std::size_t i, const Node& v) -> Result<void> {
            switch (i) {
                case 0:
                    return set(s.position_mm, v);
                case 1:
                    return set(s.direction, v);
                case 2:
                    return set(s.aim_at_mm, v);
                default:
                    return set(s.cone_half_angle_deg, v);
            }
        });
}

Result<RawSourceConfig> decode_disk(const Node& n) {
    static constexpr auto kFields = with_common(std::array<Field, 6>{{
        {"center_mm"},
        {"normal"},
        {"direction"},
        {"aim_at_mm"},
        {"radius_um"},
        {"cone_half_angle_deg"},
    }});
    return decode_variant<RawDiskSource>(n, kFields,
                                         [](RawDiskSource& s, std::size_t i, const Node& v) -> Result<void> {
                                             switch (i) {
                                                 case 0:
                                                     return set(s.center_mm, v);
                                                 case 1:
                                                     return set(s.normal, v);
                                                 case 2:
                                                     return set(s.direction, v);
                                                 case 3:
                                                     return set(s.aim_at_mm, v);
                                                 case 4:
                                                     return set(s.radius_um, v);
                                                 default:
                                                     return set(s.cone_half_angle_deg, v);
                                             }
                                         });
}

// The source object is tagged by "source_type", which may stand anywhere in it.
Result<RawSourceConfig> decode_source(const Node& n) {
    if (n.kind != Node::Kind::Object) return fail(invalid_type(n, "an object"));
    const Node* tag = nullptr;
    for (const Member& m : n.members) {
        if (m.key != "source_type") continue;
        if (tag != nullptr) return fail(at("duplicate field `source_type`", m.key_pos));
        tag = &m.value;
    }
    if (tag == nullptr) return fail(at("missing field `source_type`", n.pos));
    if (tag->kind != Node::Kind::String) return fail(invalid_type(*tag, "variant identifier"));
    const std::string& t = tag->text;
    if (t == "parallel" || t == "parallel_beam") return decode_parallel(n);
    if (t == "pencil") return decode_pencil(n);
    if (t == "point") return decode_point(n);
    if (t == "disk") return decode_disk(n);
    return fail(at(fmt::format("unknown variant `{}`, expected one of `parallel`, `parallel_beam`, `pencil`, "
                               "`point`, `disk`",
                               t),
                   tag->pos));
}

Result<RawConfig> decode_config(const Node& n) {
    static constexpr std::array<Field, 9> kFields{{
        {"field_path", {}, true},
        {"e_field_path"},
        {"source", {}, true},
        {"detector"},
        {"dt_ps"},
        {"dt"},
        {"max_steps", {}, true},
        {"detector_bins"},
        {"detector_response"},
    }};
    RawConfig out;
    t_unknown_keys = &out.warnings;
    auto r =
        walk_object(n, kFields, "an object", Table{""}, [&](std::size_t i, const Node& v) -> Result<void> {
            switch (i) {
                case 0:
                    return set(out.field_path, v);
                case 1:
                    return set(out.e_field_path, v);
                case 2: {
                    auto s = decode_source(v);
                    if (!s) return fail(std::move(s.error()));
                    out.source = std::move(*s);
                    return {};
                }
                case 3: {
                    if (v.kind == Node::Kind::Null) return {};
                    auto d = decode_detector(v);
                    if (!d) return fail(std::move(d.error()));
                    out.detector = std::move(*d);
                    return {};
                }
                case 4:
                    return set(out.dt_ps, v);
                case 5:
                    return set(out.dt, v);
                case 6:
                    return set(out.max_steps, v);
                case 7:
                    return set(out.detector_bins, v);
                default: {
                    if (v.kind == Node::Kind::Null) return {};
                    auto d = decode_response(v);
                    if (!d) return fail(std::move(d.error()));
                    out.detector_response = *d;
                    return {};
                }
            }
        });
    t_unknown_keys = nullptr;
    if (!r) return fail(std::move(r.error()));
    return out;
}

Result<RawConfig> parse(ByteReader& reader) {
    TreeBuilder builder(reader);
    const bool ok = nlohmann::json::sax_parse(ByteIterator(&reader), ByteIterator(), &builder);
    if (!ok) return fail(at(builder.error(), builder.error_pos()));
    return decode_config(builder.take_root());
}

}  // namespace

Result<RawConfig> parse_legacy_json(std::string_view text) {
    ByteReader reader(text);
    return parse(reader);
}

Result<RawConfig> read_legacy_json(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxDeckBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Failed to open config: {}", debug(path))));
    auto raw = parse_legacy_json(*text);
    if (!raw)
        return fail(std::move(raw.error()).context(fmt::format("Failed to parse config: {}", debug(path))));
    return raw;
}

}  // namespace tarvosk::loaders::config
