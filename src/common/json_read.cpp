#include "common/json_read.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace tarvosk::json {

namespace {

using Json = nlohmann::json;

// Nesting deeper than this is refused: the tree is torn down recursively.
constexpr std::size_t kMaxDepth = 512;

// Builds the document from parser events, keeping one key set per open
// object, so a repeated key is found in constant time per member and the
// whole read stays linear in the size of the text.
class DomBuilder {
public:
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }  // never produced by the JSON lexer

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& k) {
        Frame& f = stack_.back();
        if (!f.keys.insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        f.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = library_message(ex);
        return false;
    }

    Json take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        Json value;
        std::string key;                      // the member being read (objects)
        std::unordered_set<std::string> keys;  // keys seen so far (objects)
    };

    bool put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.value.is_object()) {
            f.value.emplace(std::move(f.key), std::move(v));
        } else {
            f.value.push_back(std::move(v));
        }
        return true;
    }
    bool open(Json v) {
        if (stack_.size() >= kMaxDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        stack_.push_back(Frame{std::move(v), {}, {}});
        return true;
    }
    bool close() {
        Json v = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(v));
    }

    std::vector<Frame> stack_;
    Json root_;
    std::string error_;
};

}  // namespace

std::string library_message(const std::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed tag
    // names the library's exception class, which says nothing to a user.
    if (what.starts_with("[json.exception.")) {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text) {
    DomBuilder builder;
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &builder);
    } catch (const std::exception& e) {
        return fail(library_message(e));
    }
    if (!ok) return fail(builder.error());
    return builder.take_root();
}

}  // namespace tarvosk::json
