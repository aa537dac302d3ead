// Reading JSON the way every reader of ours does: the text becomes a tree that
// remembers where each value stands, and a Binder maps objects onto records by
// a table of keys (key -> member, an alias, a required flag) with one message
// style: "missing field `x`", "duplicate field `x`", "invalid type: {found},
// expected {what}", "invalid value: …", "invalid length …". Unknown keys are
// ignored (and may be reported).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json_writer.hpp"

namespace tarvosk::json {

// Line and column (1-based) of a byte of the text.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Member;

// One value of a document. Objects keep their members in document order.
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
    Position pos;  // last byte of the value (the closing bracket of arrays and objects)

    bool is_null() const { return kind == Kind::Null; }
    bool is_number() const { return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Float; }
    // The first member called `key`, or none (also for a value that is no object).
    const Node* find(std::string_view key) const;
    // The value as a double, for a number.
    std::optional<double> number() const;
    // The value as an unsigned integer, for a non-negative integer.
    std::optional<std::uint64_t> unsigned_number() const;

    bool operator==(const Node& other) const;
};

struct Member {
    std::string key;
    Position key_pos;  // closing quote of the key
    Node value;
};

// Who wrote the text, which decides how problems are told.
enum class Dialect {
    // A configuration a person wrote: messages end in " at line {} column {}";
    // a repeated key is kept for the binder, which refuses it when the key is
    // known; nesting deeper than 128 levels is refused.
    Config,
    // A file this program wrote (metadata.json, a manifest, a sidecar): a
    // repeated key anywhere is refused while parsing; problems with a value
    // name its field ("… for field `run.argv[2]`"); a null number reads as NaN
    // (non-finite numbers are written as null); nesting deeper than 512 levels
    // is refused.
    Record,
};

// The document, or the parser's message. Linear in the length of the text.
Result<Node> parse_tree(std::string_view text, Dialect dialect);

// A Record-dialect document as nlohmann-json, for readers that walk it freely.
Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text);

// The value for the JSON writer (objects keep their member order).
Value to_value(const Node& node);

// The message of a JSON library exception without the library's own
// "[json.exception.parse_error.101] " tag.
std::string library_message(const std::exception& e);

// ---------------------------------------------------------------------------
// Binding objects onto records.

class Binder;

// Stores one member's value.
using Store = std::function<Result<void>(Binder&, const Node&)>;

// One key of a record: where its value goes, an optional second spelling (giving
// both is a repeated key), and whether it must be present.
struct Binding {
    std::string_view key;
    std::string_view alias = {};
    bool required = false;
    Store store;

    // The same binding, also accepting `other` as its key.
    Binding or_key(std::string_view other) && {
        alias = other;
        return std::move(*this);
    }
};

// A key that must be present. Null is a value like any other (an error for
// most types; NaN for a number of the Record dialect).
template <typename T>
Binding required(std::string_view key, T& target);
// A key that may be absent; absent or null leaves the target empty.
template <typename T>
Binding optional(std::string_view key, std::optional<T>& target);
// A key with a default: absent or null leaves the target as it is.
template <typename T>
Binding defaulted(std::string_view key, T& target);
// A key whose value is stored by `store`.
Binding custom(std::string_view key, bool required, Store store);

class Binder {
public:
    // Called for each key an object does not know: the dotted path of the object
    // ("" at the top), the key, and the keys it knows.
    using OnUnknown = std::function<void(std::string_view table, std::string_view key,
                                         std::span<const std::string_view> known)>;

    explicit Binder(Dialect dialect, OnUnknown on_unknown = {});

    // Reads the members of an object in document order into `bindings`: each
    // known key (or alias) once ("duplicate field `{key}`" for the second), the
    // first problem ends the read; unknown keys go to on_unknown (`also_known`
    // names keys handled elsewhere, such as a variant's tag); then a required key
    // that was missing fails ("missing field `{key}`"). A value that is no object
    // fails with "invalid type: …, expected {expected}".
    Result<void> object(const Node& node, std::string_view expected, const std::vector<Binding>& bindings,
                        std::span<const std::string_view> also_known = {});

