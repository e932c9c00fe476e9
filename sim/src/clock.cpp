// The virtual clock, kqi_now / kqi_now_plus with their scripts, and calendar arithmetic.
#include "clock.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

#include "kqsim.h"
#include "state.hpp"

namespace kqsim {

namespace {

// Keeps a settable millisecond clock, with optional scripted answers that can stand in for it, and
// converts instants to and from UTC+8 calendar text. The epoch, the clock and both scripts are
// written with mu held. The two time queries return a script first if one is set, but in fast mode
// they skip both the lock and the scripts and read only the atomic clock. The session and grid
// functions use no shared state and work from local midnight plus the session offsets.
long long epoch = KQSIM_DEFAULT_EPOCH_MS;
// Atomic so that fast-mode kqi_now needs no lock; written under mu.
std::atomic<long long> clock_ms{KQSIM_DEFAULT_EPOCH_MS};
std::optional<long long> now_script;
std::optional<double> now_plus_script;

// Counts years from March, so a leap day falls at the end of its year, and groups them in eras of
// 400 years or 146097 days. For 1970-01-01, y becomes 1969, era is 4, yoe 369, doy 306 and doe
// 135080; 584388 + 135080 - 719468 gives day 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Signs and spaces fail too. On failure out may hold a partial value.
bool digits(std::string_view s, std::size_t at, std::size_t n, int &out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

long long now() noexcept { return clock_ms.load(std::memory_order_relaxed); }

void set_clock_locked(long long ms) { clock_ms.store(ms); }

// The epoch itself stays, so a value set through kqsim_set_epoch outlives a reset.
void reset_clock_locked() {
    clock_ms.store(epoch);
    now_script.reset();
    now_plus_script.reset();
}

bool in_weekday_session(long long t) {
    // Only weekends are closed; a public holiday on a weekday counts as a trading day.
    if (weekend(t)) return false;
    long long into_day = t - local_midnight(t);
    for (auto &s : kSessions)
        if (into_day >= s[0] && into_day < s[1]) return true;
    return false;
}

std::string date_text(long long t) {
    // civil_from_days
    long long z = local_day(t) + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365. On the era's last day, doe
    // 146096, they give 145999 / 365 = 399 rather than a year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
    return buf;
}

std::string time_text(long long t) {
    long long into = t - local_midnight(t);
    char buf[80];  // room for any long long, though into is under a day
    int n = std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", into / 3'600'000, into / 60'000 % 60, into / 1000 % 60);
    if (into % 1000) std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%03lld", into % 1000);
    return date_text(t) + buf;
}

std::optional<long long> parse_time(std::string_view s, bool *date_only) {
    if (date_only) *date_only = false;
    long long ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    // Only text consumed whole counts as milliseconds: "20240102" is an instant, while
    // "2024-01-02" stops at the first '-' and goes on to the date path.
    if (ec == std::errc{} && end == s.data() + s.size() && !s.empty())
        return in_time_range(ms) ? std::optional<long long>(ms) : std::nullopt;
    int y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s.size() > 10) {
        if ((s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
            !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
            return std::nullopt;
        if (s.size() > 19 && (s.size() != 23 || s[19] != '.' || !digits(s, 20, 3, frac))) return std::nullopt;
    } else if (date_only) {
        *date_only = true;
    }
    // The month is tested before days_in_month uses it as an index.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    // Four digits of year: no overflow before the range check.
    long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    long long t = days * kDay + ((h * 60LL + mi) * 60 + sec) * kSecond + frac - kUtcOffset;
    return in_time_range(t) ? std::optional<long long>(t) : std::nullopt;
}

// step must be positive. The grid restarts at each session's open: with a step of 60000, 09:31:10
// is 70000 ms in, rounds up to two steps and gives 09:32. When the next point reaches the close,
// the search moves on to the following session's open.
long long next_grid(long long t, long long step) {
    if (t > kMaxTime) return kNever;  // no ticks past the accepted range
    t = std::max(t, kMinTime);
    long long midnight = local_midnight(t);
    for (int d = 0; d < 10; ++d) {
        long long day = midnight + d * kDay;
        if (weekend(day)) continue;
        for (auto &s : kSessions) {
            long long open = day + s[0], close = day + s[1];
            long long from = std::max(t, open);
            if (from >= close) continue;
            long long g = open + (from - open + step - 1) / step * step;
            if (g < close) return g;
        }
    }
    return kNever;
}

}  // namespace kqsim

using namespace kqsim;

KQ_EXPORT long long kqi_now(void) {
    if (!fast()) {
        record(__func__);
        std::lock_guard lock(mu);
        // The script is not used up: it answers each call until it is replaced or reset, while the
        // clock beneath may move.
        if (now_script) return *now_script;
    }
    return now();
}

KQ_EXPORT double kqi_now_plus(void) {
    if (!fast()) {
        record(__func__);
        std::lock_guard lock(mu);
        if (now_plus_script) return *now_plus_script;
    }
    return static_cast<double>(now()) / 1000.0;
}

KQ_EXPORT void kqsim_script_now(long long ms) {
    std::lock_guard lock(mu);
    now_script = ms;
}

KQ_EXPORT void kqsim_script_now_plus(double seconds) {
    std::lock_guard lock(mu);
    now_plus_script = seconds;
}

// An instant out of range is clamped, not refused. Scripts stay set and still take precedence in
// the queries.
KQ_EXPORT void kqsim_set_epoch(long long ms) {
    ms = std::clamp(ms, kMinTime, kMaxTime);
    std::lock_guard lock(mu);
    epoch = ms;
    clock_ms.store(ms);
}

KQ_EXPORT long long kqsim_clock(void) { return now(); }
