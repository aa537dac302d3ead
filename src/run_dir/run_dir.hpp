// A run directory: the deck copy, resolved_config.json, metadata.json, log.txt,
// counts/, images/ and tables/ under one root chosen by the caller (the names
// are Layout's).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "run_dir/layout.hpp"

namespace tarvosk::run_dir {

// A run's name: the last normal component of its output directory ("runs/a/"
// gives "a"), "run" when there is none ("", ".", "..", "/").
std::string run_name(std::string_view output_dir);

struct RunMetadata;

class RunDir {
public:
    // Opens or creates the root. A non-empty existing root is removed first with
    // `overwrite`, reused as it is with `resume` (overwrite wins), and refused
    // otherwise, before anything is written into it.
    static Result<RunDir> open(const std::filesystem::path& root, bool overwrite, bool resume);

    // counts/, images/ and tables/ under the root, in that order.
    static Result<void> create_subdirs(const std::filesystem::path& root);

    // Replaces ROOT/metadata.json with the whole record in one write.
    Result<void> write_metadata(const RunMetadata& metadata) const;

    const std::filesystem::path& root() const { return root_; }
    Layout layout() const { return Layout(root_); }
    std::filesystem::path metadata_path() const { return layout().metadata(); }
    std::filesystem::path radiograph_png_path() const { return layout().radiograph_png(); }

private:
    explicit RunDir(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

}  // namespace tarvosk::run_dir
