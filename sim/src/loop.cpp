// The run loop on the virtual clock: timers, user timers, schedules and the
// market's firings in time order, stop codes and the horizon; and the reset
// of the whole simulator.
#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <string_view>

#include "clock.hpp"
#include "events.hpp"
#include "json.hpp"
#include "kqsim.h"
#include "market.hpp"
#include "state.hpp"

using namespace kqsim;

namespace {

constexpr long long kDefaultHorizon = kDay;
// At most this many instants of one simulated day pass without an event (a
// limit order that does not fill at a tick, a close with nothing to cancel).
// No accepted input makes more: such instants are ticks, at most one per
// millisecond of the sessions (14,400,000; a generated grid of at least 100 ms
// has 144,000), and the day's one close. Past it the run stops instead of
// spinning with the interpreter held.
constexpr long long kMaxQuietInstantsPerDay = 1 << 24;

struct UserTimer {
    long long period, next;  // period <= 0: fires once
};

struct Schedule {
    std::string date_rule, time_rule;
    long long every, next;
};

long long horizon = kDefaultHorizon;
long long timer_interval = 0, timer_next = 0;  // interval 0: off
std::map<int, UserTimer> user_timers;
int next_timer_id = 1;
std::vector<Schedule> schedules;

std::atomic<bool> stop_requested{false};
int stop_code = 0;

void reset_loop_locked() {
    horizon = kDefaultHorizon;
    timer_interval = 0;
    user_timers.clear();
    next_timer_id = 1;
    schedules.clear();
    stop_requested.store(false);
    stop_code = 0;
}

// "<N>d": every N days, N in 1..9999.
std::optional<long long> parse_date_rule(std::string_view r) {
    if (r.size() < 2 || r.size() > 5 || r.back() != 'd') return std::nullopt;
    int n = 0;
    auto [end, ec] = std::from_chars(r.data(), r.data() + r.size() - 1, n);
    if (ec != std::errc{} || end != r.data() + r.size() - 1 || n < 1) return std::nullopt;
    return n * kDay;
}

// "HH:MM:SS", 24-hour, as milliseconds into the day.
std::optional<long long> parse_time_rule(std::string_view r) {
    if (r.size() != 8 || r[2] != ':' || r[5] != ':') return std::nullopt;
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        char a = r[static_cast<std::size_t>(3 * i)], b = r[static_cast<std::size_t>(3 * i + 1)];
        if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
        v[i] = (a - '0') * 10 + (b - '0');
    }
    if (v[0] > 23 || v[1] > 59 || v[2] > 59) return std::nullopt;
    return ((v[0] * 60 + v[1]) * 60 + v[2]) * kSecond;
}

// First instant strictly after t whose UTC+8 time of day is tod.
long long next_time_of_day(long long t, long long tod) {
    long long at = local_midnight(t) + tod;
    return at > t ? at : at + kDay;
}

// What the loop does next: deliver an event, pass an instant with nothing to
// deliver, or stop.
struct Step {
    enum { deliver, pass, stop } what = stop;
    Event event;
};

// Picks the earliest firing within deadline, advances the clock to it and
// reschedules its source. Ties go to the market, then the periodic timer,
// then user timers by id, then schedules in creation order. mu is held.
Step next_firing(long long deadline) {
    enum { none, market, timer, user, schedule } kind = none;
    long long at = 0;
    int user_id = 0;
    std::size_t sched = 0;
    auto consider = [&](long long t, decltype(kind) k) {
        bool better = kind == none || t < at;
        if (better) {
            at = t;
            kind = k;
        }
        return better;
    };
    if (auto t = market_next_locked(now())) consider(*t, market);
    if (timer_interval > 0) consider(timer_next, timer);
    for (auto &[id, t] : user_timers)
        if (consider(t.next, user)) user_id = id;
    for (std::size_t i = 0; i < schedules.size(); ++i)
        if (consider(schedules[i].next, schedule)) sched = i;

    if (kind == none || at > deadline) {
        stop_code = 0;
        if (auto end = market_backtest_end_locked()) {  // a backtest ends at its range's end
            set_clock_locked(std::max(now(), *end));
            if (auto report = market_finish_locked())
                return {Step::deliver, make_event("backtest_finished", std::move(*report))};
            return {};
        }
        if (kind != none) {
            set_clock_locked(std::max(now(), deadline));
            stop_code = KQSIM_STOP_HORIZON;
        }
        return {};
    }
    set_clock_locked(std::max(now(), at));
    if (kind == market) {
        market_fire_locked(at);  // into the batch, which the loop delivers next
        return {Step::pass, {}};
    }
    std::string ms = std::to_string(now());
    switch (kind) {
    case timer:
        timer_next += timer_interval;
        return {Step::deliver, make_event("timer", "{\"now\": " + ms + "}")};
    case user: {
        UserTimer &t = user_timers[user_id];
        if (t.period > 0) t.next += t.period;
        else user_timers.erase(user_id);
        return {Step::deliver,
                make_event("user_timer", "{\"timer_id\": " + std::to_string(user_id) + ", \"now\": " + ms + "}")};
    }
    default: {
        Schedule &s = schedules[sched];
        s.next += s.every;
        return {Step::deliver, make_event("schedule", "{\"date_rule\": \"" + s.date_rule + "\", \"time_rule\": \"" +
                                                          s.time_rule + "\", \"now\": " + ms + "}")};
    }
    }
}

}  // namespace

