// Run directories: opening rules, metadata.json layout and read-back, SHA-256
// provenance and the host name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/build_info.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "run_dir/lock.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/provenance.hpp"
#include "run_dir/outputs.hpp"
#include "run_dir/run_dir.hpp"
#include "support/log_capture.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using namespace tarvosk::run_dir;

namespace {

// Builds a path unique to this process under the system temp directory, so concurrent test
// binaries never share files. Any leftover from an earlier use of the same name is removed, but
// only the parent is created. The returned path therefore does not exist yet, which lets callers
// see what open creates. For example, "fresh" becomes <temp>/tarvosk_test_run_dir_<pid>/fresh.
fs::path scratch(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tarvosk_test_run_dir_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    return dir;
}

// Binary mode keeps the bytes unchanged, and the temporary stream flushes and closes at the end of
// the statement. The file is therefore complete before the next line reads it.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Expected messages use this form wherever the code under test quotes a path through debug(). The
// refusal cases below show that this form wraps the path in double quotes.
std::string debug_path(const fs::path& path) { return tarvosk::debug(path); }

// Reads the whole file byte for byte. A missing file yields an empty string rather than an error,
// so callers compare against exact contents.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True only when all three output subdirectories exist and are directories. A plain file with one
// of these names does not count.
bool has_subdirs(const fs::path& root) {
    return fs::is_directory(root / "counts") && fs::is_directory(root / "images") &&
           fs::is_directory(root / "tables");
}

// The metadata.json a run of ours leaves at its start.
std::string run_metadata_text() {
    // Produces the same text a fresh run writes, so a directory seeded with it passes the check
    // that it belongs to tarvosk.
    return json::to_pretty(RunMetadata::new_running("run", "deck.toml", {"tarvosk", "run"}).to_json());
}

// Counts direct children only, and the lock file is one of them. Subdirectory contents are not
// counted, so the expected totals stay small and exact.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// A missing root with missing parents and an existing empty root must both open, get the three
// subdirectories and produce no log lines.
TEST(RunDirOpen, FreshAndEmptyDirectories) {
    tarvosk::testing::LogCapture logs;
    const fs::path fresh = scratch("fresh") / "a" / "b";
    {
        // The two flags are overwrite and resume, in that order. With both false, only a missing
        // or empty root may be opened.
        auto dir = RunDir::open(fresh, false, false);
        ASSERT_TRUE(dir.has_value()) << dir.error().report();
        EXPECT_TRUE(has_subdirs(fresh));
        EXPECT_EQ(entries(fresh), 4u);  // counts, images, tables and the lock while the run holds it
        EXPECT_EQ(dir->radiograph_png_path(), fresh / "images" / "radiograph.png");
    }
    // Once the RunDir leaves scope the lock file is removed, leaving just counts, images and
    // tables.
    EXPECT_EQ(entries(fresh), 3u);

    const fs::path empty = scratch("empty");
    fs::create_directories(empty);
    // An empty directory that already exists is accepted without --overwrite.
    ASSERT_TRUE(RunDir::open(empty, false, false).has_value());
    EXPECT_TRUE(has_subdirs(empty));
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RunDirOpen, NonEmptyIsRefusedBeforeAnythingIsWritten) {
    const fs::path root = scratch("non_empty");
    fs::create_directories(root);
    write_text(root / "keep.txt", "data");
    auto dir = RunDir::open(root, false, false);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().report(), "Output directory \"" + root.string() +
                                        "\" already exists and is not empty.\n"
                                        "Use --overwrite to replace it, or choose a new directory.");
    // Only keep.txt remains after the refusal, so the emptiness check runs before any subdirectory
    // or lock file is created.
    EXPECT_EQ(entries(root), 1u);
    EXPECT_EQ(read_text(root / "keep.txt"), "data");
}

