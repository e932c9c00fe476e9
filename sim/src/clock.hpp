// The virtual clock, the UTC+8 calendar and the trading sessions.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace kqsim {

constexpr long long kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
constexpr long long kUtcOffset = 8 * kHour;  // dates, sessions and schedules are UTC+8 wall time
constexpr long long kNever = LLONG_MAX;
// Trading sessions of every trading day, as [open, close) offsets from midnight.
constexpr long long kSessions[][2] = {{9 * kHour + 30 * kMinute, 11 * kHour + 30 * kMinute},
                                      {13 * kHour, 15 * kHour}};
constexpr long long kDayOpen = kSessions[0][0], kDayClose = kSessions[1][1];
// Every instant the simulator accepts (CSV times, backtest ranges, request
// times, the clock) lies in the years 1970 to 2200 of UTC+8 wall time, so that
// no calendar or clock arithmetic on it can overflow.
constexpr long long kMinTime = -kUtcOffset;                   // 1970-01-01 00:00:00.000 UTC+8
constexpr long long kMaxTime = 7289654400000 - kUtcOffset - 1;  // 2200-12-31 23:59:59.999 UTC+8
constexpr bool in_time_range(long long t) { return t >= kMinTime && t <= kMaxTime; }
// How a refusal of a time describes what is accepted.
constexpr const char *kTimeFormats =
    "YYYY-MM-DD, YYYY-MM-DD HH:MM:SS[.fff] or milliseconds, a real date of the years 1970 to 2200 (UTC+8)";

// The virtual clock in ms since the Unix epoch; lock-free reads.
long long now() noexcept;
// Moves the clock; mu is held.
void set_clock_locked(long long ms);
// Clock and clock scripts back to the epoch; mu is held.
void reset_clock_locked();

// Inline, so that a division by a constant (a day) is no division at run time.
inline long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Days since 1970-01-01 of t's UTC+8 date, and the instant of its midnight.
inline long long local_day(long long t) { return floor_div(t + kUtcOffset, kDay); }
inline long long local_midnight(long long t) { return local_day(t) * kDay - kUtcOffset; }
inline bool weekend(long long t) {
    long long wd = ((local_day(t) + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; 0 = Monday
    return wd >= 5;
}
// Whether t lies inside a trading session of a weekday; a session's close is outside.
bool in_weekday_session(long long t);
// "YYYY-MM-DD" of t's UTC+8 date.
std::string date_text(long long t);
// "YYYY-MM-DD HH:MM:SS" of t in UTC+8, with ".fff" when t has milliseconds: what parse_time reads back.
std::string time_text(long long t);

// Milliseconds since the Unix epoch as digits, or "YYYY-MM-DD[( |T)HH:MM:SS[.fff]]"
// in UTC+8, a real calendar date; nullopt for anything else and for an instant
// outside kMinTime..kMaxTime. date_only tells whether the text was a date alone.
std::optional<long long> parse_time(std::string_view s, bool *date_only = nullptr);

// The first weekday session instant on the grid (session open + k * step) at or after t.
long long next_grid(long long t, long long step);

}  // namespace kqsim
