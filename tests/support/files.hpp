// Scratch directories and whole-file writes for tests that build fixtures on
// disk (tests only). Reading back: run_binary.hpp's read_file_bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tarvosk::testing {

// An empty directory named `name` under a directory of this test process (so
// test programs running at the same time never share one).
inline std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("tarvosk_" + std::to_string(::getpid())) /
                     ("tarvosk_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Writes the bytes, creating missing parent directories.
inline void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tarvosk::testing
