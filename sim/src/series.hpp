// The price series of a market, seeded (seeded.hpp) or replayed from a CSV
// file (csv.hpp): their ticks, the queries on them (ticks up to an instant,
// bars, trading days) and their JSON payloads.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "json.hpp"
#include "seeded.hpp"
#include "settings.hpp"

namespace kqsim {

// Money is whole cents everywhere.
using Cents = long long;
// Sums of products of prices and volumes (a market value, a net value), which
// 64 bits need not hold.
using Wide = __int128;

Cents to_cents(double amount);

// The highest price of any tick, CSV or generated (yuan), so that a price with
// the spread and slippage times any volume stays far inside 64-bit cents.
constexpr double kMaxPrice = 1e7;

struct Tick {
    long long t;
    Cents price;
    long long volume;
    long long bid_v, ask_v;
    Cents open, high, low;  // of the trading day so far
    long long cum_volume;
    Cents cum_amount;
    double factor;  // cumulative adjustment factor (dividends, splits); 1 for generated prices
};

// A tick's price as history shows it: as traded when base is 0, else adjusted
// by the tick's factor over base (the factor that keeps its prices as traded).
inline Cents shown(double factor, Cents price, double base) {
    if (base == 0 || factor == base) return price;
    return std::llround(static_cast<double>(price) * factor / base);
}
inline Cents shown(const Tick &k, Cents price, double base) { return shown(k.factor, price, base); }

// The first of ticks (in time order) at or after t.
inline std::vector<Tick>::const_iterator first_tick_from(const std::vector<Tick> &ticks, long long t) {
    return std::lower_bound(ticks.cbegin(), ticks.cend(), t, [](const Tick &k, long long v) { return k.t < v; });
}

struct Series {
    std::string name;
    // The name as a JSON string, made at its first payload (a tick's symbol is written at every tick).
    std::string_view quoted_name() const {
        if (quoted_name_.empty()) quoted_name_ = json::quote(name);
        return quoted_name_;
    }
    mutable std::string quoted_name_;
    std::vector<Tick> ticks;  // in time order; synthetic series grow on demand
    bool synthetic = false;
    SeededChain chain;          // a seeded series' days
    long long next_t = kNever;  // next grid instant to deliver
};

// A replayed tick as kept: 24 bytes. The day's open, high, low and cumulative
// figures of a tick are made when it is asked for (Prices::replay_tick).
struct Row {
    long long t;
    long long volume;
    std::uint32_t price;   // cents; a CSV price is at most kMaxPrice
    std::uint32_t factor;  // index into Replay::factors
};
static_assert(sizeof(Row) == 24);

// The ticks of a replayed series, in time order.
struct Replay {
    std::vector<Row> rows;
    std::vector<double> factors;  // the adjustment factors, as they first appear
    std::size_t made = SIZE_MAX;  // the row of `tick`, the last tick made
    Tick tick{};
};

// What a seeded series keeps: the ticks from `from` on (every tick before it
// is dropped), and the ticks of the day under way, delivered up to today_next.
struct Kept {
    long long from = LLONG_MIN;
    long long day_end = LLONG_MIN;  // of the day under way
    std::vector<Tick> today;
    std::size_t today_next = 0;
};

constexpr long long kTickFrequency = 0;  // a subscription to ticks
constexpr long long kDaily = -1;         // frequency "1d"

// "tick" (0), "<N>s" (N in 1..86400 without leading zeros, as ms) or "1d" (kDaily).
std::optional<long long> parse_frequency(std::string_view f);

// The ticks in [a, b) make a bar reported as [bob, eob) and delivered at eob.
struct Window {
    long long a, b;
    long long bob, eob;
    long long next;  // where the following window starts
};
Window window_of(long long t, long long freq);

// The figures of one bar, prices shown as history shows them.
struct Bar {
    long long bob, eob;
    Cents open, close, high, low;
    long long volume;
    Cents amount, pre_close;
};

struct Prices {
    long long tick_ms = 3000;
    Cents spread = 1;
    double spread_ratio = 0;
    long long origin = 0;  // first instant of generated history
    SeededModel model;  // what the seeded series share
    std::vector<Series> series;
    bool generated = true;        // seeded random walks; false: a CSV replay
    std::vector<long long> days;  // a replay's days with ticks, as their midnights, sorted
    // A seeded series keeps the ticks of the current day and of the
    // keep_days before it (and the last one before those); older ones are
    // made again from the seed when a query asks for them.
    long long keep_days = 5;
    std::vector<Kept> kept;        // parallel to series, for the seeded ones
    std::vector<Replay> replays;  // parallel to series, for a replay
    long long skipped = 0;        // a replay's ticks outside the sessions, left out

