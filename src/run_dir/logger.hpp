// The process-wide logger: a console logger on standard error, configured from
// the environment (TARVOSK_LOG, TARVOSK_LOG_STYLE), and the run tee that copies
// every record it lets through into a run directory's log.txt.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace tarvosk::run_dir {

// The environment variables of the console logger.
inline constexpr const char* kLogFilterEnv = "TARVOSK_LOG";
inline constexpr const char* kLogStyleEnv = "TARVOSK_LOG_STYLE";
// The filter when TARVOSK_LOG is absent.
inline constexpr std::string_view kDefaultLogFilter = "info";

// One filter entry: a target prefix (absent: every target) and the most verbose
// level it lets through.
struct LogDirective {
    std::optional<std::string> target;
    log::LevelFilter level = log::LevelFilter::Info;

    bool operator==(const LogDirective&) const = default;
};

// A level filter in the directive syntax "info", "warn", "tarvosk=debug",
// "tarvosk::gpu=trace,info": comma-separated entries, each a bare level, a bare
// target (everything from that target) or target=level. A target matches a record
// target equal to it or below it in the module path ("tarvosk" matches
// "tarvosk::gpu" but not "tarvoskx"); the longest matching target decides, a later
// entry winning over an equal one. A record no entry matches is dropped.
struct LogFilter {
    std::vector<LogDirective> directives;
    // Entries that could not be read; they are left out of the filter.
    std::vector<std::string> invalid;

    bool enabled(log::Level level, std::string_view target) const;
    // The most verbose level any entry lets through.
    log::LevelFilter max_level() const;
};

// Reads a filter text. With no valid entry at all the filter lets errors through.
LogFilter parse_log_filter(std::string_view spec);
// The filter for the value of TARVOSK_LOG (nullptr: the variable is absent).
LogFilter filter_from_env_value(const char* value);

enum class LogStyle { Auto, Always, Never };
// "always", "never"; anything else is "auto".
LogStyle parse_log_style(std::string_view text);
// Whether a console with this style writes colour (auto: standard error is a
// terminal that is not "dumb", and NO_COLOR is not set).
bool style_uses_colour(LogStyle style);

// "[2025-01-31T08:15:02Z INFO  tarvosk::run_dir] message\n"; with colour the
// brackets are dimmed and the level is coloured.
std::string console_line(const log::Record& record, clock::SystemTime time, bool colour);
// "[INFO] tarvosk — message\n" (the log.txt line).
std::string file_line(const log::Record& record);

// The console logger: filters records and writes each passing one to standard
// error as one write.
class ConsoleLogger final : public log::Logger {
public:
    ConsoleLogger(LogFilter filter, bool colour);
    // From TARVOSK_LOG and TARVOSK_LOG_STYLE; invalid filter entries are reported
    // on standard error once.
    static ConsoleLogger from_env();

    bool enabled(log::Level level, std::string_view target) const override;
    void log(const log::Record& record) override;
    void flush() override {}

    log::LevelFilter max_level() const { return filter_.max_level(); }
    bool colour() const { return colour_; }

private:
    LogFilter filter_;
    bool colour_;
};

// The console logger plus an optional log file that receives every record the
// console lets through, one flushed line at a time.
class TeeLogger final : public log::Logger {
public:
    explicit TeeLogger(ConsoleLogger console);
    ~TeeLogger() override;
    TeeLogger(const TeeLogger&) = delete;
    TeeLogger& operator=(const TeeLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void log(const log::Record& record) override;
    void flush() override;

    // Opens `path` for appending (created if missing) and makes it the log file,
    // flushing and closing any previous one.
    Result<void> attach(const std::filesystem::path& path);
    // Flushes and closes the log file, if any.
    void detach();

    const ConsoleLogger& console() const { return console_; }

private:
    static constexpr std::size_t kBufferBytes = 8192;

    void close_locked();

    ConsoleLogger console_;
    std::mutex file_mu_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

// The process-wide logger of the run, gui, demo and default paths: null until the
// first init_global_logger, then set for the life of the process.
extern std::atomic<TeeLogger*> LOGGER;

// Creates LOGGER from the environment and registers it with the logging facade;
// does nothing when LOGGER exists already.
Result<void> init_global_logger();
// Starts copying records into `path` (appending). Needs init_global_logger first.
Result<void> attach_log_tee(const std::filesystem::path& path);
// Stops copying records into a file; nothing when there is no logger.
void detach_log_tee();

// Registers the plain console logger (no tee) of the utility subcommands.
Result<void> init_utility_logger();

}  // namespace tarvosk::run_dir
