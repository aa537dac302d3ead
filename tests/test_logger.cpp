// The console logger, its filter directives and line forms, and the log.txt tee.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/files.hpp"
#include "run_dir/logger.hpp"

using namespace tarvosk;
using namespace tarvosk::run_dir;
using log::Level;
using log::LevelFilter;

namespace {

// Reads in binary so the bytes, including the multi-byte dash of file lines, compare exactly.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The prefix keeps these directories apart from those other test files create with fresh_dir.
std::filesystem::path fresh_dir(const std::string& name) { return tarvosk::testing::fresh_dir("logger_" + name); }

// Console lines with the time stamp replaced by "T".
std::string without_stamps(const std::string& text) {
    // Matches the bracket, stamp and following space at the start of each console line; the
    // replacement keeps the bracket and space so the rest compares literally.
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(text, stamp, "[T ");
}

}  // namespace

// Each case parses `spec` afresh and asks whether a record of `level` from `target` passes. Level
// names match case-insensitively, and an entry without a target applies to every target not
// covered by a more specific one.
TEST(LogFilter, Directives) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {"info", Level::Info, "tarvosk", true},
        {"info", Level::Debug, "tarvosk", false},
        {"INFO", Level::Warn, "anything", true},
        {"warn", Level::Info, "tarvosk::run_dir", false},
        {"warn", Level::Warn, "tarvosk::run_dir", true},
        {"off", Level::Error, "tarvosk", false},
        // A target entry alone: only that module tree, nothing else.
        {"tarvosk=debug", Level::Debug, "tarvosk", true},
        {"tarvosk=debug", Level::Debug, "tarvosk::gpu::renderer", true},
        {"tarvosk=debug", Level::Trace, "tarvosk", false},
        {"tarvosk=debug", Level::Error, "naga", false},
        // Prefixes end at module-path boundaries.
        {"tarvosk=debug", Level::Debug, "tarvoskx", false},
        {"tarvosk::gpu=trace,info", Level::Trace, "tarvosk::gpu", true},
        {"tarvosk::gpu=trace,info", Level::Trace, "tarvosk::gpu::renderer", true},
        {"tarvosk::gpu=trace,info", Level::Trace, "tarvosk::gpux", false},
        {"tarvosk::gpu=trace,info", Level::Debug, "tarvosk", false},
        {"tarvosk::gpu=trace,info", Level::Info, "tarvosk", true},
        // The most specific entry wins, whatever the order.
        {"tarvosk::gpu=error,tarvosk=trace", Level::Warn, "tarvosk::gpu", false},
        {"tarvosk=trace,tarvosk::gpu=error", Level::Warn, "tarvosk::gpu", false},
        {"tarvosk=trace,tarvosk::gpu=error", Level::Warn, "tarvosk::sweep", true},
        {"debug,tarvosk=warn", Level::Info, "tarvosk", false},
        {"debug,tarvosk=warn", Level::Debug, "other", true},
        // A later equal entry replaces an earlier one.
        {"info,warn", Level::Info, "tarvosk", false},
        // Bare target: everything from it; spaces around entries are allowed.
        {"tarvosk::sweep", Level::Trace, "tarvosk::sweep", true},
        {" tarvosk = debug , error ", Level::Debug, "tarvosk", true},
        {" tarvosk = debug , error ", Level::Warn, "x", false},
        // No valid entry: errors only.
        {"", Level::Error, "tarvosk", true},
        {"", Level::Warn, "tarvosk", false},
        {"tarvosk=loud", Level::Warn, "tarvosk", false},
    };
    // SCOPED_TRACE labels each failure with its spec and target, since the same spec recurs across
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " / " + c.target);
        EXPECT_EQ(parse_log_filter(c.spec).enabled(c.level, c.target), c.passes);
    }
}