TEST(RunDirOpen, OverwriteAndResume) {
    struct Case {
        const char* name;
        bool overwrite, resume;
        bool keeps_file;
        log::Level level;
        const char* message;
    };
    // Each directory holds a genuine metadata.json and an images subdirectory. When both flags are
    // set, overwrite wins: the file is removed and the message is logged at Info. Resume alone
    // keeps the file and logs a warning.
    const Case cases[] = {
        {"overwrite", true, false, false, log::Level::Info, "Overwriting existing run directory: "},
        {"resume", false, true, true, log::Level::Warn, "Resuming into non-empty run directory: "},
        {"both", true, true, false, log::Level::Info, "Overwriting existing run directory: "},
    };
    for (const auto& c : cases) {
        const fs::path root = scratch(c.name);
        fs::create_directories(root / "images");
        write_text(root / "metadata.json", run_metadata_text());
        tarvosk::testing::LogCapture logs;
        auto dir = RunDir::open(root, c.overwrite, c.resume);
        ASSERT_TRUE(dir.has_value()) << c.name;
        EXPECT_EQ(fs::exists(root / "metadata.json"), c.keeps_file) << c.name;
        EXPECT_TRUE(has_subdirs(root)) << c.name;
        ASSERT_EQ(logs.lines().size(), 1u) << c.name;
        EXPECT_EQ(logs.lines()[0].level, c.level) << c.name;
        EXPECT_EQ(logs.lines()[0].target, "tarvosk::run_dir");
        // The logged message is the fixed prefix followed by the root in double quotes.
        EXPECT_EQ(logs.lines()[0].message, c.message + ("\"" + root.string() + "\"")) << c.name;
    }
}

// --overwrite removes only a run directory of ours, and never the working
// directory or one that holds it; whatever it refuses is left untouched.
TEST(RunDirOpen, OverwriteRemovesOnlyRunDirectories) {
    const fs::path base = scratch("overwrite_refusals");
    struct Case {
        const char* name;
        std::string metadata;  // empty: none
        std::string message;   // "{root}" stands for the root in debug form
    };
    // Renames the code record's name member. The search text is exactly 17 characters long, and
    // "run_name" cannot match it because no quote comes before its "name".
    std::string foreign = run_metadata_text();
    foreign.replace(foreign.find("\"name\": \"tarvosk\""), 17, "\"name\": \"other\"");
    const Case cases[] = {
        {"plain", "",
         "Refusing to overwrite {root}: it is not a tarvosk run directory (its metadata.json cannot be read)"},
        {"not_ours", "{}",
         "Refusing to overwrite {root}: it is not a tarvosk run directory (its metadata.json cannot be read)"},
        {"foreign", foreign, "Refusing to overwrite {root}: its metadata.json was written by \"other\", not tarvosk"},
    };
    for (const auto& c : cases) {
        const fs::path root = base / c.name;
        fs::create_directories(root);
        write_text(root / "deck.toml", "keep");
        // An empty metadata string means no file is written. Both that case and "{}" must give the
        // same cannot-be-read message, because "{}" lacks every required field.
        if (!c.metadata.empty()) write_text(root / "metadata.json", c.metadata);
        auto dir = RunDir::open(root, true, false);
        ASSERT_FALSE(dir.has_value()) << c.name;
        std::string want = c.message;
        // Replaces the 6-character placeholder with the quoted root.
        want.replace(want.find("{root}"), 6, "\"" + root.string() + "\"");
        EXPECT_EQ(dir.error().message(), want) << c.name;
        // deck.toml is still intact after every refusal, so nothing is deleted before the check
        // fails.
        EXPECT_EQ(read_text(root / "deck.toml"), "keep") << c.name;
    }

    // The working directory and its parents, even when they hold a run.
    const fs::path run = base / "run";
    fs::create_directories(run / "sub");
    write_text(run / "metadata.json", run_metadata_text());
    const fs::path cwd = fs::current_path();
    // Each pair is a working directory and the target passed to open. The run is named as "." and
    // by path, and as the parent of sub by ".." and by path. The check must therefore compare
    // resolved locations, not spellings.
    const std::pair<fs::path, fs::path> places[] = {{run, "."}, {run, run}, {run / "sub", ".."}, {run / "sub", run}};
    for (const auto& [where, target] : places) {
        // Changes the working directory for the whole process; it is restored after the loop.
        fs::current_path(where);
        {
            auto dir = RunDir::open(target, true, false);
            ASSERT_FALSE(dir.has_value()) << target;
            EXPECT_EQ(dir.error().message(),
                      "Refusing to overwrite " + debug_path(target) +
                          ": it is the working directory or one of its parents")
                << target;
        }
    }
    fs::current_path(cwd);
    // The run's metadata survives all four refusals.
    EXPECT_TRUE(fs::exists(run / "metadata.json"));
}

