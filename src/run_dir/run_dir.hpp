// A run directory: the deck copy, resolved_config.json, metadata.json, log.txt,
// counts/, images/ and tables/ under one root chosen by the caller (the names
// are Layout's).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "run_dir/layout.hpp"
#include "run_dir/lock.hpp"

namespace tarvosk::run_dir {

// A run's name: the last normal component of its output directory ("runs/a/"
// gives "a"), "run" when there is none ("", ".", "..", "/").
std::string run_name(std::string_view output_dir);

struct RunMetadata;

// True when `inner` is `outer` or lies inside it (both made absolute, with
// symbolic links resolved as far as they exist).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// --overwrite may remove `root` only when it is neither the working directory
// nor one holding it: "Refusing to overwrite {root:?}: it is the working
// directory or one of its parents".
Result<void> check_not_working_directory(const std::filesystem::path& root);

// ... and only when it holds a run of ours (a metadata.json written by tarvosk);
// both checks.
Result<void> check_removable(const std::filesystem::path& root);

class RunDir {
public:
    // Opens or creates the root. A non-empty existing root is removed first with
    // `overwrite`, reused as it is with `resume` (overwrite wins), and refused
    // otherwise, before anything is written into it. The opened directory is
    // locked for as long as this object (or a copy) lives: a root another
    // process holds is neither resumed nor removed.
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
    RunDir(std::filesystem::path root, DirectoryLock lock)
        : root_(std::move(root)), lock_(std::make_shared<DirectoryLock>(std::move(lock))) {}
    std::filesystem::path root_;
    std::shared_ptr<DirectoryLock> lock_;
};

}  // namespace tarvosk::run_dir
