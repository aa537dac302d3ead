// Captures log records for the lifetime of the object (tests only).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace tarvosk::testing {

class LogCapture : public log::Logger {
public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };

    // The previous level is read before the constructor raises it to Trace, so the destructor can
    // restore both that level and the previous logger.
    LogCapture() : previous_level_(log::max_level()) {
        previous_ = log::replace_logger_for_testing(this);
        log::set_max_level(log::LevelFilter::Trace);
    }
    ~LogCapture() override {
        log::replace_logger_for_testing(previous_);
        log::set_max_level(previous_level_);
    }

    // Every level and target is accepted here; filtering is left to the max level set in the
    // constructor.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        // Records may arrive from several threads, and the mutex guards lines_.
        std::lock_guard lock(mu_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}

    std::vector<Line> lines() const {
        std::lock_guard lock(mu_);
        // A copy is taken under the lock, so callers can iterate without holding it.
        return lines_;
    }
    // Just the messages, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.message);
        return out;
    }

private:
    log::Logger* previous_;
    log::LevelFilter previous_level_;
    // Mutable so the const readers can lock it.
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

}  // namespace tarvosk::testing