// Runs started together into one new directory: exactly one of them gets it.
TEST(RunDirOpen, ConcurrentOpensClaimTheDirectoryOnce) {
    // Twenty rounds make a rare interleaving more likely to appear, and scratch gives each round a
    // missing root again.
    for (int round = 0; round < 20; ++round) {
        const fs::path root = scratch("race") / "run";
        // ready acts as a spin barrier and won counts successful opens. claimed_message counts
        // losers that got either expected refusal, so an unexpected error leaves the sum below
        // four.
        std::atomic<int> ready{0}, won{0}, claimed_message{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++ready;
                // Busy-waiting until all four threads exist makes their opens overlap as closely
                // as possible.
                while (ready < 4) {
                }
                auto dir = RunDir::open(root, false, false);
                // A loser may see either refusal. Both are accepted, and any other failure goes
                // uncounted and fails the round.
                if (dir) {
                    ++won;
                } else if (dir.error().message().find("was claimed by another run") != std::string::npos ||
                           dir.error().message().find("already exists and is not empty") != std::string::npos) {
                    ++claimed_message;
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(won.load(), 1) << "round " << round;
        // The three other threads must each have been refused with one of the two claim messages.
        ASSERT_EQ(claimed_message.load(), 3) << "round " << round;
    }
}

// A directory a live run holds is neither resumed nor removed by another; the
// refusal names the holder, and the lock goes with the run.
TEST(RunDirLock, HeldDirectoryIsNeitherResumedNorRemoved) {
    const fs::path root = scratch("held");
    // Held in an optional so the first RunDir outlives the scope that opened it and can be reset
    // at a chosen point.
    std::optional<RunDir> first;
    {
        auto opened = RunDir::open(root, false, false);
        ASSERT_TRUE(opened.has_value()) << opened.error().report();
        first.emplace(std::move(*opened));
    }
    // The written metadata must survive each refused open below.
    ASSERT_TRUE(
        first->write_metadata(RunMetadata::new_running("held", "deck.toml", {"tarvosk"})).has_value());
    // The pid is this process's because the first open ran here. The message goes on with the
    // start time, which varies, so only the prefix is compared.
    const std::string holder = "Run directory " + debug_path(root) +
                               " is in use by another tarvosk process (pid " + std::to_string(::getpid()) +
                               " on " + hostname() + " since ";
    // These are every flag combination except plain open; a plain open would be refused as
    // non-empty before the lock matters.
    const std::pair<bool, bool> modes[] = {{false, true}, {true, false}, {true, true}};
    for (const auto& [overwrite, resume] : modes) {
        auto second = RunDir::open(root, overwrite, resume);
        ASSERT_FALSE(second.has_value()) << overwrite << resume;
        EXPECT_TRUE(second.error().message().starts_with(holder)) << second.error().message();
        EXPECT_TRUE(fs::exists(root / "metadata.json"));
    }
    // A copy keeps the lock; the last one lets it go.
    std::optional<RunDir> copy = *first;
    first.reset();
    EXPECT_FALSE(RunDir::open(root, false, true).has_value());
    copy.reset();
    EXPECT_FALSE(fs::exists(root / kLockFileName));
    EXPECT_TRUE(RunDir::open(root, false, true).has_value());
}

// The kernel releases the lock of a process that dies, however it dies; the
// file it leaves behind holds nobody.
TEST(RunDirLock, ReleasedWhenTheHolderIsKilled) {
    const fs::path root = scratch("killed");
    fs::create_directories(root);
    // The pipe makes the parent wait until the child has actually tried to take the lock, and
    // tells it whether it succeeded.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Child branch: reports '1' or '0', then blocks in pause() forever so the lock stays held
    // until the kill.
    if (child == 0) {
        auto lock = DirectoryLock::acquire(root, "Run directory");
        const char byte = lock ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        while (true) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');
    // The parent must be refused, and the refusal must name the child's pid.
    auto refused = DirectoryLock::acquire(root, "Run directory");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("(pid " + std::to_string(child) + " on "), std::string::npos)
        << refused.error().message();
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    // The lock file itself is left behind by the killed holder.
    EXPECT_TRUE(fs::exists(root / kLockFileName));
    {
        // A new acquire takes over the stale file, and this scope's end removes it.
        auto taken = DirectoryLock::acquire(root, "Run directory");
        ASSERT_TRUE(taken.has_value()) << taken.error().report();
    }
    EXPECT_FALSE(fs::exists(root / kLockFileName));
}

// `run --resume` into a directory another process holds stops at once: nothing
// of the holder's run (its log, its metadata) is touched.
TEST(RunDirLock, SecondResumeOfARunIsRefusedAtOnce) {
    // Runs the real binary with --resume against a directory this process holds through
    // DirectoryLock.
    const fs::path root = scratch("resume_binary");
    fs::create_directories(root);
    const std::string metadata = run_metadata_text();
    write_text(root / "metadata.json", metadata);
    write_text(root / "log.txt", "the first run's log\n");
    auto held = DirectoryLock::acquire(root, "Run directory");
    ASSERT_TRUE(held.has_value());
    const auto r = tarvosk::testing::run_tarvosk({"run", "deck.toml", "-o", root.string(), "--resume"});
    // An exit status of 1 and exactly one line on stderr mean the run stopped at the lock. It had
    // not yet written its own log or metadata.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Run directory " + debug_path(root) +
                                  " is in use by another tarvosk process (pid " + std::to_string(::getpid())))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_text(root / "log.txt"), "the first run's log\n");
    EXPECT_EQ(read_text(root / "metadata.json"), metadata);
}

