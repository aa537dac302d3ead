/*
 * Turns TOML parse failures into user-facing messages and finds the key a duplicate-key error
 * points at. format_toml_error quotes the offending line under a line-number gutter, cuts long
 * lines around the marked place, shows each character through printable, and draws a caret marker
 * under the span before a one-line detail. find_duplicate_key runs KeyScanner over the text up to
 * the error position and returns the last key definition or table header it saw there, with its
 * table. Columns everywhere are counted in UTF-8 characters, not bytes, by skipping continuation
 * bytes.
 */
#include "loaders/config/toml_error.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/format.hpp"
#include <vector>

namespace tarvosk::loaders::config {

namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx and never starts a character, so counting
// the other bytes counts code points.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters rather than bytes, e.g. "aé" is three bytes but two characters; TomlSpan columns are
// compared against this count.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

// Line `number` (1-based) of the text without its line break; empty past the end.
std::string_view line_of(std::string_view text, std::size_t number) {
    // Both number 0 and number 1 yield the first line, since the loop below does not run for
    // either.
    std::size_t start = 0;
    for (std::size_t k = 1; k < number; ++k) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::string_view line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    // A CRLF file would otherwise echo a stray carriage return at the end of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The detail is one line: control characters that a library message may carry
// are shown escaped.
std::string one_line(std::string_view detail) {
    std::string out;
    for (char c : detail) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Joins the first `count` parts with dots; `count` must not exceed parts.size(). Callers pass all
// parts but the last to name the enclosing table.
std::string join_dotted(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
        if (k) out += '.';
        out += parts[k];
    }
    return out;
}

// A small scanner over TOML text that knows just enough of the grammar (headers,
// dotted and quoted keys, strings, inline tables, arrays, comments) to tell which
// key definition is at a given place and which table holds it.
class KeyScanner {
public:
    KeyScanner(std::string_view text, const TomlSpan& limit) : s_(text), limit_(limit) {}

    // Dispatches on context: at top level a '[' starts a header and anything else is key = value
    // in the current table; inside an inline table '}' closes it and keys extend the frame's path;
    // inside an array '}'-free values are read with the array's path. Scanning stops at the limit,
    // so the result is the last definition at or before it, or none.
    std::optional<DuplicateKey> run() {
        while (!done() && !past_limit()) {
            const std::size_t start = i_;
            skip_space(true);
            if (done() || past_limit()) break;
            if (stack_.empty()) {
                if (peek() == '[') {
                    header();
                } else {
                    key_value(table_);
                }
            } else if (stack_.back().inline_table) {
                if (peek() == '}') {
                    close_frame();
                } else if (peek() == ',') {
                    advance();
                } else {
                    key_value(stack_.back().path);
                }
            } else {
                if (peek() == ']') {
                    close_frame();
                } else if (peek() == ',') {
                    advance();
                } else {
                    value(stack_.back().path);
                }
            }
            if (i_ == start) advance();  // never stall on text the scanner does not know
        }
        return last_;
    }

private:
    // One open inline table or array; `path` is the key path of the value it belongs to, which
    // nested keys extend.
    struct Frame {
        bool inline_table;
        std::vector<std::string> path;
    };

    bool done() const { return i_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    // The limit is inclusive: a definition starting exactly at the error's line and column is
    // still scanned.
    bool past_limit() const {
        return line_ > limit_.line || (line_ == limit_.line && column_ > limit_.column);
    }

    // The column moves once per character, after its last byte: for "é" (two bytes) the first byte
    // is followed by a continuation byte and does not count, the second does.
    void advance() {
        if (done()) return;
        if (s_[i_] == '\n') {
            ++line_;
            column_ = 1;
        } else if (i_ + 1 >= s_.size() || !is_continuation(static_cast<unsigned char>(s_[i_ + 1]))) {
            ++column_;
        }
        ++i_;
    }

    // A comment is consumed up to, not including, its newline, which is then kept unless
    // `newlines` is true.
    void skip_space(bool newlines) {
        while (!done()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
                advance();
            } else if (c == '#') {
                while (!done() && peek() != '\n') advance();
            } else {
                break;
            }
        }
    }

    void skip_line() {
        while (!done() && peek() != '\n') advance();
    }

    // A string of any of the four kinds; returns its text (escapes other than
    // \" and \\ kept as written, which is all a key name needs).
    std::string string_literal() {
        const char quote = peek();
        const bool basic = quote == '"';
        std::string out;
        // In a multi-line basic string a backslash and the byte after it are skipped together, so
        // an escaped quote cannot end the string; one or two quotes right after the closing triple
        // are consumed with it and not added to the text.
        if (peek(1) == quote && peek(2) == quote) {
            for (int k = 0; k < 3; ++k) advance();
            while (!done()) {
                if (basic && peek() == '\\') {
                    advance();
                    advance();
                    continue;
                }
                if (peek() == quote && peek(1) == quote && peek(2) == quote) {
                    for (int k = 0; k < 3; ++k) advance();
                    for (int k = 0; k < 2 && peek() == quote; ++k) advance();
                    break;
                }
                out += peek();
                advance();
            }
            return out;
        }
        advance();
        while (!done() && peek() != quote && peek() != '\n') {
            if (basic && peek() == '\\' && (peek(1) == '"' || peek(1) == '\\')) advance();
            out += peek();
            advance();
        }
        if (peek() == quote) advance();
        return out;
    }

    static bool bare_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    }

    // A possibly dotted key; its span runs from its first to its last character.
    std::vector<std::string> key(TomlSpan& span) {
        std::vector<std::string> parts;
        span = TomlSpan{line_, column_, 1};
        std::size_t end_column = column_;
        while (!done()) {
            skip_space(false);
            if (peek() == '"' || peek() == '\'') {
                parts.push_back(string_literal());
            } else if (bare_key_char(peek())) {
                std::string part;
                while (!done() && bare_key_char(peek())) {
                    part += peek();
                    advance();
                }
                parts.push_back(std::move(part));
            } else {
                break;
            }
            end_column = column_;
            skip_space(false);
            if (peek() != '.') break;
            advance();
        }
        if (line_ == span.line && end_column > span.column) span.width = end_column - span.column;
        return parts;
    }

    // The last part is the key and the others its table, so header `[a.b]` records key b in table
    // a; an empty key records nothing.
    void record(const TomlSpan& where, const std::vector<std::string>& full) {
        if (full.empty()) return;
        last_ = DuplicateKey{where, full.back(), join_dotted(full, full.size() - 1)};
    }

    // The recorded span covers the header from '[' through its closing bracket or brackets; table_
    // then holds the header's path for the keys that follow, and the rest of the line is skipped.
    void header() {
        const TomlSpan start{line_, column_, 1};
        advance();
        const bool array_of_tables = peek() == '[';
        if (array_of_tables) advance();
        TomlSpan key_span;
        std::vector<std::string> parts = key(key_span);
        skip_space(false);
        if (peek() == ']') advance();
        if (array_of_tables && peek() == ']') advance();
        TomlSpan where = start;
        if (line_ == start.line && column_ > start.column) where.width = column_ - start.column;
        record(where, parts);
        table_ = std::move(parts);
        skip_line();
    }

    // The full path is the context plus the dotted key; a missing '=' is tolerated. The rest of
    // the line is skipped only at top level; when the value opened a frame the stack is non-empty
    // and scanning continues inside it.
    void key_value(const std::vector<std::string>& context) {
        TomlSpan where;
        std::vector<std::string> parts = key(where);
        if (parts.empty()) return;
        std::vector<std::string> full = context;
        full.insert(full.end(), parts.begin(), parts.end());
        record(where, full);
        skip_space(false);
        if (peek() == '=') advance();
        value(full);
        if (stack_.empty()) skip_line();
    }

    // An opening '{' or '[' only pushes a frame; its contents are read by later iterations of run.
    // Strings go through string_literal so brackets and '#' inside them are not taken as
    // structure.
    void value(const std::vector<std::string>& path) {
        skip_space(false);
        const char c = peek();
        if (c == '{' || c == '[') {
            advance();
            stack_.push_back(Frame{c == '{', path});
        } else if (c == '"' || c == '\'') {
            string_literal();
        } else {
            while (!done()) {
                const char d = peek();
                if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == ' ' || d == '\t' ||
                    d == '\r')
                    break;
                advance();
            }
        }
    }

