// Provenance helpers for metadata.json: input-file digests and the host name.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tarvosk::run_dir {

// Lower-case hexadecimal SHA-256 (64 characters) of the whole file (a regular file), read in
// pieces. Failure: "Cannot read {path:?} for SHA-256" over the system error.
Result<std::string> sha256_file(const std::filesystem::path& path);

// This machine's host name, as the hostname command prints it, trimmed of
// surrounding white space; "unknown" when it cannot be had or is not UTF-8.
std::string hostname();

}  // namespace tarvosk::run_dir