    Series *find(std::string_view name);
    Replay &replay_of(const Series &s) { return replays[index(s)]; }
    const Replay &replay_of(const Series &s) const { return replays[index(s)]; }
    // The tick of row i of a replayed series (valid until the next one is made).
    const Tick &replay_tick(const Series &s, std::size_t i);
    Kept &kept_of(const Series &s) {
        if (kept.size() < series.size()) kept.resize(series.size());
        return kept[index(s)];
    }
    std::size_t index(const Series &s) const { return static_cast<std::size_t>(&s - series.data()); }

    // The time of the first tick at or after t; kNever when there is none.
    long long first_at_or_after(const Series &s, long long t) const;
    // Ticks in [a, b); only ever asked for instants that are not in the future.
    std::pair<const Tick *, const Tick *> ticks_in(Series &s, long long a, long long b);
    const Tick *last_at_or_before(Series &s, long long t);
    const Tick *tick_at(Series &s, long long t);
    Cents last_price(Series &s, long long t) {
        const Tick *k = last_at_or_before(s, t);
        return k ? k->price : 0;
    }
    // The distance of bid and ask from a price: spread_ratio of it (at least a
    // cent, rounded half up) when set, else spread.
    Cents spread_at(Cents price) const {
        return spread_ratio > 0 ? std::max<Cents>(1, std::llround(static_cast<double>(price) * spread_ratio)) : spread;
    }
    Cents bid(Cents price) const { return std::max<Cents>(1, price - spread_at(price)); }
    Cents ask(Cents price) const { return price + spread_at(price); }

    // Whether the local day starting at midnight has trading: a weekday for
    // generated prices, a day with ticks for a replay.
    bool trading_day(long long midnight) const;
    // Whether t lies inside a session of a trading day; whether t comes before
    // the close of a trading day that is its own.
    bool trading_at(long long t) const;
    bool before_close(long long t) const;
    // The first close (15:00) of a trading day at or after t, kNever past the data.
    long long next_close(long long t) const;
    // The first delivery instant at or after base of a bar with ticks.
    long long next_bar_time(const Series &s, long long freq, long long base) const;

    // The base factor of history under an adjustment mode (0 none, 1 forward:
    // the latest prices as traded, 2 backward: the earliest); 0 when nothing changes.
    double adjust_base(Series &s, int mode, long long now);

    // Payloads, prices shown against base. want(key) chooses the keys of a tick.
    template <class Want>
    void write_tick(json::Writer &w, const Series &s, const Tick &k, Want want, double base = 0) const;
    void write_tick(json::Writer &w, const Series &s, const Tick &k, double base = 0) const {
        write_tick(w, s, k, every_key, base);
    }
    // The same text at a cursor with room for kPayloadRoom bytes; returns its end.
    template <class Want>
    char *put_tick(char *at, const Series &s, const Tick &k, Want want, double base = 0) const;
    static constexpr auto every_key = [](std::string_view) { return true; };
    std::string tick_json(const Series &s, const Tick &k, double base = 0) const;
    // The bar of the ticks in window w; nullopt when it has none.
    std::optional<Bar> bar_of(Series &s, const Window &w, double base = 0);
    // freq as parse_frequency gives it (a bar length in ms or kDaily).
    static void write_bar(json::Writer &w, const Series &s, const Bar &b, long long freq);
    std::optional<std::string> bar_json(Series &s, const Window &w, long long freq, double base = 0);

