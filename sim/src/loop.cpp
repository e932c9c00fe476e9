// Event delivery and the run loop on a virtual clock.
//
// The callback is never called with mu held, so it may call back into the
// library (queue events, kqi_stop, kqi_poll, any SDK function).
#include <algorithm>
#include <charconv>
#include <climits>
#include <deque>
#include <map>
#include <string_view>

#include "kqsdk/kqsdk.h"
#include "kqsim.h"
#include "market.hpp"
#include "sim.hpp"

using namespace kqsim;

namespace {

constexpr long long kSecond = 1000;
constexpr long long kDay = 86'400 * kSecond;
constexpr long long kUtcOffset = 8 * 3'600 * kSecond;  // schedules use UTC+8 wall time
constexpr long long kDefaultHorizon = kDay;

struct Event {
    std::string name, data;
    bool name_null = false, data_null = false;
    int len = 0;
    bool skip = false;  // a market instant without events: nothing to deliver
};

struct UserTimer {
    long long period, next;  // period <= 0: fires once
};

struct Schedule {
    std::string date_rule, time_rule;
    long long every, next;
};

kqi_event_callback callback = nullptr;
// Fast mode's event source: one fixed event that kqi_poll delivers a set
// number of times, straight from a loop, so that benchmarks measure the
// callback rather than the queue.
std::string fast_event_name, fast_event_data;
long long fast_event_count = 0;
std::deque<Event> queue;

long long epoch = KQSIM_DEFAULT_EPOCH_MS;
// Atomic so that fast-mode kqi_now needs no lock; written under mu.
std::atomic<long long> clock_ms{KQSIM_DEFAULT_EPOCH_MS};
std::optional<long long> now_script;
std::optional<double> now_plus_script;
long long horizon = kDefaultHorizon;

long long timer_interval = 0, timer_next = 0;  // interval 0: off
std::map<int, UserTimer> user_timers;
int next_timer_id = 1;
std::vector<Schedule> schedules;

std::atomic<bool> stop_requested{false};
int stop_code = 0;

long long now() { return clock_ms.load(std::memory_order_relaxed); }

void emit(const Event &e) {
    kqi_event_callback cb;
    {
        std::lock_guard lock(mu);
        cb = callback;
    }
    if (cb) cb(e.name_null ? nullptr : e.name.c_str(), e.data_null ? nullptr : e.data.data(), e.len);
}

// Delivers the oldest queued event; false when none is queued.
bool deliver_one(int &delivered) {
    Event e;
    kqi_event_callback cb;
    {
        std::lock_guard lock(mu);
        if (queue.empty()) return false;
        e = std::move(queue.front());
        queue.pop_front();
        cb = callback;
    }
    if (cb) {
        cb(e.name_null ? nullptr : e.name.c_str(), e.data_null ? nullptr : e.data.data(), e.len);
        ++delivered;
    }
    return true;
}

Event make_event(const char *name, std::string payload) {
    Event e{name, std::move(payload)};
    e.len = static_cast<int>(e.data.size());
    return e;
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
    long long local = t + kUtcOffset;
    long long midnight = local - ((local % kDay) + kDay) % kDay;
    long long at = midnight + tod - kUtcOffset;
    return at > t ? at : at + kDay;
}

// Picks the earliest firing within deadline, advances the clock to it and
// reschedules its source. Ties go to the market, then the periodic timer,
// then user timers by id, then schedules in creation order. mu is held.
std::optional<Event> next_firing(long long deadline) {
    enum { none, market, timer, user, schedule } kind = none;
    long long at = 0;
    int user_id = 0;
    std::size_t sched = 0;
    auto consider = [&](long long t, decltype(kind) k) {
        bool better = kind == none || t < at;
        if (better) { at = t; kind = k; }
        return better;
    };
    if (auto t = market_next_locked(now())) consider(*t, market);
    if (timer_interval > 0) consider(timer_next, timer);
    for (auto &[id, t] : user_timers)
        if (consider(t.next, user)) user_id = id;
    for (std::size_t i = 0; i < schedules.size(); ++i)
        if (consider(schedules[i].next, schedule)) sched = i;

    if (kind == none) {
        stop_code = 0;
        return std::nullopt;
    }
    if (at > deadline) {
        clock_ms.store(std::max(now(), deadline));
        stop_code = KQSIM_STOP_HORIZON;
        return std::nullopt;
    }
    clock_ms.store(std::max(now(), at));
    std::string ms = std::to_string(now());
    switch (kind) {
    case market: {
        auto events = market_fire_locked(at);
        if (events.empty()) {
            Event e;
            e.skip = true;
            return e;
        }
        for (std::size_t i = 1; i < events.size(); ++i)
            queue.push_back(make_event(events[i].first.c_str(), std::move(events[i].second)));
        return make_event(events[0].first.c_str(), std::move(events[0].second));
    }
    case timer:
        timer_next += timer_interval;
        return make_event("timer", "{\"now\": " + ms + "}");
    case user: {
        UserTimer &t = user_timers[user_id];
        if (t.period > 0) t.next += t.period;
        else user_timers.erase(user_id);
        return make_event("user_timer", "{\"timer_id\": " + std::to_string(user_id) + ", \"now\": " + ms + "}");
    }
    default: {
        Schedule &s = schedules[sched];
        s.next += s.every;
        return make_event("schedule", "{\"date_rule\": \"" + s.date_rule + "\", \"time_rule\": \"" +
                                          s.time_rule + "\", \"now\": " + ms + "}");
    }
    }
}

}  // namespace

