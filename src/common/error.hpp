// Errors as values: a chain of messages, outermost context first.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvosk {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context message (the new top of the chain).
    Error context(std::string outer) const& {
        Error e;
        e.chain_.reserve(chain_.size() + 1);
        e.chain_.push_back(std::move(outer));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }

    // The chain as printed for a fatal error after "Error: ": the top message,
    // then (when there are causes) an empty line, "Caused by:" and the causes
    // indented by four spaces, numbered "{:>5}: " when there are two or more.
    std::string report() const;
    // The chain on one line, "top: cause: cause" (for a record such as a manifest).
    std::string one_line() const;

private:
    std::vector<std::string> chain_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An operating-system error in the usual form: "No such file or directory (os error 2)".
Error os_error(int errnum);
// The same for the current errno.
Error last_os_error();

}  // namespace tarvosk