// With --overwrite set, a regular file at the root fails as soon as open tries to list it, and its
// contents stay "x".
TEST(RunDirOpen, RootThatIsAFileCannotBeListed) {
    const fs::path root = scratch("file");
    write_text(root, "x");
    auto dir = RunDir::open(root, true, false);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().report(),
              "Cannot list \"" + root.string() + "\"\n\nCaused by:\n    Not a directory (os error 20)");
    EXPECT_EQ(read_text(root), "x");
}

// The parent is a regular file, so the root beneath it cannot be created. chain() holds the
// causes, and its last entry is the OS error.
TEST(RunDirOpen, UncreatableRoot) {
    const fs::path parent = scratch("blocked");
    write_text(parent, "x");
    auto dir = RunDir::open(parent / "run", false, false);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "Cannot create run directory: \"" + (parent / "run").string() + "\"");
    EXPECT_EQ(dir.error().chain().back(), "Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------
// metadata.json

namespace {

// Time stamp and host name replaced by fixed text.
std::string masked(std::string text, const std::string& host) {
    // Masks started_at, which must be UTC with +00:00 and may carry a 3-, 6- or 9-digit fraction
    // of a second. Any other form is left unmasked, so the exact comparison fails.
    text = std::regex_replace(
        text,
        std::regex(R"("started_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")"),
        R"("started_at": "TIMESTAMP")");
    // Matches the host by its exact JSON-quoted member, so names needing escapes still match. Only
    // the first occurrence is replaced.
    const std::string host_member = "\"hostname\": " + json::quote(host);
    if (auto at = text.find(host_member); at != std::string::npos) {
        text.replace(at, host_member.size(), R"("hostname": "HOST")");
    }
    return text;
}

RunMetadata full_record() {
    // The run name contains a quote so that round-tripping exercises string escaping. Every
    // optional record below is also filled in.
    RunMetadata m = RunMetadata::new_running("r\"1", "deck.toml", {"tarvosk", "run"});
    m.run.status = "complete";
    m.run.completed_at = "2025-01-31T08:20:00.5+00:00";
    m.code.git_commit = "abc";
    m.hardware.gpu = "llvmpipe (LLVM 15.0.6, 256 bits)";
    m.hardware.vulkan_api_version = "1.3.255";
    m.input_files = {"deck.toml", "f.bfld", std::string(64, 'a'), "e.bfld", std::string(64, 'b')};
    m.outputs.input_deck = "input_deck.toml";
    m.outputs.raw_counts = "counts/raw_counts.bin";
    m.outputs.processed_counts = "counts/processed_counts.bin";
    m.outputs.radiograph_png = "images/radiograph.png";
    m.outputs.hits_csv = "tables/hits.csv";
    m.counts_format = CountsFormat{CountsBinarySpec::raw_counts(), CountsBinarySpec::processed_counts()};
    m.render = RenderProvenance{"gpu_detector_texture", "log", "rcf_film", 0.5f, 1.1f};
    m.diagnostics = RunDiagnostics{1000, 812, 0.812, 1e-4, 2.5e-3, -3e-6, 0.01};
    m.performance = PerfInfo{12.25};
    m.warnings = {"Chosen dt is 6.0× above recommended minimum — accuracy may suffer"};
    m.cli_overrides = std::vector<CliOverrideRecord>{{"source.energy_MeV", "14.7"}};
    return m;
}

}  // namespace

// The code record's version and commit are this build's (build_info).
std::string code_members() {
    // Produces the expected lines for version, git_commit and git_dirty, each ending in a comma
    // because build_profile follows. git_commit appears only when the build recorded a commit.
    const tarvosk::BuildInfo& b = tarvosk::build_info();
    std::string out = "    \"version\": \"" + std::string(b.version) + "\",";
    if (b.commit) out += "\n    \"git_commit\": \"" + std::string(*b.commit) + "\",";
    out += std::string("\n    \"git_dirty\": ") + (b.modified ? "true" : "false") + ",";
    return out;
}

TEST(Metadata, FreshRecordIsWrittenExactly) {
    const fs::path root = scratch("fresh_metadata");
    auto dir = RunDir::open(root, false, false);
    ASSERT_TRUE(dir.has_value());
    const RunMetadata m =
        RunMetadata::new_running("out", "deck.toml", {"tarvosk", "run", "deck.toml", "-o", "out"});
    ASSERT_TRUE(dir->write_metadata(m).has_value());
    // The host name comes from the record itself because it differs on every machine.
    EXPECT_EQ(masked(read_text(root / "metadata.json"), m.hardware.hostname), R"({
  "metadata_schema_version": 1,
  "run": {
    "run_name": "out",
    "status": "running",
    "argv": [
      "tarvosk",
      "run",
      "deck.toml",
      "-o",
      "out"
    ],
    "started_at": "TIMESTAMP"
  },
  "code": {
    "name": "tarvosk",
)" + code_members() + R"(
    "build_profile": "release"
  },
  "hardware": {
    "hostname": "HOST",
    "os": "linux",
    "backend": "Vulkan"
  },
  "input_files": {
    "deck_path": "deck.toml"
  },
  "outputs": {
    "resolved_config": "resolved_config.json",
    "log": "log.txt"
  },
  "warnings": []
})");

    // A second write replaces the file and leaves nothing else behind.
    RunMetadata done = m;
    done.run.status = "complete";
    ASSERT_TRUE(dir->write_metadata(done).has_value());
    // Reading the file back through RunMetadata::read shows the new status on disk.
    EXPECT_EQ(RunMetadata::read(root / "metadata.json")->run.status, "complete");
    EXPECT_EQ(entries(root), 5u);  // counts, images, tables, metadata.json, the lock
}

