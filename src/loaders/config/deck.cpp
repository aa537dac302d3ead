#include "loaders/config/deck.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/format.hpp"

namespace tarvosk::loaders::config {

Result<DeckConfig> parse_deck_text(std::string_view) { return fail("deck reading is not implemented yet"); }

Result<DeckConfig> parse_deck(std::string_view text, const std::filesystem::path& path) {
    auto deck = parse_deck_text(text);
    if (!deck) return fail(std::move(deck.error()).context(fmt::format("Failed to parse deck: {}", debug(path))));
    return deck;
}

namespace {

// The whole file as text, or the system error.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

Result<DeckConfig> load_deck(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Failed to read deck: {}", debug(path))));
    return parse_deck(*text, path);
}

Result<DeckConfig> DeckConfig::parse(std::string_view text, const std::filesystem::path& path) {
    return parse_deck(text, path);
}

Result<DeckConfig> DeckConfig::load(const std::filesystem::path& path) { return load_deck(path); }

}  // namespace tarvosk::loaders::config