// Entries that don't parse, such as a double `=` or an unknown level name, are kept in `invalid`
// in input order and leave `directives` unaffected. max_level is the most verbose of the remaining
// entries, here Trace from the gpu entry rather than the Info default.
TEST(LogFilter, ParsedFormAndMaxLevel) {
    const auto f = parse_log_filter("tarvosk::gpu=trace,info,a=b=c,x=loud");
    EXPECT_EQ(f.directives, (std::vector<LogDirective>{{"tarvosk::gpu", LevelFilter::Trace},
                                                       {std::nullopt, LevelFilter::Info}}));
    EXPECT_EQ(f.invalid, (std::vector<std::string>{"a=b=c", "x=loud"}));
    EXPECT_EQ(f.max_level(), LevelFilter::Trace);
    EXPECT_EQ(parse_log_filter("warn").max_level(), LevelFilter::Warn);
    EXPECT_EQ(parse_log_filter("off").max_level(), LevelFilter::Off);
    // TARVOSK_LOG absent means "info".
    EXPECT_EQ(filter_from_env_value(nullptr).directives, parse_log_filter("info").directives);
    EXPECT_EQ(filter_from_env_value("debug").max_level(), LevelFilter::Debug);
}

// An unrecognised name falls back to Auto; Auto's colour choice is left unasserted.
TEST(LogStyle, Names) {
    EXPECT_EQ(parse_log_style("always"), LogStyle::Always);
    EXPECT_EQ(parse_log_style("never"), LogStyle::Never);
    EXPECT_EQ(parse_log_style("auto"), LogStyle::Auto);
    EXPECT_EQ(parse_log_style("sometimes"), LogStyle::Auto);
    EXPECT_TRUE(style_uses_colour(LogStyle::Always));
    EXPECT_FALSE(style_uses_colour(LogStyle::Never));
}

// The instant carries 987 ms, which the console stamp drops because it shows whole seconds.
TEST(LogLines, ConsoleAndFileForms) {
    const auto t = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{8} +
                   std::chrono::minutes{15} + std::chrono::seconds{2} + std::chrono::milliseconds{987};
    // Converts the system-clock time point to SystemTime's own duration type.
    const clock::SystemTime time{
        std::chrono::duration_cast<clock::SystemTime::duration>(t.time_since_epoch())};
    const log::Record info{Level::Info, "tarvosk::run_dir", "message"};
    const log::Record warn{Level::Warn, "tarvosk", "Simulation started."};
    const log::Record error{Level::Error, "tarvosk::gpu", "x"};

    // Level names are padded to five characters, so targets start at the same column for INFO,
    // WARN and ERROR.
    EXPECT_EQ(console_line(info, time, false), "[2025-01-31T08:15:02Z INFO  tarvosk::run_dir] message\n");
    EXPECT_EQ(console_line(warn, time, false), "[2025-01-31T08:15:02Z WARN  tarvosk] Simulation started.\n");
    EXPECT_EQ(console_line(error, time, false), "[2025-01-31T08:15:02Z ERROR tarvosk::gpu] x\n");
    // With colour: the same text once the escape sequences are removed.
    const std::string coloured = console_line(info, time, true);
    // The coloured form must actually contain an escape sequence, not merely equal the plain text.
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""),
              "[2025-01-31T08:15:02Z INFO  tarvosk::run_dir] message\n");

    // File lines have no stamp, keep the level unpadded in brackets and separate target and
    // message with a dash.
    EXPECT_EQ(file_line(info), "[INFO] tarvosk::run_dir — message\n");
    EXPECT_EQ(file_line(warn), "[WARN] tarvosk — Simulation started.\n");
}

// Under the tarvosk=debug filter, the Info record of "other" and the Trace record are dropped from
// console and file alike. Every passing record reaches the console, but a file receives only lines
// written while it is attached. A second attach switches output to b.txt, and detach stops file
// output.
TEST(TeeLogger, AttachReplaceDetach) {
    const auto dir = fresh_dir("tee");
    TeeLogger tee(ConsoleLogger(parse_log_filter("tarvosk=debug"), false));
    const auto emit = [&](Level level, const char* target, const char* message) {
        tee.log(log::Record{level, target, message});
    };

    ::testing::internal::CaptureStderr();
    emit(Level::Info, "tarvosk", "before any tee");
    // attach returns an expected-like result; a value means the file opened.
    ASSERT_TRUE(tee.attach(dir / "a.txt").has_value());
    emit(Level::Debug, "tarvosk::run_dir", "debug of ours");
    emit(Level::Info, "other", "info of another target");
    emit(Level::Trace, "tarvosk", "too verbose");
    ASSERT_TRUE(tee.attach(dir / "b.txt").has_value());
    emit(Level::Warn, "tarvosk", "after the switch");
    tee.detach();
    emit(Level::Error, "tarvosk", "after detach");
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(without_stamps(console),
              "[T INFO  tarvosk] before any tee\n"
              "[T DEBUG tarvosk::run_dir] debug of ours\n"
              "[T WARN  tarvosk] after the switch\n"
              "[T ERROR tarvosk] after detach\n");
    EXPECT_EQ(read_file(dir / "a.txt"), "[DEBUG] tarvosk::run_dir — debug of ours\n");
    EXPECT_EQ(read_file(dir / "b.txt"), "[WARN] tarvosk — after the switch\n");
}