TEST(Metadata, FullRecordRoundTrips) {
    const RunMetadata m = full_record();
    const std::string text = json::to_pretty(m.to_json());
    // Serialising, parsing and serialising again must give identical text. This proves parse drops
    // no field and to_json is deterministic.
    auto back = RunMetadata::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().report();
    EXPECT_EQ(json::to_pretty(back->to_json()), text);

    // Optional records sit between outputs and warnings, cli_overrides last.
    const auto pos = [&](const char* key) { return text.find("\n  \"" + std::string(key) + "\": "); };
    EXPECT_LT(pos("outputs"), pos("counts_format"));
    EXPECT_LT(pos("counts_format"), pos("render"));
    EXPECT_LT(pos("render"), pos("diagnostics"));
    EXPECT_LT(pos("diagnostics"), pos("performance"));
    EXPECT_LT(pos("performance"), pos("warnings"));
    EXPECT_LT(pos("warnings"), pos("cli_overrides"));
    // The raw counts spec writes its shape as two 1024 entries followed by another member.
    EXPECT_NE(text.find(R"("shape": [
        1024,
        1024
      ],)"),
              std::string::npos);
    // The float inputs 0.5f and 1.1f must appear in short decimal form, without the extra digits
    // of a widened double.
    EXPECT_NE(text.find(R"("gamma": 0.5,
    "exposure": 1.1)"),
              std::string::npos);
}

