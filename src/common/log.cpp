/*
 * Keeps the process-wide logger and level filter in two atomics. The header's log templates ask
 * enabled first and format the message only when it passes; emit then hands the record to the
 * installed logger. Until set_logger succeeds, emit drops every record.
 */
#include "common/log.hpp"

#include <atomic>

namespace tarvosk::log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

Result<void> set_logger(Logger* logger) {
    Logger* expected = nullptr;
    // The exchange succeeds only while the slot is still null, so a second registration fails and
    // the first logger stays.
    if (!g_logger.compare_exchange_strong(expected, logger)) {
        return fail("attempted to set a logger after the logging system was already initialized");
    }
    return {};
}

Logger* replace_logger_for_testing(Logger* logger) { return g_logger.exchange(logger); }

Logger* logger() { return g_logger.load(); }

void set_max_level(LevelFilter filter) { g_max_level.store(static_cast<int>(filter)); }

LevelFilter max_level() { return static_cast<LevelFilter>(g_max_level.load()); }

bool enabled(Level level, std::string_view target) {
    // Levels run 1 to 5 and Off is 0, so nothing passes until set_max_level raises the filter;
    // Debug (4) under an Info (3) filter is dropped before the logger is asked.
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    Logger* l = g_logger.load();
    return l != nullptr && l->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
    if (Logger* l = g_logger.load()) l->log(Record{level, target, message});
}

}  // namespace tarvosk::log
