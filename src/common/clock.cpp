/*
 * Formats system_clock time points as UTC RFC 3339 stamps and as local file-name stamps. Each
 * formatter first splits the time into whole seconds and a nanosecond remainder, then turns the
 * seconds into calendar fields through gmtime_r or localtime_r.
 */
#include "common/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tarvosk::clock {

namespace {

struct Split {
    std::time_t seconds;
    long long nanos;  // 0 .. 999'999'999
};

Split split(SystemTime t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1'000'000'000;
    // Integer division truncates toward zero, so a time before the epoch gives a negative
    // remainder: -1.5 s gives -1 s and -500'000'000 ns, which is corrected to -2 s and 500'000'000
    // ns.
    long long rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    return {static_cast<std::time_t>(secs), rem};
}

std::string utc_base(std::time_t secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string rfc3339_utc(SystemTime t, int fraction_digits) {
    Split s = split(t);
    std::string out = utc_base(s.seconds);
    switch (fraction_digits) {
        case 3: out += fmt::format(".{:03}", s.nanos / 1'000'000); break;
        case 6: out += fmt::format(".{:06}", s.nanos / 1'000); break;
        case 9: out += fmt::format(".{:09}", s.nanos); break;
        // A digit count other than 3, 6 or 9 adds no fraction, the same as 0.
        default: break;
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_utc(SystemTime t) {
    const long long nanos = split(t).nanos;
    int digits = 9;
    // The coarsest exact form wins: 120'000'000 ns is a whole number of milliseconds, so three
    // digits give ".120".
    if (nanos == 0) digits = 0;
    else if (nanos % 1'000'000 == 0) digits = 3;
    else if (nanos % 1'000 == 0) digits = 6;
    return rfc3339_utc(t, digits);
}

std::string rfc3339_utc_seconds_z(SystemTime t) { return utc_base(split(t).seconds) + "Z"; }

std::string local_stamp(SystemTime t) {
    std::time_t secs = split(t).seconds;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tarvosk::clock
