/*
 * Opens run directories. RunDir::open first decides what to do with an existing non-empty root:
 * refuse it, remove it once check_removable approves, or reuse it when resuming. It then creates
 * the root, claims it by making counts/ with a plain mkdir, and makes the remaining
 * subdirectories. check_removable lets --overwrite delete only a directory whose metadata.json
 * reads back as written by tarvosk and which does not hold the working directory. write_metadata
 * serialises the whole record into metadata.json on every call, so each stage rewrites earlier
 * fields too.
 */
#include "run_dir/run_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "run_dir/metadata.hpp"

namespace tarvosk::run_dir {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk::run_dir";

// Carries the error code's numeric value into the project's OS error.
Error system_error(const std::error_code& ec) { return os_error(ec.value()); }

// Directories are created with mode 0777 before the process umask.
Result<void> create_dir_all(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(system_error(ec));
    return {};
}

// True when `inner` is `outer` or lies inside it (both made absolute, with
// symbolic links resolved as far as they exist).
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    // weakly_canonical resolves the part of each path that exists and normalises the rest, so a
    // path not yet created still compares; a failure on either side counts as not inside.
    const fs::path a = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    auto ai = a.begin();
    // Every component of `outer` must match `inner`'s in order. For example, /r/x/deck.toml
    // against /r/x gives true, while /r/xy against /r/x gives false because xy differs from x.
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // the trailing "" of "dir/"
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// Only a directory that holds a run of ours may be removed by --overwrite, and
// never the working directory or one holding it.
Result<void> check_removable(const fs::path& root) {
    std::error_code ec;
    // If the working directory cannot be read, this test is skipped and the metadata test alone
    // decides.
    const fs::path cwd = fs::current_path(ec);
    if (!ec && is_within(cwd, root)) {
        return fail(fmt::format("Refusing to overwrite {}: it is the working directory or one of its parents",
                                debug(root)));
    }
    // A directory without a readable metadata.json, or whose metadata names another program, is
    // refused, so --overwrite cannot delete an arbitrary non-empty folder.
    const fs::path metadata = Layout(root).metadata();
    auto record = RunMetadata::read(metadata);
    if (!record) {
        return fail(std::move(record.error())
                        .context(fmt::format("Refusing to overwrite {}: it is not a tarvosk run directory "
                                             "(its metadata.json cannot be read)",
                                             debug(root))));
    }
    if (record->code.name != "tarvosk") {
        return fail(fmt::format("Refusing to overwrite {}: its metadata.json was written by {}, not tarvosk",
                                debug(root), debug(record->code.name)));
    }
    return {};
}

// Claims the root for this run: "counts" is made with a plain mkdir, which
// exactly one of several runs starting into the same directory can do.
Result<void> claim(const fs::path& root) {
    const fs::path counts = root / layout::kCountsDir;
    // mkdir fails with EEXIST when counts/ already exists; at this point the root was empty or
    // just removed, and open reports that as another run having claimed it.
    if (::mkdir(counts.c_str(), 0777) == 0) return {};
    const int err = errno;
    if (err == EEXIST) {
        return fail(
            fmt::format("Output directory {} was claimed by another run starting at the same time.\n"
                        "Choose a new directory.",
                        debug(root)));
    }
    return fail(os_error(err).context(fmt::format("Cannot create run directory: {}", debug(root))));
}

}  // namespace

Result<RunDir> RunDir::open(const fs::path& root, bool overwrite, bool resume) {
    std::error_code ec;
    // exists reports false on an error, which leaves the outcome to create_dir_all below.
    if (fs::exists(root, ec)) {
        fs::directory_iterator it(root, ec);
        if (ec) return fail(system_error(ec).context(fmt::format("Cannot list {}", debug(root))));
        // Only emptiness is tested: a single entry of any kind makes the root non-empty.
        const bool non_empty = it != fs::directory_iterator();
        if (non_empty) {
            if (overwrite) {
                // Overwrite is tested before resume, so with both set the old directory is
                // removed.
                if (auto r = check_removable(root); !r) return fail(std::move(r.error()));
                fs::remove_all(root, ec);
                if (ec) return fail(system_error(ec).context(fmt::format("Cannot remove {}", debug(root))));
                log::info(kTarget, "Overwriting existing run directory: {}", debug(root));
            } else if (resume) {
                log::warn(kTarget, "Resuming into non-empty run directory: {}", debug(root));
                // Resume skips the claim and only makes sure the subdirectories exist; files
                // already there stay.
                if (auto r = create_subdirs(root); !r) return fail(std::move(r.error()));
                return RunDir(root);
            } else {
                return fail(
                    fmt::format("Output directory {} already exists and is not empty.\n"
                                "Use --overwrite to replace it, or choose a new directory.",
                                debug(root)));
            }
        }
    }
    if (auto r = create_dir_all(root); !r) {
        return fail(
            std::move(r.error()).context(fmt::format("Cannot create run directory: {}", debug(root))));
    }
    // The claim comes after the root exists and before the other subdirectories. Of several runs
    // racing into one empty root, only the one whose mkdir of counts/ succeeds goes on.
    // create_subdirs then finds counts/ present, which create_directories accepts without error.
    if (auto r = claim(root); !r) return fail(std::move(r.error()));
    if (auto r = create_subdirs(root); !r) return fail(std::move(r.error()));
    return RunDir(root);
}

Result<void> RunDir::create_subdirs(const fs::path& root) {
    for (std::string_view name : layout::kSubdirs) {
        if (auto r = create_dir_all(root / name); !r) return r;
    }
    return {};
}

Result<void> RunDir::write_metadata(const RunMetadata& metadata) const {
    const std::string text = json::to_pretty(metadata.to_json());
    if (auto r = json::replace_file(metadata_path(), text); !r) {
        return fail(std::move(r.error()).context("Failed to write metadata.json"));
    }
    return {};
}

// The copy keeps the deck's extension without its dot: deck.yaml gives the stem plus ".yaml", and
// a deck with no extension gets ".toml".
std::string layout::input_deck_name(const fs::path& deck) {
    std::string ext = deck.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty()) ext = "toml";
    return std::string(kInputDeckStem) + "." + ext;
}

std::string run_name(std::string_view output_dir) {
    // The last component that is neither "." nor a root; ".." or nothing gives "run".
    std::string last;
    // Iterating a path yields the root name, the root directory, each name, and an empty part for
    // a trailing slash. For example, "runs/a/" gives runs, a, "" and leaves last as "a". "/"
    // leaves last empty and "a/.." ends on "..", and both give "run".
    for (const std::filesystem::path& part : std::filesystem::path(output_dir)) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = part.has_root_directory() || part.has_root_name() ? std::string() : text;
    }
    if (last.empty() || last == "..") return "run";
    return last;
}

}  // namespace tarvosk::run_dir