    // Generates s up to the instant upto (a seeded series; a replay has all its ticks).
    void extend(Series &s, long long upto);
    // A replay as freshly read: no tick made yet.
    void restart() {
        for (auto &r : replays) r.made = SIZE_MAX;
        day_ = {};
        regenerated_.clear();
    }

private:
    // Ticks no longer kept, made again from the seed: the last day made, and
    // the answer of the last query that reached before what is kept.
    struct DayCache {
        std::size_t series = SIZE_MAX;
        long long midnight = 0;
        std::vector<Tick> ticks;
    } day_;
    std::vector<Tick> regenerated_;
    Tick one_{};
    std::vector<long long> moves_;  // of each tick of the day being made, in steps
    // The grid instants last asked for (the run loop asks for each one several times an instant).
    mutable std::pair<long long, long long> grid_memo_[2] = {{kNever, kNever}, {kNever, kNever}};
    mutable std::size_t grid_memo_next_ = 0;

    void make_day(Series &s, long long midnight, std::vector<Tick> &out);
    void start_day(Series &s, Kept &kept);
    const std::vector<Tick> &day_ticks(Series &s, long long midnight);
    std::pair<const Tick *, const Tick *> regenerate(Series &s, const Kept &kept, long long a, long long b);
    const Tick *regenerate_last(Series &s, long long t);
};

// Builds the prices of c at the instant start (history reaches back
// history_days before start's day); returns "" or the error.
std::string build_prices(const Settings &c, long long start, Prices &p);

// The most text of a tick or bar payload besides its symbol's: the keys and
// up to 24 characters for each of the 16 numbers (a bar's frequency, written
// from its value, is one); the symbol (at most 32 characters) needs at most
// six times its length. Nothing else of variable length goes in. Within
// json::Writer::kRoom.
constexpr std::size_t kPayloadRoom = 320 + 16 * json::cursor::kNumber + 6 * 32 + 2;
static_assert(kPayloadRoom <= json::Writer::kRoom);

template <class Want>
void Prices::write_tick(json::Writer &w, const Series &s, const Tick &k, Want want, double base) const {
    w.fill(kPayloadRoom, [&](char *at) { return put_tick(at, s, k, want, base); });
}

template <class Want>
char *Prices::put_tick(char *at, const Series &s, const Tick &k, Want want, double base) const {
    {
        using json::cursor::literal;
        Cents price = shown(k, k.price, base);
        json::cursor::Members m{literal(at, "{")};
        if (want("symbol")) m.key("symbol").raw(s.quoted_name());
        if (want("created_at")) m.key("created_at").integer(k.t);
        if (want("price")) m.key("price").money(price);
        if (want("open")) m.key("open").money(shown(k, k.open, base));
        if (want("high")) m.key("high").money(shown(k, k.high, base));
        if (want("low")) m.key("low").money(shown(k, k.low, base));
        if (want("cum_volume")) m.key("cum_volume").integer(k.cum_volume);
        if (want("cum_amount")) m.key("cum_amount").money(k.cum_amount);
        if (want("cum_position")) m.key("cum_position").integer(0);
        if (want("last_volume")) m.key("last_volume").integer(k.volume);
        if (want("last_amount")) m.key("last_amount").money(k.price * k.volume);
        if (want("trade_type")) m.key("trade_type").integer(0);
        if (want("quotes")) {
            json::cursor::Members q{literal(m.key("quotes").p, "[{")};
            q.key("bid_p").money(bid(price)).key("bid_v").integer(k.bid_v);
            q.key("ask_p").money(ask(price)).key("ask_v").integer(k.ask_v);
            m.p = literal(q.p, "}]");
        }
        return literal(m.p, "}");
    }
}

}  // namespace kqsim
