/*
 * Parses JSON into a Node tree in which every value carries its position, then binds trees onto
 * typed fields. nlohmann's SAX parser reads bytes through ByteIterator from a ByteReader that
 * tracks line and column. TreeBuilder turns the parser's events into nodes, stamps each with the
 * reader's position and formats parse errors the dialect's way. The Record dialect refuses
 * duplicate keys during parsing and reports errors by field path, while Config reports line and
 * column. Binder::object then matches an object's members against Bindings, whose store callbacks
 * decode values with the decode_* helpers.
 */
#include "common/json_read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "common/format.hpp"

namespace tarvosk::json {

namespace {

// ---------------------------------------------------------------------------
// Input: the bytes of the text with the line and column (1-based) of the last
// byte consumed.

class ByteReader {
public:
    explicit ByteReader(std::string_view text) : text_(text) {}

    // Not const: reaching the end records eof_seen_, which number_end relies on to know whether
    // the lexer's look-ahead byte exists.
    bool at_end() {
        if (offset_ < text_.size()) return false;
        eof_seen_ = true;
        return true;
    }
    // Must not be called at the end; the parser compares against the end iterator before it
    // dereferences.
    char peek() const { return text_[offset_]; }
    // A newline belongs to the line it ends, and the line count rises only with the byte after it.
    // Example: for "a\nb", 'a' is at 1:1, '\n' at 1:2 and 'b' at 2:1.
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
        last_ = Position{line_, column_};
    }

    // Position of the last byte consumed.
    Position last() const { return last_; }
    // Position of the last byte of a number token: the lexer reads one byte past
    // a number (unless the input ended right after it).
    Position number_end() const { return eof_seen_ ? last_ : previous_; }

private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    bool after_newline_ = false;
    bool eof_seen_ = false;
    Position last_{};
    Position previous_{};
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
    // Copies share one ByteReader, so the copy returned here is already at the same position as
    // *this.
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

// Nesting limits: the tree is torn down recursively, so a hostile file must
// not nest deep enough to exhaust the stack.
constexpr std::size_t kConfigMaxDepth = 128;
constexpr std::size_t kRecordMaxDepth = 512;

// Builds the tree from the parser's events. In the Record dialect each open
// object keeps the set of its keys, so a repeated key is found in constant time
// and the whole read stays linear in the size of the text.
class TreeBuilder {
public:
    TreeBuilder(ByteReader& reader, Dialect dialect) : reader_(reader), dialect_(dialect) {}

