/*
 * Builds the process's log output. parse_log_filter turns a TARVOSK_LOG text into directives, and
 * ConsoleLogger checks each record against them and writes one line to standard error. TeeLogger
 * wraps a ConsoleLogger and appends the same passing records to a file it opens on attach.
 * init_global_logger creates the single TeeLogger, publishes it in LOGGER and registers it with
 * the facade, so attach_log_tee only works after it.
 */
#include "common/file_io.hpp"
#include "run_dir/logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/format.hpp"

namespace tarvosk::run_dir {

// Atomic so attach_log_tee and detach_log_tee can read it from any thread without the
// initialisation mutex; only init_global_logger stores into it.
std::atomic<TeeLogger*> LOGGER{nullptr};

namespace {

std::string_view trim_ascii(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<log::LevelFilter> parse_level(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "off") return log::LevelFilter::Off;
    if (lower == "error") return log::LevelFilter::Error;
    if (lower == "warn") return log::LevelFilter::Warn;
    if (lower == "info") return log::LevelFilter::Info;
    if (lower == "debug") return log::LevelFilter::Debug;
    if (lower == "trace") return log::LevelFilter::Trace;
    return std::nullopt;
}

// `prefix` names `target` or a module above it.
bool target_matches(std::string_view prefix, std::string_view target) {
    // Examples: prefix "tarvosk" with target "tarvosk::gpu" leaves rest "::gpu" and matches; with
    // "tarvoskx" it leaves "x" and fails. An empty prefix, used for directives without a target,
    // matches every target.
    if (!target.starts_with(prefix)) return false;
    const std::string_view rest = target.substr(prefix.size());
    return rest.empty() || prefix.empty() || rest.starts_with("::") || prefix.ends_with("::");
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return "\x1b[31m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Debug:
            return "\x1b[34m";
        case log::Level::Trace:
            return "\x1b[36m";
    }
    return "";
}

// Writes all of `text` to standard error; one lock keeps lines from different
// threads whole even when the system writes a line in parts.
void write_stderr(std::string_view text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    (void)write_all(STDERR_FILENO, text);  // a console that cannot be written loses the line
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter

LogFilter parse_log_filter(std::string_view spec) {
    LogFilter filter;
    std::size_t start = 0;
    // The `<=` runs one more pass after the last comma so the final entry is read. For an empty
    // spec that pass sees an empty entry and start becomes 1, ending the loop.
    while (start <= spec.size()) {
        std::size_t comma = spec.find(',', start);
        if (comma == std::string_view::npos) comma = spec.size();
        const std::string_view entry = trim_ascii(spec.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;

        const std::size_t eq = entry.find('=');
        // Without '=' an entry is a level if it reads as one ("debug" gives every target Debug),
        // otherwise a target name let through at Trace ("tarvosk::gpu").
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(entry)) {
                filter.directives.push_back({std::nullopt, *level});
            } else {
                filter.directives.push_back({std::string(entry), log::LevelFilter::Trace});
            }
            continue;
        }
        const std::string_view target = trim_ascii(entry.substr(0, eq));
        const std::string_view level_text = trim_ascii(entry.substr(eq + 1));
        if (level_text.find('=') != std::string_view::npos) {
            filter.invalid.emplace_back(entry);
            continue;
        }
        std::optional<std::string> name;
        // An empty target, as in "=warn", stays nullopt and so applies to every target.
        if (!target.empty()) name = std::string(target);
        // A target with nothing after '=' ("tarvosk=") lets everything from it through.
        if (level_text.empty()) {
            filter.directives.push_back({name, log::LevelFilter::Trace});
        } else if (auto level = parse_level(level_text)) {
            filter.directives.push_back({name, *level});
        } else {
            filter.invalid.emplace_back(entry);
        }
    }
    // Reached when the spec was empty, all blanks or all invalid: one untargeted Error directive
    // keeps errors visible.
    if (filter.directives.empty()) filter.directives.push_back({std::nullopt, log::LevelFilter::Error});
    return filter;
}

LogFilter filter_from_env_value(const char* value) {
    // Only an absent variable falls back to "info"; a variable set to "" parses to no entries and
    // so to the Error-only default.
    return parse_log_filter(value != nullptr ? std::string_view(value) : kDefaultLogFilter);
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
    const LogDirective* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : directives) {
        const std::string_view name = d.target ? std::string_view(*d.target) : std::string_view();
        if (!target_matches(name, target)) continue;
        // With `>=`, a later directive of equal length replaces an earlier one, while a longer
        // name always wins. With "tarvosk=debug,tarvosk::gpu=warn" and target
        // "tarvosk::gpu::pass", "tarvosk::gpu" decides, giving Warn.
        if (best == nullptr || name.size() >= best_len) {
            best = &d;
            best_len = name.size();
        }
    }
    // A record no directive matches is dropped. Otherwise it passes when its level is not past the
    // directive's level in enumerator order, the order max_level also uses.
    return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

log::LevelFilter LogFilter::max_level() const {
    log::LevelFilter max = log::LevelFilter::Off;
    for (const auto& d : directives) {
        if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
    }
    return max;
}

// ---------------------------------------------------------------------------
// Style and line forms

LogStyle parse_log_style(std::string_view text) {
    if (text == "always") return LogStyle::Always;
    if (text == "never") return LogStyle::Never;
    return LogStyle::Auto;
}

bool style_uses_colour(LogStyle style) {
    switch (style) {
        case LogStyle::Always:
            return true;
        case LogStyle::Never:
            return false;
        case LogStyle::Auto:
            break;
    }
    // Only presence is tested, so NO_COLOR set to an empty value still turns colour off.
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return ::isatty(STDERR_FILENO) == 1;
}

std::string console_line(const log::Record& record, clock::SystemTime time, bool colour) {
    const std::string stamp = clock::rfc3339_utc_seconds_z(time);
    const std::string_view level = log::level_name(record.level);
    if (!colour) {
        return fmt::format("[{} {:<5} {}] {}\n", stamp, level, record.target, record.message);
    }
    constexpr std::string_view dim = "\x1b[2m";
    constexpr std::string_view reset = "\x1b[0m";
    return fmt::format("{}[{}{} {}{:<5}{} {}{}]{} {}\n", dim, reset, stamp, level_colour(record.level), level,
                       reset, record.target, dim, reset, record.message);
}

std::string file_line(const log::Record& record) {
    return fmt::format("[{}] {} — {}\n", log::level_name(record.level), record.target, record.message);
}

// ---------------------------------------------------------------------------
// Console logger

ConsoleLogger::ConsoleLogger(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}

ConsoleLogger ConsoleLogger::from_env() {
    LogFilter filter = filter_from_env_value(std::getenv(kLogFilterEnv));
    for (const auto& entry : filter.invalid) {
        // Written through write_stderr, not the facade, because from_env runs before any logger
        // built from it is registered.
        write_stderr(fmt::format("warning: ignoring invalid {} directive {}\n", kLogFilterEnv, debug(entry)));
    }
    const char* style = std::getenv(kLogStyleEnv);
    const bool colour = style_uses_colour(parse_log_style(style != nullptr ? style : "auto"));
    return ConsoleLogger(std::move(filter), colour);
}

bool ConsoleLogger::enabled(log::Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

void ConsoleLogger::log(const log::Record& record) {
    if (!enabled(record.level, record.target)) return;
    write_stderr(console_line(record, clock::now(), colour_));
}

// ---------------------------------------------------------------------------
// Tee

TeeLogger::TeeLogger(ConsoleLogger console) : console_(std::move(console)) {}

TeeLogger::~TeeLogger() { detach(); }

bool TeeLogger::enabled(log::Level level, std::string_view target) const {
    return console_.enabled(level, target);
}

void TeeLogger::log(const log::Record& record) {
    console_.log(record);
    // console_.log filters on its own, so the filter is checked again here to keep the file to the
    // records the console printed.
    if (!console_.enabled(record.level, record.target)) return;
    std::lock_guard lock(file_mu_);
    if (file_ == nullptr) return;
    const std::string line = file_line(record);
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushing after every line leaves the buffer empty once log returns, so the file is current
    // up to the last record.
    std::fflush(file_);
}

void TeeLogger::flush() {
    std::lock_guard lock(file_mu_);
    if (file_ != nullptr) std::fflush(file_);
}

Result<void> TeeLogger::attach(const std::filesystem::path& path) {
    const auto open_error = [&](Error cause) {
        return fail(std::move(cause).context(fmt::format("Failed to open log file: {}", debug(path))));
    };
    // The file is opened and buffered before file_mu_ is taken, so records keep going to the old
    // file until the swap. O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return open_error(last_os_error());
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        return open_error(os_error(err));
    }
    auto buffer = std::make_unique<char[]>(kBufferBytes);
    // buffer_ owns the buffer because stdio keeps using it until fclose.
    std::setvbuf(file, buffer.get(), _IOFBF, kBufferBytes);

    std::lock_guard lock(file_mu_);
    close_locked();
    file_ = file;
    buffer_ = std::move(buffer);
    return {};
}

void TeeLogger::detach() {
    std::lock_guard lock(file_mu_);
    close_locked();
}

// Caller must hold file_mu_. fclose comes before buffer_.reset because the stream still points
// into that buffer.
void TeeLogger::close_locked() {
    if (file_ != nullptr) {
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
    buffer_.reset();
}

// ---------------------------------------------------------------------------
// Process-wide installation

Result<void> init_global_logger() {
    static std::mutex init_mu;
    std::lock_guard lock(init_mu);
    // init_mu makes concurrent callers wait, and the check makes repeat calls return success
    // without a second tee.
    if (LOGGER.load() != nullptr) return {};
    // Lives until the process ends: the facade may be called during exit.
    auto* tee = new TeeLogger(ConsoleLogger::from_env());
    const log::LevelFilter max = tee->console().max_level();
    LOGGER.store(tee);
    if (auto r = log::set_logger(tee); !r) {
        return fail(fmt::format("Logger install failed: {}", r.error().message()));
    }
    log::set_max_level(max);
    return {};
}

Result<void> attach_log_tee(const std::filesystem::path& path) {
    TeeLogger* tee = LOGGER.load();
    if (tee == nullptr) return fail("Call init_global_logger() first");
    return tee->attach(path);
}

void detach_log_tee() {
    if (TeeLogger* tee = LOGGER.load()) tee->detach();
}

Result<void> init_utility_logger() {
    // Lives until the process ends, like the run logger.
    auto* console = new ConsoleLogger(ConsoleLogger::from_env());
    // Unlike init_global_logger there is no repeat guard. On a failed set_logger the console was
    // not registered and is deleted here.
    const log::LevelFilter max = console->max_level();
    if (auto r = log::set_logger(console); !r) {
        delete console;
        return fail(fmt::format("Logger install failed: {}", r.error().message()));
    }
    log::set_max_level(max);
    return {};
}

}  // namespace tarvosk::run_dir
