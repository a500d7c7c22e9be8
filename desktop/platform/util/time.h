// Stored times: epoch milliseconds and RFC 3339 texts in UTC with the
// numeric zero offset "+00:00" (never "Z").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

using WallTime = std::chrono::system_clock::time_point;

// How many fraction digits an RFC 3339 text carries.
enum class Fraction {
    none,    // whole seconds
    millis,  // always 3 digits
    micros,  // always 6 digits
    nanos,   // always 9 digits
    // 3, 6 or 9 digits, the fewest that hold every non-zero digit of the
    // nanosecond count; none when it is zero.
    automatic,
};

// "2024-05-01T12:30:45.123+00:00"
std::string rfc3339_utc(WallTime time, Fraction fraction = Fraction::automatic);

// An instant as whole seconds since the epoch plus nanoseconds (0 to
// 999,999,999). It holds every year an RFC 3339 text can carry (0000 to 9999);
// a WallTime counts 64-bit nanoseconds and ends in 1677 and 2262.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
};

// Reads an RFC 3339 date-time: "T", "t" or a space between date and time, a
// fraction of any length (nanoseconds kept), "Z", "z" or a numeric offset.
// Refuses out-of-range fields (month 13, hour 24, 30 February).
std::optional<Instant> parse_rfc3339_instant(std::string_view text);

// The same as a WallTime; refuses an instant a WallTime cannot hold.
std::optional<WallTime> parse_rfc3339(std::string_view text);

// Every time read from outside (a text, a number of seconds, a file's
// metadata) becomes a WallTime through one of these two, so a date beyond
// 1677-09-21 or 2262-04-11 is refused or held at that end, never wrapped.
std::optional<WallTime> to_wall_time(Instant instant);
WallTime to_wall_time_clamped(Instant instant);

// Seconds since the epoch with a fraction, rounded to the microsecond (the
// number form of times in crash reports); none when the number is not
// finite or its whole seconds do not fit 64 bits.
std::optional<Instant> instant_from_seconds(double seconds);

std::int64_t epoch_millis(WallTime time);
// Held at the ends of what a WallTime holds.
WallTime from_epoch_millis(std::int64_t millis);

// Reads an RFC 2822 date-time, the form HTTP dates take:
// "[Www,] D Mon YYYY HH:MM[:SS] ZONE" with a numeric zone ("+0100") or one
// of the named ones ("GMT", "UT", "EST" …). Refuses out-of-range fields.
std::optional<Instant> parse_rfc2822_instant(std::string_view text);
// The same as a WallTime; refuses an instant a WallTime cannot hold.
std::optional<WallTime> parse_rfc2822(std::string_view text);

}  // namespace platform::util