    // Closing the outermost frame returns to top level, where the remainder of the line (a
    // comment) is skipped.
    void close_frame() {
        advance();
        stack_.pop_back();
        if (stack_.empty()) skip_line();
    }

    std::string_view s_;
    TomlSpan limit_;
    // Byte offset into s_; line_ and column_ are 1-based, column_ in characters.
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
    std::vector<std::string> table_;
    std::vector<Frame> stack_;
    std::optional<DuplicateKey> last_;
};

}  // namespace

namespace {

// Characters of the offending line shown at most, and before the marked one
// when the line has to be cut.
constexpr std::size_t kEchoChars = 120;
constexpr std::size_t kEchoLead = 40;

// The characters of `line` from `first` (0-based) on, at most `count` of them.
std::vector<std::string_view> chars_of(std::string_view line, std::size_t first, std::size_t count) {
    std::vector<std::string_view> out;
    std::size_t index = 0;
    std::size_t i = 0;
    while (i < line.size() && out.size() < count) {
        std::size_t j = i + 1;
        while (j < line.size() && is_continuation(static_cast<unsigned char>(line[j]))) ++j;
        if (index++ >= first) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::string format_toml_error(std::string_view text, const TomlSpan& where, std::string_view detail) {
    const std::string_view line = line_of(text, where.line);
    const std::string number = std::to_string(where.line);
    const std::string gutter(number.size() + 1, ' ');
    const std::size_t line_chars = char_count(line);
    // Characters from the marked column to the line end, inclusive; zero when the column lies past
    // the end.
    const std::size_t rest = line_chars >= where.column ? line_chars - where.column + 1 : 0;
    // Width 0 means to the end of the line; e.g. a 10-character line, column 8, width 0 gives
    // width 3.
    std::size_t width = where.width == 0 ? rest : std::min(where.width, rest);
    width = std::max<std::size_t>(width, 1);

    // A long line is cut around the marked place; every character is shown in
    // a form that cannot act on the terminal, and the marker follows the forms.
    std::size_t first = 0;
    // A 300-character line marked at column 200 gives first = min(159, 180) = 159: characters 160
    // to 279 are shown, the marked one at display column 41 after the ellipsis.
    if (line_chars > kEchoChars && where.column > kEchoLead + 1) {
        first = std::min(where.column - 1 - kEchoLead, line_chars - kEchoChars);
    }
    const auto chars = chars_of(line, first, kEchoChars);
    const std::size_t end = first + chars.size();  // characters up to the last one shown
    std::string shown = first > 0 ? "…" : "";
    std::size_t marker_at = first > 0 ? 1 : 0;  // display columns before the marker
    std::size_t marker_width = 0;
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const std::string c = printable(chars[k]);
        // A character printable leaves unchanged takes one display column; a replaced one takes as
        // many columns as its replacement has bytes.
        const std::size_t w = c == chars[k] ? 1 : c.size();
        const std::size_t column = first + k + 1;
        if (column < where.column) {
            marker_at += w;
        } else if (column < where.column + width) {
            marker_width += w;
        }
        shown += c;
    }
    if (end < line_chars) shown += "…";
    // A marked column beyond the last shown character moves the marker past it by the remaining
    // distance.
    if (where.column > end + 1) marker_at += where.column - 1 - end;
    marker_width = std::max<std::size_t>(marker_width, 1);

    std::string out = fmt::format("TOML parse error at line {}, column {}\n", where.line, where.column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", number, shown);
    // The extra space matches the space after '|' on the quoted line.
    out += gutter + "|" + std::string(marker_at + 1, ' ') + std::string(marker_width, '^') + "\n";
    out += one_line(detail);
    return out;
}

// True when the column lies beyond the line's last character, e.g. an error reported at the line
// break.
bool past_line_end(std::string_view text, const TomlSpan& where) {
    return where.column > char_count(line_of(text, where.line));
}

std::string DuplicateKey::message() const {
    if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
    return fmt::format("duplicate key `{}` in table `{}`", key, table);
}

// The scan stops at the error position, so the result names the key defined at or last before it.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text, const TomlSpan& error_at) {
    return KeyScanner(text, error_at).run();
}

}  // namespace tarvosk::loaders::config
