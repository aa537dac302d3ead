// The logging facade: levels error..trace, a target (the module path, such as
// "tarvosk::run_dir") and a message. A logger is installed once per process;
// until then records go nowhere.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvosk::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// The most verbose level that can pass; Off lets nothing through.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// A facility the facade calls back: the console logger, the run tee, test captures.
class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Registers the process-wide logger; fails if one is registered already. The
// logger must live until the process ends.
Result<void> set_logger(Logger* logger);
// Replaces the registered logger whatever is there (tests only); returns the old one.
Logger* replace_logger_for_testing(Logger* logger);
Logger* logger();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

// Lowers the level filter to at most `level` for its lifetime (a check whose
// findings are reported again by the work that follows it).
class ScopedMaxLevel {
public:
    explicit ScopedMaxLevel(LevelFilter level) : previous_(max_level()) { set_max_level(std::min(level, previous_)); }
    ~ScopedMaxLevel() { set_max_level(previous_); }
    ScopedMaxLevel(const ScopedMaxLevel&) = delete;
    ScopedMaxLevel& operator=(const ScopedMaxLevel&) = delete;

private:
    LevelFilter previous_;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace tarvosk::log
