/*
 * Converts between wall clock times, second-plus-nanosecond instants, epoch numbers and two date
 * text formats. Both text readers work the same way: a cursor moves over the text, the fields are
 * range-checked, the civil date becomes a day count, and the zone offset is subtracted to reach
 * UTC. They produce an Instant first, because it spans far more years than a WallTime; narrowing
 * to a WallTime is a separate step that either refuses or clamps. Throughout, nanoseconds count
 * forward from the whole second, also before the epoch.
 */
#include "platform/util/time.h"

#include "platform/util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <iterator>
#include <utility>
#include <ctime>
#include <type_traits>

namespace platform::util {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of its year and January and
    // February belong to the year before. For 1970-01-01 that gives y = 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0, the epoch.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first; this keeps yoe
    // within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; callers establish that before they ask.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

std::string rfc3339_utc(WallTime time, Fraction fraction) {
    const auto since = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    // The cast to seconds truncates toward zero, so a time before the epoch leaves a negative
    // remainder. Half a second before the epoch arrives as 0 s and -500,000,000 ns and becomes -1
    // s and 500,000,000 ns, which prints as 23:59:59.500.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    int digits = 0;
    switch (fraction) {
    case Fraction::none: digits = 0; break;
    case Fraction::millis: digits = 3; break;
    case Fraction::micros: digits = 6; break;
    case Fraction::nanos: digits = 9; break;
    case Fraction::automatic:
        // 1,500,000 ns is not a whole number of milliseconds but is one of microseconds, so it
        // takes 6 digits: ".001500".
        digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
        break;
    }
    if (digits > 0) {
        long long scaled = nanos;
        // Extra digits are cut off, not rounded, so a printed time is never later than the real
        // one and no carry can reach the seconds. The zero padding below keeps the place value: 5
        // ms prints as ".005".
        for (int i = digits; i < 9; ++i) scaled /= 10;
        out += fmt::format(".{:0{}}", scaled, digits);
    }
    out += "+00:00";
    return out;
}

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
    std::size_t i = 0;
    // Reads exactly `width` digits. The cursor and `out` change only on success.
    auto number = [&](std::size_t width, int &out) {
        if (i + width > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += width;
        return true;
    };
    auto expect = [&](auto accept) {
        if (i >= s.size() || !accept(s[i])) return false;
        ++i;
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!number(4, year) || !expect([](char c) { return c == '-'; }) || !number(2, month) ||
        !expect([](char c) { return c == '-'; }) || !number(2, day) ||
        !expect([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !number(2, hour) ||
        !expect([](char c) { return c == ':'; }) || !number(2, minute) || !expect([](char c) { return c == ':'; }) ||
        !number(2, second)) {
        return std::nullopt;
    }
    // The month test comes before days_in_month because that call indexes a table by month. Second
    // 60 is let through here and folded to 59 further down.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t count = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // Digits past the ninth are consumed but dropped, so a fraction of any length cannot
            // overflow. Shorter ones are scaled up afterwards: ".5" reads as 5 and is multiplied
            // by ten eight times, giving 500,000,000.
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    int offset_minutes = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!number(2, oh) || !expect([](char c) { return c == ':'; }) || !number(2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A leap second is read as the last second of its minute.
    if (second == 60) second = 59;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time is UTC plus the offset, so the offset is subtracted: 12:00+02:00 becomes 10:00
    // UTC. The fraction needs no change, as offsets are whole minutes.
    const std::int64_t total = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return Instant{total, static_cast<std::int32_t>(nanos)};
}

std::optional<WallTime> parse_rfc3339(std::string_view text) {
    const auto instant = parse_rfc3339_instant(text);
    if (!instant) return std::nullopt;
    return to_wall_time(*instant);
}

std::optional<WallTime> to_wall_time(Instant instant) {
    // The count built below is in nanoseconds; a system clock with another tick must stop the
    // build here.
    static_assert(std::is_same_v<WallTime::duration, nanoseconds>);
    // Before the epoch the fraction is taken from the next whole second, so
    // the earliest instants a WallTime holds do not overflow on the way.
    std::int64_t seconds = instant.seconds;
    std::int64_t nanos = instant.nanos;
    // The earliest WallTime is the instant -9,223,372,037 s plus 145,224,192 ns. Multiplying those
    // seconds by 10^9 would overflow, but -9,223,372,036 s with -854,775,808 ns fits exactly.
    if (seconds < 0 && nanos > 0) {
        seconds += 1;
        nanos -= 1'000'000'000;
    }
    std::int64_t count = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &count) ||
        __builtin_add_overflow(count, nanos, &count)) {
        return std::nullopt;
    }
    return WallTime(nanoseconds(count));
}

WallTime to_wall_time_clamped(Instant instant) {
    // The conversion fails only on overflow, so the sign of the seconds tells which end was
    // passed.
    if (auto time = to_wall_time(instant)) return *time;
    return instant.seconds < 0 ? WallTime::min() : WallTime::max();
}

std::optional<Instant> instant_from_seconds(double seconds) {
    // 2^63 as a double; every double below it converts exactly to an integer.
    constexpr double LIMIT = 9'223'372'036'854'775'808.0;
    if (!std::isfinite(seconds)) return std::nullopt;
    // Floor, not truncation, keeps the fraction non-negative: -1.25 becomes -2 s and 750,000
    // microseconds.
    const double whole = std::floor(seconds);
    if (whole < -LIMIT || whole >= LIMIT) return std::nullopt;
    std::int64_t secs = static_cast<std::int64_t>(whole);
    std::int64_t micros = std::llround((seconds - whole) * 1e6);
    // Rounding can reach a full second: 1.9999999 gives 1,000,000 microseconds, which is carried
    // to 2 s and 0 so that nanos stays in range.
    if (micros == 1'000'000) {
        if (secs == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
        secs += 1;
        micros = 0;
    }
    return Instant{secs, static_cast<std::int32_t>(micros * 1000)};
}

std::int64_t epoch_millis(WallTime time) {
    // Rounds toward the past: one nanosecond before the epoch is -1, where a plain cast would give
    // 0.
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

WallTime from_epoch_millis(std::int64_t millis) {
    std::int64_t secs = millis / 1000;
    std::int64_t rest = millis % 1000;
    // The remainder takes the sign of `millis`, so -1 is first 0 s and -1 ms, then -1 s and 999
    // ms.
    if (rest < 0) {
        rest += 1000;
        secs -= 1;
    }
    return to_wall_time_clamped(Instant{secs, static_cast<std::int32_t>(rest * 1'000'000)});
}

std::optional<Instant> parse_rfc2822_instant(std::string_view s) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    };
    auto word = [&] {
        const std::size_t start = i;
        while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        return ascii_lower(s.substr(start, i - start));
    };
    // Takes as many digits as it finds up to `max` and fails below `min`. The cursor may already
    // have moved on failure, so callers give up at once.
    auto digits = [&](std::size_t min, std::size_t max, int &out) {
        const std::size_t start = i;
        int v = 0;
        while (i < s.size() && i - start < max && std::isdigit(static_cast<unsigned char>(s[i])))
            v = v * 10 + (s[i++] - '0');
        if (i - start < min) return false;
        out = v;
        return true;
    };
    auto expect = [&](char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    };

    skip_blanks();
    if (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) {
        static constexpr std::string_view weekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
        const std::string day_name = word();
        // The name must be a known weekday, but it is not compared with the date.
        if (std::find(std::begin(weekdays), std::end(weekdays), day_name) == std::end(weekdays)) return std::nullopt;
        skip_blanks();
        if (!expect(',')) return std::nullopt;
        skip_blanks();
    }
    int day, year, hour, minute, second = 0;
    if (!digits(1, 2, day)) return std::nullopt;
    skip_blanks();
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string month_name = word();
    const auto month_it = std::find(std::begin(months), std::end(months), month_name);
    if (month_it == std::end(months)) return std::nullopt;
    const int month = static_cast<int>(month_it - std::begin(months)) + 1;
    skip_blanks();
    const std::size_t year_start = i;
    if (!digits(2, 4, year)) return std::nullopt;
    // Obsolete two- and three-digit years, as RFC 2822 reads them.
    if (i - year_start == 2) year += year < 50 ? 2000 : 1900;
    else if (i - year_start == 3) year += 1900;
    skip_blanks();
    if (!digits(2, 2, hour) || !expect(':') || !digits(2, 2, minute)) return std::nullopt;
    // Seconds are optional: without a second colon they keep their initial 0, but a colon must be
    // followed by two digits.
    if (expect(':') && !digits(2, 2, second)) return std::nullopt;
    skip_blanks();
    int offset_minutes = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int hhmm;
        const std::size_t start = i;
        if (!digits(4, 4, hhmm) || i - start != 4 || hhmm % 100 > 59) return std::nullopt;
        // The zone is read as one number and split: "+0130" is 130, so 1 * 60 + 30 = 90 minutes.
        offset_minutes = sign * ((hhmm / 100) * 60 + hhmm % 100);
    } else {
        static constexpr std::pair<std::string_view, int> zones[] = {
            {"gmt", 0},     {"ut", 0},      {"utc", 0},     {"z", 0},       {"est", -300}, {"edt", -240},
            {"cst", -360},  {"cdt", -300},  {"mst", -420},  {"mdt", -360},  {"pst", -480}, {"pdt", -420},
        };
        // A missing zone gives an empty word, which matches no entry, so the text is refused
        // rather than taken as UTC.
        const std::string zone = word();
        const auto it = std::find_if(std::begin(zones), std::end(zones), [&](auto &z) { return z.first == zone; });
        if (it == std::end(zones)) return std::nullopt;
        offset_minutes = it->second;
    }
    skip_blanks();
    if (i != s.size()) return std::nullopt;
    if (month < 1 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // As in the RFC 3339 reader, a leap second becomes second 59, after the range check has
    // accepted 60.
    if (second == 60) second = 59;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t total = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return Instant{total, 0};
}

std::optional<WallTime> parse_rfc2822(std::string_view text) {
    const auto instant = parse_rfc2822_instant(text);
    if (!instant) return std::nullopt;
    return to_wall_time(*instant);
}

}  // namespace platform::util