void kqsim::reset_loop_locked() {
    queue.clear();
    clock_ms.store(epoch);
    now_script.reset();
    now_plus_script.reset();
    horizon = kDefaultHorizon;
    timer_interval = 0;
    user_timers.clear();
    next_timer_id = 1;
    schedules.clear();
    stop_requested.store(false);
    stop_code = 0;
    fast_event_count = 0;
}

KQ_EXPORT int kqi_set_event_callback_pb(kqi_event_callback cb) {
    if (auto s = enter(__func__, cb != nullptr)) return *s;
    std::lock_guard lock(mu);
    callback = cb;
    return 0;
}

KQ_EXPORT void kqsim_set_fast_events(const char *name, const char *data, int len, long long count) {
    std::lock_guard lock(mu);
    fast_event_name = name ? name : "";
    fast_event_data.assign(data ? data : "", data && len > 0 ? static_cast<std::size_t>(len) : 0);
    fast_event_count = count > 0 ? count : 0;
}

KQ_EXPORT int kqi_poll(void) {
    if (fast() && fast_event_count > 0) {
        kqi_event_callback cb = callback;
        const char *name = fast_event_name.c_str(), *data = fast_event_data.data();
        int len = static_cast<int>(fast_event_data.size());
        for (long long i = 0; cb && i < fast_event_count; ++i) cb(name, data, len);
        return cb ? static_cast<int>(fast_event_count) : 0;
    }
    if (auto s = enter(__func__)) return *s;
    int delivered = 0;
    while (deliver_one(delivered)) {}
    return delivered;
}

KQ_EXPORT int kqi_run(void) {
    if (auto s = enter(__func__)) return *s;
    long long deadline;
    {
        std::lock_guard lock(mu);
        stop_requested.store(false);
        stop_code = 0;
        long long h = std::max(horizon, 0LL);
        deadline = now() > LLONG_MAX - h ? LLONG_MAX : now() + h;
    }
    int delivered = 0;
    for (;;) {
        if (stop_requested.load()) return 0;
        if (deliver_one(delivered)) continue;
        std::optional<Event> e;
        {
            std::lock_guard lock(mu);
            e = next_firing(deadline);
        }
        if (!e) return 0;
        if (!e->skip) emit(*e);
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
    if (!date_rule || !time_rule) return -1;
    auto every = parse_date_rule(date_rule);
    auto tod = parse_time_rule(time_rule);
    if (!every || !tod) return -1;
    std::lock_guard lock(mu);
    schedules.push_back(Schedule{date_rule, time_rule, *every, next_time_of_day(now(), *tod)});
    return 0;
}

KQ_EXPORT long long kqi_now(void) {
    if (!fast()) {
        record(__func__);
        std::lock_guard lock(mu);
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

KQ_EXPORT void kqsim_set_epoch(long long ms) {
    std::lock_guard lock(mu);
    epoch = ms;
    clock_ms.store(ms);
}

KQ_EXPORT long long kqsim_clock(void) { return now(); }

KQ_EXPORT void kqsim_set_horizon(long long ms) {
    std::lock_guard lock(mu);
    horizon = ms;
}

KQ_EXPORT int kqsim_queue_event_ex(const char *name, int name_is_null, const char *data, int data_size,
                                   int data_is_null, int len) {
    if (data_size < 0) return -1;
    Event e;
    e.name_null = !name || name_is_null;
    if (!e.name_null) e.name = name;
    e.data_null = !data || data_is_null;
    if (!e.data_null) {
        e.data.assign(data, static_cast<std::size_t>(data_size));
        // A length past the payload must still be readable.
        if (len > data_size) e.data.resize(static_cast<std::size_t>(len));
    }
    e.len = len;
    std::lock_guard lock(mu);
    queue.push_back(std::move(e));
    return 0;
}

KQ_EXPORT int kqsim_queue_event(const char *name, const char *data, int len) {
    return kqsim_queue_event_ex(name, 0, data, std::max(len, 0), 0, len);
}

KQ_EXPORT int kqsim_pending_events(void) {
    std::lock_guard lock(mu);
    return static_cast<int>(queue.size());
}