    // Scalars take the position of their last byte: the closing quote of a string, the final
    // letter of null, true or false.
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
        // Each open object has its own key set, so the same key in sibling or nested objects is
        // allowed. A repeat within one object stops the parse with an unlocated message, as Record
        // messages are.
        if (dialect_ == Dialect::Record && !key_sets_.back().insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        pending_key_ = std::move(k);
        // A key's position is its closing quote; at_key uses it for duplicate-field messages.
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
    // Record keeps the library's message unchanged. Config drops the prefix up to "column N: " and
    // adds the position at the end, as message() does. Example: "detail; last read: 'x'; expected
    // y" becomes "detail; expected y".
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        std::string what = library_message(ex);
        if (dialect_ == Dialect::Record) {
            error_ = std::move(what);
            return false;
        }
        // "parse error at line 1, column 2: <detail>": the position is told the
        // reader's way, after the detail.
        const auto column = what.find("column ");
        const auto colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
        error_ = colon != std::string::npos ? what.substr(colon + 2) : what;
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

    // Moves the tree out, so it is called once, after a successful parse.
    Node take_root() { return std::move(root_); }
    // The parser's message, located the dialect's way.
    std::string message() const {
        if (dialect_ == Dialect::Record) return error_;
        return fmt::format("{} at line {} column {}", error_, error_pos_.line, error_pos_.column);
    }

private:
    bool scalar(Node n, Position pos) {
        n.pos = pos;
        attach(std::move(n));
        return true;
    }
    // A container remembers the key it is the value of, since its own members
    // reuse the pending key.
    bool open(Node n) {
        // stack_ holds one entry per open container. With Config's limit of 128, the 129th nested
        // opening bracket fails.
        const std::size_t limit = dialect_ == Dialect::Record ? kRecordMaxDepth : kConfigMaxDepth;
        if (stack_.size() >= limit) {
            error_ = dialect_ == Dialect::Record ? fmt::format("nesting deeper than {} levels", limit)
                                                 : std::string("recursion limit exceeded");
            error_pos_ = reader_.last();
            return false;
        }
        stack_.push_back(std::move(n));
        // Records the key this container is the value of, so close() can restore it after the
        // container's own members have overwritten pending_key_. The root container records an
        // empty key.
        keys_.push_back(Member{std::move(pending_key_), pending_key_pos_, Node{}});
        if (dialect_ == Dialect::Record) key_sets_.emplace_back();
        return true;
    }
    bool close() {
        Node n = std::move(stack_.back());
        stack_.pop_back();
        pending_key_ = std::move(keys_.back().key);
        pending_key_pos_ = keys_.back().key_pos;
        keys_.pop_back();
        if (dialect_ == Dialect::Record) key_sets_.pop_back();
        // A container's position is its closing bracket, which is also where Binder reports a
        // missing field in Config.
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
    Dialect dialect_;
    std::vector<Node> stack_;
    std::vector<Member> keys_;                               // the key of each open container (value unused)
    std::vector<std::unordered_set<std::string>> key_sets_;  // Record: the keys of each open container
    Node root_;
    std::string pending_key_;
    Position pending_key_pos_;
    std::string error_;
    Position error_pos_;
};

// Used only after a Record parse, where keys are unique, so assigning by key loses nothing.
// nlohmann::json stores objects in a sorted map, so member order becomes key order.
nlohmann::json to_library(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return n.boolean;
        case Node::Kind::Int:
            return n.integer;
        case Node::Kind::UInt:
            return n.unsigned_integer;
        case Node::Kind::Float:
            return n.floating;
        case Node::Kind::String:
            return n.text;
        case Node::Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            for (const Node& item : n.items) a.push_back(to_library(item));
            return a;
        }
        case Node::Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            for (const Member& m : n.members) o[m.key] = to_library(m.value);
            return o;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The tree.

const Node* Node::find(std::string_view key) const {
    // A linear search that returns the first member with the key.
    for (const Member& m : members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::optional<double> Node::number() const {
    switch (kind) {
        case Kind::Int:
            return static_cast<double>(integer);
        case Kind::UInt:
            // Values above 2^53 are rounded by the conversion.
            return static_cast<double>(unsigned_integer);
        case Kind::Float:
            return floating;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> Node::unsigned_number() const {
    if (kind == Kind::UInt) return unsigned_integer;
    if (kind == Kind::Int && integer >= 0) return static_cast<std::uint64_t>(integer);
    return std::nullopt;
}

// Equal values, wherever they stand in their texts; numbers compare by value,
// however the parser stored them.
bool Node::operator==(const Node& other) const {
    // Mixed numeric kinds compare by value. Int 3 equals UInt 3, and Int 3 equals Float 3.0
    // through their doubles, while Int -1 never equals any UInt. Other mixed kinds are unequal.
    if (kind != other.kind) {
        if (!is_number() || !other.is_number()) return false;
        const bool integers = kind != Kind::Float && other.kind != Kind::Float;
        if (!integers) return *number() == *other.number();
        const auto a = unsigned_number(), b = other.unsigned_number();
        return a && b && *a == *b;  // a negative integer never equals an unsigned one
    }
    switch (kind) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return boolean == other.boolean;
        case Kind::Int:
            return integer == other.integer;
        case Kind::UInt:
            return unsigned_integer == other.unsigned_integer;
        case Kind::Float:
            return floating == other.floating;
        case Kind::String:
            return text == other.text;
        case Kind::Array:
            return items == other.items;
        // Members compare position by position, so the same members in another order are unequal.
        case Kind::Object: {
            if (members.size() != other.members.size()) return false;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].key != other.members[i].key || !(members[i].value == other.members[i].value))
                    return false;
            }
            return true;
        }
    }
    return false;
}

std::string library_message(const std::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed tag
    // names the library's exception class, which says nothing to a user.
    if (what.starts_with("[json.exception.")) {
        // Only the first "] " ends the tag; text without it stays whole.
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

Result<Node> parse_tree(std::string_view text, Dialect dialect) {
    ByteReader reader(text);
    TreeBuilder builder(reader, dialect);
    bool ok = false;
    try {
        // A false return means a TreeBuilder callback stopped the parse, and the builder holds the
        // message. Thrown library exceptions are reported with their tag removed.
        ok = nlohmann::json::sax_parse(ByteIterator(&reader), ByteIterator(), &builder);
    } catch (const std::exception& e) {
        return fail(library_message(e));
    }
    if (!ok) return fail(builder.message());
    return builder.take_root();
}

Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text) {
    // Parsed in the Record dialect, so duplicate keys and nesting beyond 512 levels are refused
    // before the conversion.
    auto tree = parse_tree(text, Dialect::Record);
    if (!tree) return fail(std::move(tree.error()));
    return to_library(*tree);
}

Value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return n.boolean;
        case Node::Kind::Int:
            return static_cast<long long>(n.integer);
        case Node::Kind::UInt:
            return static_cast<unsigned long long>(n.unsigned_integer);
        case Node::Kind::Float:
            return n.floating;
        case Node::Kind::String:
            return n.text;
        case Node::Kind::Array: {
            Array a;
            a.reserve(n.items.size());
            for (const Node& item : n.items) a.push_back(to_value(item));
            return a;
        }
        case Node::Kind::Object: {
            Object o;
            for (const Member& m : n.members) o.add(m.key, to_value(m.value));
            return o;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The binder.

Binding custom(std::string_view key, bool required, Store store) {
    // A custom binding has no alias.
    return Binding{key, {}, required, std::move(store)};
}

Binder::Binder(Dialect dialect, OnUnknown on_unknown)
    : dialect_(dialect), on_unknown_(std::move(on_unknown)) {}

// Gives a value's kind and content for type and value errors, e.g. "integer `5`" or "string
// \"x\"".
std::string Binder::describe(const Node& n) {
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

// Segments are joined with '.', except those starting with '[', which attach directly. Example:
// "a", "b", "[2]", "c" give "a.b[2].c".
std::string Binder::path() const {
    std::string out;
    for (const std::string& segment : path_) {
        if (!out.empty() && !segment.starts_with('[')) out += '.';
        out += segment;
    }
    return out;
}

// Config locates the node by line and column. Record names the field path instead, e.g. "invalid
// type: map, expected f64 for field `a.b`", or gives the bare message at the root.
Error Binder::at(const Node& node, std::string message) const {
    if (dialect_ == Dialect::Config) {
        return Error(fmt::format("{} at line {} column {}", message, node.pos.line, node.pos.column));
    }
    const std::string where = path();
    if (where.empty()) return Error(std::move(message));
    return Error(fmt::format("{} for field `{}`", message, where));
}

Error Binder::at_key(Position key_pos, std::string message) const {
    if (dialect_ == Dialect::Config) {
        return Error(fmt::format("{} at line {} column {}", message, key_pos.line, key_pos.column));
    }
    return Error(std::move(message));
}

Error Binder::invalid_type(const Node& node, std::string_view expected) const {
    return at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Error Binder::invalid_value(const Node& node, std::string_view expected) const {
    return at(node, fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

Result<void> Binder::decode_f64(const Node& node, double& out) {
    // A non-finite number is written as null, so null reads back as NaN.
    if (node.is_null() && dialect_ == Dialect::Record) {
        out = std::numeric_limits<double>::quiet_NaN();
        return {};
    }
    const auto v = node.number();
    if (!v) return std::unexpected(invalid_type(node, "f64"));
    out = *v;
    return {};
}

Result<void> Binder::decode_unsigned(const Node& node, std::uint64_t max, std::string_view name,
                                     std::uint64_t& out) {
    // The kind is checked first, so any non-integer, including a float like 3.0, is an invalid
    // type. A negative integer or one above max is an invalid value; for max 255, 300 is refused.
    if (node.kind != Node::Kind::Int && node.kind != Node::Kind::UInt) {
        return std::unexpected(invalid_type(node, name));
    }
    const auto v = node.unsigned_number();
    if (!v || *v > max) return std::unexpected(invalid_value(node, name));
    out = *v;
    return {};
}

Result<void> Binder::decode_bool(const Node& node, bool& out) {
    if (node.kind != Node::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
    out = node.boolean;
    return {};
}

Result<void> Binder::decode_string(const Node& node, std::string& out) {
    if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
    out = node.text;
    return {};
}

// Each member is matched against every binding by key or alias, a cost of members × bindings. seen
// is indexed by binding, so a key and its alias in one object count as a duplicate. The first
// failing store ends the walk. Unknown members go to on_unknown_ together with every accepted
// name. Required bindings are checked only after all members are read.
Result<void> Binder::object(const Node& node, std::string_view expected, const std::vector<Binding>& bindings,
                            std::span<const std::string_view> also_known) {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, expected));
    std::vector<bool> seen(bindings.size(), false);
    for (const Member& m : node.members) {
        bool known = false;
        for (std::string_view k : also_known) known = known || m.key == k;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const Binding& b = bindings[i];
            if (m.key != b.key && (b.alias.empty() || m.key != b.alias)) continue;
            if (seen[i])
                return std::unexpected(at_key(m.key_pos, fmt::format("duplicate field `{}`", b.key)));
            seen[i] = true;
            known = true;
            // Kept alive only while this member's store runs.
            Segment segment(*this, m.key);
            if (auto r = b.store(*this, m.value); !r) return r;
            break;
        }
        if (!known && on_unknown_) {
            std::vector<std::string_view> names;
            for (const Binding& b : bindings) {
                names.push_back(b.key);
                if (!b.alias.empty()) names.push_back(b.alias);
            }
            names.insert(names.end(), also_known.begin(), also_known.end());
            on_unknown_(path(), m.key, names);
        }
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        if (bindings[i].required && !seen[i]) {
            const std::string message = fmt::format("missing field `{}`", bindings[i].key);
            return std::unexpected(dialect_ == Dialect::Config ? at(node, message) : Error(message));
        }
    }
    return {};
}

}  // namespace tarvosk::json
