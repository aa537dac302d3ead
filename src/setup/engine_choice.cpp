/*
 * Turns the backend and thread-count texts of a run into an EngineChoice: parse_backend maps one
 * text to a Backend, and engine_choice takes the command line's backend before the deck's, leaving
 * Auto and zero threads when neither text is given.
 */
#include "setup/engine_choice.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/format.hpp"

namespace tarvosk::setup {

Result<Backend> parse_backend(std::string_view text) {
    if (text == "auto") return Backend::Auto;
    if (text == "vulkan") return Backend::Vulkan;
    if (text == "cpu") return Backend::Cpu;
    return fail(fmt::format("invalid backend {}: expected auto, vulkan or cpu", debug(text)));
}

Result<EngineChoice> engine_choice(const std::optional<std::string>& cli_backend,
                                   const std::optional<std::string>& deck_backend,
                                   const std::optional<std::string>& cli_threads) {
    EngineChoice choice;
    // The command line's text wins even when the deck also has one, and a bad text in whichever is
    // taken fails the whole choice.
    if (const auto& backend = cli_backend ? cli_backend : deck_backend) {
        auto b = parse_backend(*backend);
        if (!b) return fail(std::move(b.error()));
        choice.backend = *b;
    }
    if (cli_threads) {
        const std::string& t = *cli_threads;
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // Trailing characters, a sign, overflow and 0 all fail.
        if (ec != std::errc() || end != t.data() + t.size() || n == 0) {
            return fail(fmt::format("invalid thread count {}: expected a whole number from 1", debug(t)));
        }
        choice.threads = n;
    }
    return choice;
}

}  // namespace tarvosk::setup
