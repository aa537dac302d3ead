// Writing whole byte ranges to file descriptors.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace tarvosk {

// Writes every byte, retrying short writes and interrupted calls; a failure is
// the system's error ("No space left on device (os error 28)").
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace tarvosk