    // Decodes a value into a target of one of the supported types: double,
    // float, std::uint64_t, std::uint32_t, bool, std::string, std::array, a
    // std::vector, a std::optional (null: empty), or a record, through a
    // `read_record(Binder&, const Node&, Record&)` found beside the record.
    template <typename T>
    Result<void> decode(const Node& node, T& out);

    // Problems with a value, located the dialect's way.
    Error invalid_type(const Node& node, std::string_view expected) const;
    Error invalid_value(const Node& node, std::string_view expected) const;
    Error at(const Node& node, std::string message) const;
    // A problem with a key (a repeated one).
    Error at_key(Position key_pos, std::string message) const;

    // What a value is, in the words of the messages: "integer `5`", "floating
    // point `1.5`", "string \"x\"", "boolean `true`", "null", "sequence", "map".
    static std::string describe(const Node& node);

    Dialect dialect() const { return dialect_; }

private:
    Result<void> decode_f64(const Node& node, double& out);
    Result<void> decode_unsigned(const Node& node, std::uint64_t max, std::string_view name,
                                 std::uint64_t& out);
    Result<void> decode_bool(const Node& node, bool& out);
    Result<void> decode_string(const Node& node, std::string& out);
    std::string path() const;

    // Keeps a path segment ("key" or "[i]") while a member or item is read.
    class Segment {
    public:
        Segment(Binder& binder, std::string segment) : binder_(binder) {
            binder_.path_.push_back(std::move(segment));
        }
        ~Segment() { binder_.path_.pop_back(); }
        Segment(const Segment&) = delete;
        Segment& operator=(const Segment&) = delete;

    private:
        Binder& binder_;
    };

    Dialect dialect_;
    OnUnknown on_unknown_;
    std::vector<std::string> path_;
};

// ---------------------------------------------------------------------------

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
}  // namespace detail

template <typename T>
Result<void> Binder::decode(const Node& node, T& out) {
    if constexpr (std::is_same_v<T, double>) {
        return decode_f64(node, out);
    } else if constexpr (std::is_same_v<T, float>) {
        double v = 0.0;
        if (auto r = decode_f64(node, v); !r) return r;
        out = static_cast<float>(v);
        return {};
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return decode_unsigned(node, UINT64_MAX, "u64", out);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        std::uint64_t v = 0;
        if (auto r = decode_unsigned(node, UINT32_MAX, "u32", v); !r) return r;
        out = static_cast<std::uint32_t>(v);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        return decode_bool(node, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return decode_string(node, out);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (node.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        if (auto r = decode(node, v); !r) return r;
        out = std::move(v);
        return {};
    } else if constexpr (detail::IsArray<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        const std::string expected = "an array of length " + std::to_string(n);
        if (node.kind != Node::Kind::Array) return std::unexpected(invalid_type(node, expected));
        if (node.items.size() != n) {
            return std::unexpected(
                at(node, "invalid length " + std::to_string(node.items.size()) + ", expected " + expected));
        }
        T values{};
        for (std::size_t i = 0; i < n; ++i) {
            Segment item(*this, "[" + std::to_string(i) + "]");
            if (auto r = decode(node.items[i], values[i]); !r) return r;
        }
        out = values;
        return {};
    } else if constexpr (detail::IsVector<T>::value) {
        if (node.kind != Node::Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
        T values;
        values.reserve(node.items.size());
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            Segment item(*this, "[" + std::to_string(i) + "]");
            typename T::value_type v{};
            if (auto r = decode(node.items[i], v); !r) return r;
            values.push_back(std::move(v));
        }
        out = std::move(values);
        return {};
    } else {
        return read_record(*this, node, out);
    }
}

template <typename T>
Binding required(std::string_view key, T& target) {
    return Binding{key, {}, true, [&target](Binder& b, const Node& n) { return b.decode(n, target); }};
}

template <typename T>
Binding optional(std::string_view key, std::optional<T>& target) {
    return Binding{key, {}, false, [&target](Binder& b, const Node& n) { return b.decode(n, target); }};
}

template <typename T>
Binding defaulted(std::string_view key, T& target) {
    return Binding{key, {}, false, [&target](Binder& b, const Node& n) -> Result<void> {
                       if (n.is_null()) return {};
                       return b.decode(n, target);
                   }};
}

}  // namespace tarvosk::json