TEST(TeeLogger, AppendsAndFlushesEveryLine) {
    const auto dir = fresh_dir("append");
    { std::ofstream(dir / "log.txt") << "[INFO] tarvosk — earlier run\n"; }
    TeeLogger tee(ConsoleLogger(parse_log_filter("warn"), false));
    ASSERT_TRUE(tee.attach(dir / "log.txt").has_value());
    ::testing::internal::CaptureStderr();
    // The Warn line is appended after the existing content; the Info line below fails the filter.
    tee.log(log::Record{Level::Warn, "tarvosk", "resumed"});
    tee.log(log::Record{Level::Info, "tarvosk", "filtered out"});
    ::testing::internal::GetCapturedStderr();
    // Readable while still attached: every line is flushed as it is written.
    EXPECT_EQ(read_file(dir / "log.txt"), "[INFO] tarvosk — earlier run\n[WARN] tarvosk — resumed\n");
}

// The parent directory is absent, so the open fails. report() renders the context, then a "Caused
// by:" block with the OS error.
TEST(TeeLogger, OpenFailure) {
    const auto dir = fresh_dir("missing");
    TeeLogger tee(ConsoleLogger(parse_log_filter("info"), false));
    const auto path = dir / "no_such_dir" / "log.txt";
    const auto r = tee.attach(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report(), "Failed to open log file: \"" + path.string() +
                                      "\"\n\nCaused by:\n    No such file or directory (os error 2)");
}

// The process-wide logger, in one test so the order of its steps is fixed.
TEST(GlobalLogger, Lifecycle) {
    // The global slot must be empty here, so attaching a tee fails with an instruction to
    // initialise first, and detaching does nothing.
    ASSERT_EQ(LOGGER.load(), nullptr);
    const auto early = attach_log_tee("unused.txt");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().report(), "Call init_global_logger() first");
    detach_log_tee();  // harmless without a logger

    ::setenv(kLogFilterEnv, "tarvosk=debug", 1);
    ::setenv(kLogStyleEnv, "never", 1);
    // The two variables set above are read at initialisation: the filter gives max level Debug,
    // and style "never" keeps the captured console free of colour codes.
    ASSERT_TRUE(init_global_logger().has_value());
    TeeLogger* first = LOGGER.load();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(log::logger(), first);
    EXPECT_EQ(log::max_level(), LevelFilter::Debug);
    // A repeated init reports success but leaves the first instance installed.
    ASSERT_TRUE(init_global_logger().has_value());  // second install: no effect
    EXPECT_EQ(LOGGER.load(), first);

    const auto dir = fresh_dir("global");
    ::testing::internal::CaptureStderr();
    // Only the record logged while the tee is attached reaches log.txt; "other" at Info fails the
    // tarvosk=debug filter, and the debug call formats its argument into the message.
    log::info("tarvosk", "not in the file");
    ASSERT_TRUE(attach_log_tee(dir / "log.txt").has_value());
    log::debug("tarvosk::run_dir", "run directory {}", 7);
    log::info("other", "dropped");
    detach_log_tee();
    log::warn("tarvosk", "console only");
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(without_stamps(console),
              "[T INFO  tarvosk] not in the file\n"
              "[T DEBUG tarvosk::run_dir] run directory 7\n"
              "[T WARN  tarvosk] console only\n");
    EXPECT_EQ(read_file(dir / "log.txt"), "[DEBUG] tarvosk::run_dir — run directory 7\n");

    // A second registration (the utility logger) is refused while one is installed.
    const auto second = init_utility_logger();
    // The utility logger can't be installed once the global logger holds the slot; its error wraps
    // the logging system's own refusal.
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(
        second.error().report(),
        "Logger install failed: attempted to set a logger after the logging system was already initialized");
}