KQ_EXPORT void kqsim_reset(void) {
    reset_state();
    std::lock_guard lock(mu);
    reset_clock_locked();
    reset_events_locked();
    reset_loop_locked();
    reset_market_locked();
}

KQ_EXPORT int kqi_run(void) {
    if (auto s = enter(__func__)) return *s;
    long long deadline;
    {
        std::lock_guard lock(mu);
        stop_requested.store(false);
        stop_code = 0;
        // The clock never passes the last instant the simulator accepts.
        long long h = std::clamp(horizon, 0LL, kMaxTime);
        deadline = market_backtest_end_locked().value_or(now() > kMaxTime - h ? kMaxTime : now() + h);
    }
    int delivered = 0;
    long long quiet_day = 0, quiet = 0;  // instants without an event on the clock's day
    Pending pending;
    for (;;) {
        if (stop_requested.load()) return 0;
        Step step;
        bool taken;
        {
            // One lock per event: a queued event is taken, else the next firing made.
            std::lock_guard lock(mu);
            taken = take_locked(pending);
            if (!taken) {
                step = next_firing(deadline);
                if (step.what == Step::pass) {
                    if (local_day(now()) != quiet_day) quiet_day = local_day(now()), quiet = 0;
                    if (++quiet > kMaxQuietInstantsPerDay) {
                        stop_code = KQSIM_STOP_STALLED;
                        set_refusal_locked("kqi_run stopped: more than " +
                                           std::to_string(kMaxQuietInstantsPerDay) + " instants without an event on " +
                                           date_text(now()));
                        return 0;
                    }
                    continue;
                }
            }
        }
        if (taken) {
            deliver(pending, delivered);
            continue;
        }
        if (step.what == Step::stop) return 0;
        if (step.what == Step::deliver) emit(step.event);
    }
}

KQ_EXPORT int kqi_stop(void) {
    if (auto s = enter(__func__)) return *s;
    std::lock_guard lock(mu);
    stop_requested.store(true);
    stop_code = 0;
    return 0;
}

KQ_EXPORT int kqi_get_stop_error_code(void) {
    if (auto s = enter(__func__)) return *s;
    std::lock_guard lock(mu);
    return stop_code;
}

KQ_EXPORT void kqi_set_timer(int interval) {
    enter(__func__, interval);
    std::lock_guard lock(mu);
    timer_interval = std::max(interval, 0);
    timer_next = now() + interval;
}

KQ_EXPORT int kqi_user_timer(int period, int start_delay) {
    if (auto s = enter(__func__, period, start_delay)) return *s;
    std::lock_guard lock(mu);
    int id = next_timer_id++;
    user_timers[id] = UserTimer{period, now() + std::max(start_delay, 0)};
    return id;
}

KQ_EXPORT void kqi_user_timer_stop(int timer_id) {
    enter(__func__, timer_id);
    std::lock_guard lock(mu);
    user_timers.erase(timer_id);
}

KQ_EXPORT int kqi_schedule(const char *date_rule, const char *time_rule) {
    if (auto s = enter(__func__, date_rule, time_rule)) return *s;
    if (!date_rule || !time_rule) {
        set_refusal("kqi_schedule: date_rule and time_rule are required");
        return -1;
    }
    auto every = parse_date_rule(date_rule);
    auto tod = parse_time_rule(time_rule);
    if (!every || !tod) {
        set_refusal("kqi_schedule: date_rule " + json::excerpt(date_rule) + " must be <N>d with N in 1..9999, time_rule " +
                    json::excerpt(time_rule) + " HH:MM:SS");
        return -1;
    }
    std::lock_guard lock(mu);
    schedules.push_back(Schedule{date_rule, time_rule, *every, next_time_of_day(now(), *tod)});
    return 0;
}

KQ_EXPORT void kqsim_set_horizon(long long ms) {
    std::lock_guard lock(mu);
    horizon = ms;
}
