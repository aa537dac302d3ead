/*
 * Renders an Error's message chain as text. report gives the multi-line fatal form with a "Caused
 * by:" list, one_line joins the messages with ": ", and os_error builds a message from an errno
 * value.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarvosk {

namespace {

// Appends one cause, continuing a multi-line text under its first character.
void append_cause(std::string& out, std::string_view first_prefix, std::string_view cont_prefix,
                  std::string_view text) {
    out += first_prefix;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t nl = text.find('\n', start);
        // On the last line nl is npos, and substr with npos takes the rest of the text.
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!first) {
            out += '\n';
            out += cont_prefix;
        }
        out += line;
        first = false;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

std::string Error::report() const {
    if (chain_.empty()) return {};
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    // Numbering starts at 0 for the first cause and is used only when there are two or more
    // causes; three messages print their causes as "    0: " and "    1: ".
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += '\n';
        if (numbered) {
            append_cause(out, fmt::format("{:>5}: ", i - 1), "       ", chain_[i]);
        } else {
            append_cause(out, "    ", "    ", chain_[i]);
        }
    }
    return out;
}

Error os_error(int errnum) {
    return Error(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

Error last_os_error() { return os_error(errno); }

std::string Error::one_line() const {
    std::string out;
    for (const std::string& message : chain_) {
        if (!out.empty()) out += ": ";
        out += message;
    }
    return out;
}

}  // namespace tarvosk