TEST(Metadata, ReadingRules) {
    // This is the smallest readable record, with an empty deck path.
    const std::string fresh = json::to_pretty(RunMetadata::new_running("x", "", {"tarvosk"}).to_json());
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: reads
    };
    // Removes a member together with its comma or indentation so the remaining JSON is still well
    // formed. The check flags any case whose search text is no longer present.
    auto without = [&](const std::string& member) {
        std::string t = fresh;
        const auto at = t.find(member);
        EXPECT_NE(at, std::string::npos) << member;
        t.erase(at, member.size());
        return t;
    };
    // An unknown key is injected by replacing the opening brace, and a duplicate by putting a
    // second warnings member first. Type errors must name the dotted path and list index of the
    // bad value.
    const Case cases[] = {
        {"fresh record", fresh, ""},
        {"no warnings", without(",\n  \"warnings\": []"), "missing field `warnings`"},
        {"no status", without("\n    \"status\": \"running\","), "missing field `status`"},
        {"unknown keys ignored", "{\"extra\": {\"a\": 1}," + fresh.substr(1), ""},
        {"duplicate key", "{\"warnings\": []," + fresh.substr(1), "duplicate field `warnings`"},
        {"wrong type", std::regex_replace(fresh, std::regex("\"git_dirty\": (true|false)"), "\"git_dirty\": 0"),
         "invalid type: integer `0`, expected a boolean for field `code.git_dirty`"},
        {"wrong type in a list",
         std::regex_replace(fresh, std::regex("\"argv\": \\[\n      \"tarvosk\""), "\"argv\": [\n      7"),
         "invalid type: integer `7`, expected a string for field `run.argv[0]`"},
    };
    for (const auto& c : cases) {
        auto m = RunMetadata::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << c.what << ": " << m.error().report();
            // Neither readable case carries diagnostics, since a fresh record has none.
            EXPECT_FALSE(m->diagnostics.has_value());
        } else {
            ASSERT_FALSE(m.has_value()) << c.what;
            EXPECT_EQ(m.error().report(), c.error) << c.what;
        }
    }
}

// ---------------------------------------------------------------------------
// Provenance

