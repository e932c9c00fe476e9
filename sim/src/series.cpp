// The price series and the queries on them: ticks up to an instant, bars,
// trading days, adjustment, payloads; the series of a market's settings.
#include "series.hpp"

#include <cmath>

#include "csv.hpp"
#include "seeded.hpp"

namespace kqsim {

// The cap is in whole currency units, so the largest that passes is 42,949,672; raising kMaxPrice
// beyond that needs a wider price in Row first.
static_assert(kMaxPrice * 100 <= UINT32_MAX, "a replayed price is kept as 32-bit cents");

namespace {

// The first row of a replay at or after t.
std::size_t row_lower(const Replay &r, long long t) {
    // The binary search needs the rows in ascending time order. With no row at or after t it gives
    // rows.size(), so two calls bound a half-open range of rows.
    auto it = std::lower_bound(r.rows.cbegin(), r.rows.cend(), t, [](const Row &k, long long v) { return k.t < v; });
    return static_cast<std::size_t>(it - r.rows.cbegin());
}

}  // namespace

// Rounds to the nearest cent, because the product can fall just short of it: 0.29 * 100.0 comes
// out slightly under 29, and cutting it off would lose a cent.
Cents to_cents(double amount) { return std::llround(amount * 100.0); }

std::optional<long long> parse_frequency(std::string_view f) {
    if (f == "tick") return kTickFrequency;
    if (f == "1d") return kDaily;
    // Canonical only (no leading zero), so that a bar's frequency is as short as the one asked for.
    if (f.size() < 2 || f.back() != 's' || f.front() == '0') return std::nullopt;
    long long n = 0;
    // The number must fill everything before the final "s": "60s" gives 60 * kSecond, while "6x0s"
    // stops early and "-5s" parses but fails the range check.
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size() - 1, n);
    if (ec != std::errc{} || end != f.data() + f.size() - 1 || n < 1 || n > 86'400) return std::nullopt;
    return n * kSecond;
}

// a and b bound the ticks that count, b excluded; bob and eob are the times the bar carries. A
// daily window takes ticks from midnight on but is labelled from open to close, and next lies at
// the following midnight, past its eob.
Window window_of(long long t, long long freq) {
    if (freq == kDaily) {
        long long mid = local_midnight(t);
        return {mid, mid + kDayClose, mid + kDayOpen, mid + kDayClose, mid + kDay};
    }
    // Aligned in local time: with a 60-second frequency, an instant 90 seconds after local
    // midnight falls in the window from 60 to 120. A length that does not divide the day evenly
    // does not restart at midnight.
    long long a = floor_div(t + kUtcOffset, freq) * freq - kUtcOffset;
    return {a, a + freq, a, a + freq, a + freq};
}

Series *Prices::find(std::string_view name) {
    for (auto &s : series)
        if (s.name == name) return &s;
    return nullptr;
}

long long Prices::first_at_or_after(const Series &s, long long t) const {
    if (s.synthetic) {  // the grid, the same for every seeded series
        long long from = std::max(t, origin);
        // The grid depends on the instant alone, so the two remembered answers serve all seeded
        // series; the slots are overwritten in turn.
        for (auto &[asked, answer] : grid_memo_)
            if (asked == from) return answer;
        long long answer = next_grid(from, tick_ms);
        grid_memo_[grid_memo_next_] = {from, answer};
        grid_memo_next_ ^= 1;
        return answer;
    }
    if (!generated) {
        const Replay &r = replay_of(s);
        std::size_t i = row_lower(r, t);
        return i == r.rows.size() ? kNever : r.rows[i].t;
    }
    auto it = first_tick_from(s.ticks, t);
    return it == s.ticks.end() ? kNever : it->t;
}

// Builds the running day figures of row i from the day's rows up to it. Only one tick is kept per
// replay, so the returned reference changes with the next call for another row of the same series.
const Tick &Prices::replay_tick(const Series &s, std::size_t i) {
    Replay &r = replay_of(s);
    if (r.made == i) return r.tick;
    // Onward from the last tick made when it is of the same day and before;
    // else from the day's first tick.
    long long midnight = local_midnight(r.rows[i].t);
    // With row 7 made last, asking for row 9 of the same day makes just 8 and 9; asking for row 5
    // afterwards starts again at the day's first row.
    bool going_on = r.made != SIZE_MAX && r.made < i && r.rows[r.made].t >= midnight;
    std::size_t from = going_on ? r.made + 1 : row_lower(r, midnight);
    for (std::size_t j = from; j <= i; ++j) {
        const Row &row = r.rows[j];
        Cents price = row.price;
        Tick k{row.t, price, row.volume, row.volume, row.volume, price, price, price, row.volume,
               price * row.volume, r.factors[row.factor]};
        if (going_on || j != from) {  // not the day's first: the day so far goes on
            const Tick &prev = r.tick;
            k.open = prev.open;
            k.high = std::max(prev.high, price);
            k.low = std::min(prev.low, price);
            k.cum_volume = prev.cum_volume + row.volume;
            k.cum_amount = prev.cum_amount + k.cum_amount;
        }
        r.tick = k;
        r.made = j;
    }
    return r.tick;
}

// The ticks from a up to but not including b, or two null pointers when there are none. The
// pointers lead into buffers that later queries may refill or grow, so use them before asking
// again.
std::pair<const Tick *, const Tick *> Prices::ticks_in(Series &s, long long a, long long b) {
    if (b <= a) return {nullptr, nullptr};
    if (!generated) {
        const Replay &r = replay_of(s);
        std::size_t lo = row_lower(r, a), hi = row_lower(r, b);
        regenerated_.clear();
        for (std::size_t i = lo; i < hi; ++i) regenerated_.push_back(replay_tick(s, i));
        if (regenerated_.empty()) return {nullptr, nullptr};
        return {regenerated_.data(), regenerated_.data() + regenerated_.size()};
    }
    // Must come before the check on from: making new days can drop old ticks and move from
    // forward.
    extend(s, b - 1);
    if (s.synthetic && a < kept_of(s).from) return regenerate(s, kept_of(s), a, b);
    auto lo = first_tick_from(s.ticks, a), hi = first_tick_from(s.ticks, b);
    if (lo == hi) return {nullptr, nullptr};
    // hi may be the end of the ticks, so its pointer is computed from lo rather than by
    // dereferencing it.
    return {&*lo, &*lo + (hi - lo)};
}

const Tick *Prices::last_at_or_before(Series &s, long long t) {
    // Turned away before extend, which would go on making ticks up to whatever instant it is
    // given.
    if (t == kNever) return nullptr;
    if (!generated) {
        std::size_t i = row_lower(replay_of(s), t + 1);
        return i == 0 ? nullptr : &replay_tick(s, i - 1);
    }
    extend(s, t);
    // The newest tick is the usual answer: the run loop asks for the current instant.
    if (!s.ticks.empty() && s.ticks.back().t <= t) return &s.ticks.back();
    if (s.synthetic && t < kept_of(s).from) return regenerate_last(s, t);
    // Searching from t + 1 and stepping back one includes a tick exactly at t.
    auto it = first_tick_from(s.ticks, t + 1);
    return it == s.ticks.cbegin() ? nullptr : &*(it - 1);
}

const Tick *Prices::tick_at(Series &s, long long t) {
    auto k = last_at_or_before(s, t);
    return k && k->t == t ? k : nullptr;
}

bool Prices::trading_day(long long midnight) const {
    return generated ? !weekend(midnight) : std::binary_search(days.begin(), days.end(), midnight);
}

bool Prices::trading_at(long long t) const { return in_weekday_session(t) && trading_day(local_midnight(t)); }

// Also true before the open of a trading day, but false at the exact instant of the close.
bool Prices::before_close(long long t) const {
    long long day = local_midnight(t);
    return t < day + kDayClose && trading_day(day);
}

// An instant exactly at a close gets that same close. In a generated market, Friday 16:00 moves to
// Saturday and then on to Monday's close; a replay past its last day gives kNever.
long long Prices::next_close(long long t) const {
    long long day = local_midnight(t);
    if (t > day + kDayClose) day += kDay;
    if (!generated) {
        auto it = std::lower_bound(days.begin(), days.end(), day);
        return it == days.end() ? kNever : *it + kDayClose;
    }
    while (weekend(day)) day += kDay;
    return day + kDayClose;
}

// Finds the first bar end at or after base whose window holds a tick, jumping over empty stretches
// to the next tick instead of stepping window by window. With base on an intraday boundary the
// answer is the end of the window starting there, not base itself.
long long Prices::next_bar_time(const Series &s, long long freq, long long base) const {
    long long probe = base;
    for (int guard = 0; guard < 64 && probe != kNever; ++guard) {
        Window w = window_of(probe, freq);
        // The eob test matters for daily bars: at 16:00 the day's window still contains base,
        // though its bar ended at 15:00.
        if (w.eob >= base && first_at_or_after(s, w.a) < w.b) return w.eob;
        probe = first_at_or_after(s, w.next);
    }
    return kNever;
}

// Mode 2 takes the factor of the replay's first row; other nonzero modes take that of the latest
// tick by now, so their base can change as time passes.
double Prices::adjust_base(Series &s, int mode, long long now) {
    if (s.synthetic || mode == 0) return 0;
    if (mode == 2) return replay_of(s).rows.empty() ? 0 : replay_of(s).factors[replay_of(s).rows.front().factor];
    const Tick *k = last_at_or_before(s, now);
    return k ? k->factor : 0;
}

std::string Prices::tick_json(const Series &s, const Tick &k, double base) const {
    std::string out;
    json::Writer w(out);
    write_tick(w, s, k, base);
    return out;
}

std::optional<Bar> Prices::bar_of(Series &s, const Window &win, double base) {
    if (!generated) {  // straight from the rows: a bar needs no day figures
        const Replay &r = replay_of(s);
        std::size_t lo = row_lower(r, win.a), hi = row_lower(r, win.b);
        if (lo == hi) return std::nullopt;
        auto price = [&](std::size_t i) { return shown(r.factors[r.rows[i].factor], r.rows[i].price, base); };
        Bar b{win.bob, win.eob, price(lo), price(hi - 1), price(lo), price(lo), 0, 0, 0};
        for (std::size_t i = lo; i < hi; ++i) {
            b.high = std::max(b.high, price(i));
            b.low = std::min(b.low, price(i));
            b.volume += r.rows[i].volume;
            // Volume and amount stay unadjusted, unlike the prices: 100 at 1000 cents and 200 at
            // 1010 give 302000 cents, whatever the base.
            b.amount += static_cast<Cents>(r.rows[i].price) * r.rows[i].volume;
        }
        b.pre_close = lo > 0 ? price(lo - 1) : b.open;
        return b;
    }
    auto [lo, hi] = ticks_in(s, win.a, win.b);
    if (!lo) return std::nullopt;
    Bar b{win.bob, win.eob, shown(*lo, lo->price, base), shown(*(hi - 1), (hi - 1)->price, base), 0, 0, 0, 0, 0};
    b.high = b.low = b.open;
    for (auto k = lo; k != hi; ++k) {
        Cents price = shown(*k, k->price, base);
        b.high = std::max(b.high, price);
        b.low = std::min(b.low, price);
        b.volume += k->volume;
        b.amount += k->price * k->volume;
    }
    // The previous tick may belong to an earlier day; it is shown with its own factor against the
    // same base. The first bar of all has none and falls back to its open.
    const Tick *prev = last_at_or_before(s, win.a - 1);
    b.pre_close = prev ? shown(*prev, prev->price, base) : b.open;
    return b;
}

void Prices::write_bar(json::Writer &w, const Series &s, const Bar &b, long long freq) {
    w.fill(kPayloadRoom, [&](char *at) {
        using json::cursor::literal;
        json::cursor::Members m{literal(at, "{")};
        m.key("symbol").text(s.name).key("frequency");
        // Written from its value, "<N>s" or "1d": no text from outside reaches the fixed room.
        if (freq == kDaily) {
            m.p = literal(m.p, "\"1d\"");
        } else {
            // Evaluated from the inside out: quote, number, then the closing part. The division
            // needs freq in whole seconds, as parse_frequency gives it.
            m.p = literal(json::cursor::integer(literal(m.p, "\""), freq / kSecond), "s\"");
        }
        m.key("bob").integer(b.bob)
            .key("eob").integer(b.eob)
            .key("open").money(b.open)
            .key("close").money(b.close)
            .key("high").money(b.high)
            .key("low").money(b.low)
            .key("volume").integer(b.volume)
            .key("amount").money(b.amount)
            .key("pre_close").money(b.pre_close)
            .key("position").integer(0);
        return literal(m.p, "}");
    });
}

std::optional<std::string> Prices::bar_json(Series &s, const Window &win, long long freq, double base) {
    auto bar = bar_of(s, win, base);
    if (!bar) return std::nullopt;
    std::string out;
    json::Writer w(out);
    write_bar(w, s, *bar, freq);
    return out;
}

// Returns parse_csv's text for a replay and an empty string for a seeded market; start matters
// only to the latter.
std::string build_prices(const Settings &c, long long start, Prices &p) {
    // Besides the old series this clears the remembered answers, which are keyed by instant or
    // series index and would otherwise be served for a market with other settings.
    p = Prices{};
    p.tick_ms = c.tick_ms;
    p.spread = to_cents(c.spread);
    p.spread_ratio = c.spread_ratio;
    if (!c.csv.empty()) {
        return parse_csv(c.csv, p);
    }
    build_seeded(c, start, p);
    return "";
}

}  // namespace kqsim
