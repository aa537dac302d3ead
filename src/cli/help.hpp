// The top-level help text.
#pragma once

#include <string_view>

namespace tarvosk::cli {

// The help text, byte for byte as `print_help` writes it.
std::string_view help_text();
// Writes the help text to standard output.
void print_help();

}  // namespace tarvosk::cli