TEST(Provenance, Sha256OfFiles) {
    const fs::path dir = scratch("sha");
    fs::create_directories(dir);
    write_text(dir / "empty", "");
    write_text(dir / "abc", "abc");
    // The digest is 64 lowercase hex characters; an empty file still has a digest.
    EXPECT_EQ(sha256_file(dir / "empty").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file(dir / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A missing file yields an error naming the path, with the OS error as its cause.
    EXPECT_EQ(sha256_file(dir / "missing").error().report(),
              "Cannot read \"" + (dir / "missing").string() +
                  "\" for SHA-256\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(Provenance, HostnameMatchesTheHostnameCommand) {
    std::FILE* pipe = ::popen("hostname 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    // The test is skipped rather than failed when the command fails or prints nothing.
    if (::pclose(pipe) != 0 || n == 0) GTEST_SKIP() << "no hostname command here";
    std::string expected(buffer, n);
    // Trailing whitespace, including the command's newline, is trimmed before comparing.
    while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back())))
        expected.pop_back();
    EXPECT_EQ(hostname(), expected);
}

TEST(OutputPrefs, DeckTablesAndNotes) {
    setup::OutputChoices deck;
    deck.stem = "my deck";
    auto plain = run_dir::output_prefs(deck);
    ASSERT_TRUE(plain);
    // With nothing set in the deck, every output is on except hits, and deck_name falls back to
    // the stem.
    EXPECT_FALSE(plain->seed.has_value());
    EXPECT_TRUE(plain->raw_counts && plain->processed_counts && plain->png && plain->hdf5 && plain->figure);
    EXPECT_FALSE(plain->hits);
    EXPECT_EQ(plain->deck_name, "my deck");
    const imaging::RenderSettings defaults;
    // apply with no render choices returns the given settings unchanged.
    const auto same = plain->apply(defaults);
    EXPECT_EQ(same.colormap, defaults.colormap);
    EXPECT_EQ(same.scale, defaults.scale);
    EXPECT_TRUE(run_dir::output_notes(deck).empty());

    deck.name = "shot 42";
    // Sets scale, colormap and exposure and leaves the last two unset, so gamma keeps its default
    // after apply.
    deck.render = {"sqrt", "cividis", 2.5f, std::nullopt, std::nullopt};
    deck.stem = "d";
    deck.output.write_png = false;
    deck.output.write_hits = true;
    // write_metadata = false produces the only note; turning off png and turning on hits produce
    // none.
    deck.output.write_metadata = false;
    auto p = run_dir::output_prefs(deck);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->png);
    EXPECT_TRUE(p->hits);
    EXPECT_EQ(p->deck_name, "shot 42");
    const auto s = p->apply(defaults);
    EXPECT_EQ(s.scale, imaging::Scale::Sqrt);
    EXPECT_EQ(s.colormap, imaging::Colormap::Cividis);
    EXPECT_EQ(s.exposure, 2.5f);
    EXPECT_EQ(s.gamma, defaults.gamma);
    const auto notes = run_dir::output_notes(deck);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("output.write_metadata = false has no effect")) << notes[0];

    deck.output.write_hits = false;
    // The deck-level hits flag alone also turns hits on.
    deck.hits = true;
    EXPECT_TRUE(run_dir::output_prefs(deck)->hits);

    // Colormap names are case-sensitive: "Viridis" is rejected, though lowercase viridis is
    // offered. The error chain puts the table context first and the cause second.
    deck.render.colormap = "Viridis";
    auto bad = run_dir::output_prefs(deck);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              (std::vector<std::string>{"Invalid [render] table in deck",
                                        "Unknown colormap: Some(\"Viridis\"). Use: rcf, scientific, grayscale, hot, "
                                        "inverted, viridis, cividis"}));
}

TEST(RunOutputs, RenderProvenanceAndPaths) {
    RunMetadata metadata;
    // Default render settings are recorded as log scale, rcf_film, gamma 0.5 and exposure 1.0,
    // with whole numbers keeping their ".0".
    metadata.render = render_provenance(imaging::RenderSettings{}, "gpu_detector_texture");
    EXPECT_NE(json::to_pretty(metadata.to_json()).find(R"("render": {
    "source": "gpu_detector_texture",
    "scale": "log",
    "colormap": "rcf_film",
    "gamma": 0.5,
    "exposure": 1.0
  })"),
              std::string::npos);
    // Each path joins the layout root with a fixed relative name. radiograph.h5 sits at the root
    // rather than in a subdirectory.
    const auto paths = run_file_paths(Layout("r"));
    EXPECT_EQ(paths.raw_counts, fs::path("r/counts/raw_counts.bin"));
    EXPECT_EQ(paths.processed_counts, fs::path("r/counts/processed_counts.bin"));
    EXPECT_EQ(paths.radiograph_png, fs::path("r/images/radiograph.png"));
    EXPECT_EQ(paths.hits_csv, fs::path("r/tables/hits.csv"));
    EXPECT_EQ(paths.radiograph_h5, fs::path("r/radiograph.h5"));
    EXPECT_EQ(paths.figure_png, fs::path("r/images/radiograph_figure.png"));
    // A .json deck keeps its extension, while any other deck, including one with no extension, is
    // named input_deck.toml.
    EXPECT_EQ(layout::input_deck_name("decks/a.toml"), "input_deck.toml");
    EXPECT_EQ(layout::input_deck_name("decks/b.json"), "input_deck.json");
    EXPECT_EQ(layout::input_deck_name("decks/c"), "input_deck.toml");
}
