// UTF-8 validity of byte strings (file names, command output).
#pragma once

#include <string_view>

namespace tarvosk {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace tarvosk
