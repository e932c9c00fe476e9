// The seeded price model: one world per seed. Each symbol's days form a chain
// from the reference day (by default Monday 2026-01-05), forwards and backwards, made
// from the seed and the symbol alone; a day's ticks are made from its totals,
// so that any range, in any process, sees the same prices at the same instants.
#include "seeded.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "series.hpp"

namespace kqsim {

namespace {

// The volatility clustering over the days, and the year of the drift.
constexpr double kShockHalfLifeDays = 2, kVarianceSpread = 0.5, kTradingDaysPerYear = 252;
// A day has at most about this many moves: a dearer symbol moves by more cents at a time.
constexpr double kMovesADay = 16384;
// Weekday numbers count from this Monday, 2026-01-05 (the default reference day).
constexpr long long kDayZero = (1767576600000LL + kUtcOffset) / kDay;
static_assert(kDayZero == kDefaultReferenceDay);
// The market moves of a day: as many up and down, on average, shared by every
// symbol (each moving by its own number of cents).
constexpr double kMarketMovesADay = 64;
// The draws of a day: its totals, where its moves fall, its ticks' volumes,
// which market moves are a cent larger for the symbol, and which ones those are.
enum Stream : std::uint64_t { kTotals = 1, kPlaces = 2, kVolumes = 3, kLifts = 4, kLiftPlaces = 5 };

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

// A key from a key and a number: one splitmix64 step over their mix.
std::uint64_t mix(std::uint64_t key, std::uint64_t n) {
    Rng r{key ^ (n * 0xD1B54A32D192ED03ull)};
    return r.next();
}

Rng stream(std::uint64_t key, long long w, Stream s) { return Rng{mix(mix(key, static_cast<std::uint64_t>(w)), s)}; }
Rng stream(const SeededChain &c, long long w, Stream s) { return stream(c.key, w, s); }

// A Poisson draw of the given mean (at most a few times kMovesADay): by
// inversion under 10, else by transformed rejection (Hoermann's PTRS), exact.
long long poisson(Rng &r, double mean) {
    if (mean <= 0) return 0;
    if (mean < 10) {
        double limit = std::exp(-mean), p = r.uniform();
        long long k = 0;
        while (p > limit) {
            p *= r.uniform();
            ++k;
        }
        return k;
    }
    double root = std::sqrt(mean), log_mean = std::log(mean);
    double b = 0.931 + 2.53 * root, a = -0.059 + 0.02483 * b;
    double inv_alpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2);
    for (;;) {
        double u = r.uniform() - 0.5, v = r.uniform(), us = 0.5 - std::fabs(u);
        double k = std::floor((2 * a / us + b) * u + mean + 0.43);
        if (us >= 0.07 && v <= vr) return static_cast<long long>(k);
        if (k < 0 || (us < 0.013 && v > us)) continue;
        if (std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
            -mean + k * log_mean - std::lgamma(k + 1))
            return static_cast<long long>(k);
    }
}

void append_tick(std::vector<Tick> &day, long long t, Cents price, long long volume, long long bid_v, long long ask_v) {
    Tick k{t, price, volume, bid_v, ask_v, price, price, price, volume, price * volume, 1};
    if (!day.empty()) {  // the day so far goes on
        const Tick &p = day.back();
        k.open = p.open;
        k.high = std::max(p.high, price);
        k.low = std::min(p.low, price);
        k.cum_volume = p.cum_volume + volume;
        k.cum_amount = p.cum_amount + k.cum_amount;
    }
    day.push_back(k);
}

long long binomial(Rng &r, long long n, double p) {
    long long k = 0;
    for (long long i = 0; i < n; ++i) k += r.uniform() < p ? 1 : 0;
    return k;
}

// The day's market moves up and down, the same for every symbol.
std::pair<long long, long long> market_moves(const SeededModel &m, long long w) {
    if (m.correlation == 0) return {0, 0};
    Rng r = stream(m.market, w, kTotals);
    long long ups = poisson(r, kMarketMovesADay / 2);
    return {ups, poisson(r, kMarketMovesADay / 2)};
}

// The tick a move falls on, from a uniform draw: evenly, or by the ticks' weights.
std::size_t tick_of(const SeededModel &m, double u) {
    auto cells = static_cast<std::size_t>(m.cells);
    if (m.weight_upto.empty()) return std::min(cells - 1, static_cast<std::size_t>(u * static_cast<double>(cells)));
    auto it = std::upper_bound(m.weight_upto.begin(), m.weight_upto.end(), u * m.weight_upto.back());
    return std::min(cells - 1, static_cast<std::size_t>(it - m.weight_upto.begin()));
}

long long held(long long cents) { return std::clamp<long long>(cents, 1, to_cents(kMaxPrice)); }

// The symbol's part in the day's market moves, of the day's variance spread
// (cents squared): each moves it by size = sqrt(correlation x spread / moves a
// day) cents on average, as whole cents (the next cent below, or at the rate
// of the fraction one more), so that every two symbols' moves have that
// correlation. A symbol whose day varies by too few cents for that takes all
// its variance from the market moves, and a lower correlation. Returns the
// variance the market moves carry.
double draw_market_share(const SeededModel &m, const SeededChain &c, long long w, double spread, SeededDay &d) {
    double per_move = spread / kMarketMovesADay, size = std::sqrt(m.correlation * per_move);
    auto second_moment = [](double a) {
        double whole = std::floor(a);
        return whole * whole + (a - whole) * (2 * whole + 1);
    };
    if (second_moment(size) > per_move) {  // the largest size whose moves carry no more than the whole variance
        double whole = std::floor(std::sqrt(per_move));
        size = whole + (per_move - whole * whole) / (2 * whole + 1);
    }
    auto [ups, downs] = market_moves(m, w);
    double whole = std::floor(size);
    d.market = static_cast<long long>(whole);
    Rng r = stream(c, w, kLifts);
    d.lifted_ups = binomial(r, ups, size - whole);
    d.lifted_downs = binomial(r, downs, size - whole);
    d.move += d.market * (ups - downs) + d.lifted_ups - d.lifted_downs;
    return kMarketMovesADay * second_moment(size);
}

// The day's moves at the price level (cents) and relative variance: up and
// down moves of `step` cents, each a Poisson count, so that the day's move has
// mean growth * level and variance variance * level^2 (at least its mean in
// steps, when the drift outweighs the volatility).
void draw_moves(const SeededModel &m, const SeededChain &c, long long w, double level, SeededDay &d) {
    double spread = d.variance * level * level, mean = m.growth * level;
    d.move = 0;
    if (m.correlation > 0) spread = std::max(0.0, spread - draw_market_share(m, c, w, spread, d));
    double step = std::max({1.0, std::ceil(std::sqrt(spread / kMovesADay)), std::ceil(std::fabs(mean) / kMovesADay)});
    double net = mean / step, total = std::max(spread / (step * step), std::fabs(net));
    Rng r = stream(c, w, kTotals);
    d.step = static_cast<long long>(step);
    d.ups = poisson(r, (total + net) / 2);
    d.downs = poisson(r, (total - net) / 2);
    d.move += d.step * (d.ups - d.downs);
}

// The variance of the day after (or, made backwards, before) day d, fed by
// its relative move less the drift (none without a volatility).
double next_variance(const SeededModel &m, const SeededDay &d) {
    if (m.mean_variance == 0) return 0;
    double from = static_cast<double>(held(d.base));
    double r = std::min(1.0, std::fabs((static_cast<double>(d.close) - from) / from - m.growth));
    return m.omega + m.alpha * r * r + m.beta * d.variance;
}

SeededDay day_after(const SeededModel &m, const SeededChain &c, const SeededDay *before, long long w) {
    SeededDay d;
    d.base = before ? before->close : c.price;
    d.variance = before ? next_variance(m, *before) : m.mean_variance;
    draw_moves(m, c, w, static_cast<double>(d.base), d);
    d.close = held(d.base + d.move);
    return d;
}

// A day before the reference day, made backwards from the day after it: its
// close is that day's opening price, its moves drawn at that level.
SeededDay day_before(const SeededModel &m, const SeededChain &c, const SeededDay &after, long long w) {
    SeededDay d;
    d.close = held(after.base);
    d.variance = next_variance(m, after);
    draw_moves(m, c, w, static_cast<double>(d.close), d);
    d.base = d.close - d.move;
    return d;
}

}  // namespace

std::uint64_t Rng::next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
double Rng::normal() {
    double u1 = std::max(uniform(), 1e-300), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

long long weekday_number(long long midnight) {
    long long days = local_day(midnight) - kDayZero, weeks = floor_div(days, 7);
    return 5 * weeks + (days - 7 * weeks);
}

const SeededDay &seeded_day(const SeededModel &m, SeededChain &c, long long w) {
    constexpr long long kBlock = SeededChain::kBlockDays;
    long long from = w - m.reference;  // weekdays after the reference day
    int side = from >= 0 ? 0 : 1;
    long long i = side == 0 ? from : -1 - from, first = i - i % kBlock;
    auto &block = c.block[side];
    if (c.block_first[side] == first) return block[static_cast<std::size_t>(i - first)];
    // The day after the one at i on this side (the next one away from the reference day).
    auto next = [&](const SeededDay &d, long long at) {
        return side == 0 ? day_after(m, c, &d, m.reference + at + 1) : day_before(m, c, d, m.reference - 2 - at);
    };
    if (c.marks[0].empty()) c.marks[0].push_back(day_after(m, c, nullptr, m.reference));
    auto &marks = c.marks[side];
    if (marks.empty()) marks.push_back(day_before(m, c, c.marks[0].front(), m.reference - 1));
    while (static_cast<long long>(marks.size()) <= first / kBlock) {
        long long at = (static_cast<long long>(marks.size()) - 1) * kBlock;
        SeededDay d = marks.back();
        for (long long k = 0; k < kBlock; ++k) d = next(d, at + k);
        marks.push_back(d);
    }
    block.clear();
    block.reserve(static_cast<std::size_t>(kBlock));
    block.push_back(marks[static_cast<std::size_t>(first / kBlock)]);
    for (long long k = 1; k < kBlock; ++k) block.push_back(next(block.back(), first + k - 1));
    c.block_first[side] = first;
    return block[static_cast<std::size_t>(i - first)];
}

// The ticks of the weekday at midnight: its moves fall on its grid instants at
// random (each tick shows the moves since the tick before: the first one those
// since the previous close), the market's on the same ticks for every symbol;
// the day's base plus the moves so far, held within a cent and kMaxPrice.
void Prices::make_day(Series &s, long long midnight, std::vector<Tick> &out) {
    long long w = weekday_number(midnight);
    const SeededDay &d = seeded_day(model, s.chain, w);
    moves_.assign(static_cast<std::size_t>(model.cells), 0);
    Rng places = stream(s.chain, w, kPlaces);
    for (long long i = 0; i < d.ups; ++i) moves_[tick_of(model, places.uniform())] += d.step;
    for (long long i = 0; i < d.downs; ++i) moves_[tick_of(model, places.uniform())] -= d.step;
    if (model.correlation > 0) {
        auto [ups, downs] = market_moves(model, w);
        Rng market = stream(model.market, w, kPlaces), lifts = stream(s.chain, w, kLiftPlaces);
        // Which of the market's moves are a cent larger: `left` of the n - i still to come, each in turn
        // with the chance left / (n - i), so that exactly the lifted ones are.
        auto lift = [&](long long &left, long long n, long long i) -> long long {
            if (lifts.uniform() * static_cast<double>(n - i) >= static_cast<double>(left)) return 0;
            --left;
            return 1;
        };
        long long up_left = d.lifted_ups, down_left = d.lifted_downs;
        for (long long i = 0; i < ups; ++i) moves_[tick_of(model, market.uniform())] += d.market + lift(up_left, ups, i);
        for (long long i = 0; i < downs; ++i) moves_[tick_of(model, market.uniform())] -= d.market + lift(down_left, downs, i);
    }
    Rng volumes = stream(s.chain, w, kVolumes);
    out.clear();
    long long price = d.base, t = next_grid(midnight, tick_ms);
    for (auto move : moves_) {
        price += move;
        long long volume = 100 * static_cast<long long>(1 + volumes.next() % 40);
        long long bid_v = 100 * static_cast<long long>(1 + volumes.next() % 50);
        long long ask_v = 100 * static_cast<long long>(1 + volumes.next() % 50);
        append_tick(out, t, held(price), volume, bid_v, ask_v);
        t = next_grid(t + 1, tick_ms);
    }
}

void Prices::extend(Series &s, long long upto) {
    if (!s.synthetic || s.next_t > upto) return;
    Kept &k = kept_of(s);
    while (s.next_t <= upto) {
        if (s.next_t >= k.day_end) start_day(s, k);
        s.ticks.push_back(k.today[k.today_next++]);
        s.next_t = k.today_next < k.today.size() ? k.today[k.today_next].t : next_grid(k.day_end, tick_ms);
    }
}

// At the first tick of a day: the day's ticks are made, and the ticks that no
// query reaches any more are dropped once they are half of those kept (so
// that each tick is moved at most once on average).
void Prices::start_day(Series &s, Kept &k) {
    long long midnight = local_midnight(s.next_t);
    k.day_end = midnight + kDay;
    make_day(s, midnight, k.today);
    k.today_next = static_cast<std::size_t>(first_tick_from(k.today, s.next_t) - k.today.cbegin());
    auto cut = first_tick_from(s.ticks, midnight - keep_days * kDay);
    if (cut != s.ticks.cbegin()) --cut;  // the last tick before: a day's first bar and quote reach it
    auto drop = static_cast<std::size_t>(cut - s.ticks.cbegin());
    if (drop == 0 || 2 * drop < s.ticks.size()) return;
    s.ticks.erase(s.ticks.cbegin(), cut);
    k.from = s.ticks.front().t;
}

const std::vector<Tick> &Prices::day_ticks(Series &s, long long midnight) {
    if (day_.series != index(s) || day_.midnight != midnight) {
        make_day(s, midnight, day_.ticks);
        day_.series = index(s);
        day_.midnight = midnight;
    }
    return day_.ticks;
}

std::pair<const Tick *, const Tick *> Prices::regenerate(Series &s, const Kept &k, long long a, long long b) {
    regenerated_.clear();
    long long until = std::min(b, k.from);
    for (long long day = local_midnight(std::max(a, origin)); day < until; day += kDay) {
        if (weekend(day)) continue;
        for (auto &tick : day_ticks(s, day))
            if (tick.t >= std::max(a, origin) && tick.t < until) regenerated_.push_back(tick);
    }
    if (b > k.from) regenerated_.insert(regenerated_.end(), first_tick_from(s.ticks, k.from), first_tick_from(s.ticks, b));
    if (regenerated_.empty()) return {nullptr, nullptr};
    return {regenerated_.data(), regenerated_.data() + regenerated_.size()};
}

const Tick *Prices::regenerate_last(Series &s, long long t) {
    for (long long day = local_midnight(t); day + kDay > origin; day -= kDay) {
        if (weekend(day)) continue;
        auto &ticks = day_ticks(s, day);
        auto it = first_tick_from(ticks, t + 1);
        if (it != ticks.cbegin() && (it - 1)->t >= origin) {
            one_ = *(it - 1);
            return &one_;
        }
    }
    return nullptr;
}

// The running sum of the weights of a day's ticks, empty when they are all
// even: `profile` in the first and last half hour (09:30 to 10:00, 14:30 to
// 15:00), 1 in between; with a `gap`, the day's first tick (the move since the
// previous close) weighs gap^2 / volatility^2 of the whole.
std::vector<double> tick_weights(const Settings &c, long long cells) {
    if (c.profile == 1 && c.gap < 0) return {};
    std::vector<double> weights;
    long long midnight = kDayZero * kDay - kUtcOffset;  // any weekday: they all have the same grid
    for (long long t = next_grid(midnight, c.tick_ms); static_cast<long long>(weights.size()) < cells;
         t = next_grid(t + 1, c.tick_ms)) {
        long long into = t - midnight;
        bool edge = into < kDayOpen + 30 * kMinute || into >= kDayClose - 30 * kMinute;
        weights.push_back(edge ? c.profile : 1);
    }
    if (c.gap >= 0) {
        double share = c.volatility > 0 ? c.gap * c.gap / (c.volatility * c.volatility) : 0, rest = 0;
        for (std::size_t i = 1; i < weights.size(); ++i) rest += weights[i];
        if (share >= 1) std::fill(weights.begin(), weights.end(), 0.0);
        weights[0] = share >= 1 ? 1 : rest * share / (1 - share);
    }
    for (std::size_t i = 1; i < weights.size(); ++i) weights[i] += weights[i - 1];
    return weights;
}

void build_seeded(const Settings &c, long long start, Prices &p) {
    p.origin = local_midnight(start) - c.history_days * kDay;
    p.keep_days = c.history_days;
    SeededModel &m = p.model;
    m.seed = c.seed;
    m.tick_ms = c.tick_ms;
    m.reference = weekday_number(c.reference_day * kDay - kUtcOffset);
    // The grid instants of a weekday (every weekday has the same).
    m.cells = 0;
    for (long long t = next_grid(kDayZero * kDay - kUtcOffset, c.tick_ms); local_day(t) == kDayZero;
         t = next_grid(t + 1, c.tick_ms))
        ++m.cells;
    // A volatility shock halves in kShockHalfLifeDays, and the variance varies
    // around its mean by kVarianceSpread of it (standard deviation over mean,
    // squared): alpha^2 = V (1 - p^2) / (2 (1 + V)) for persistence p = alpha + beta.
    double persistence = std::exp2(-1.0 / kShockHalfLifeDays);
    m.alpha = std::sqrt(kVarianceSpread * (1 - persistence * persistence) / (2 * (1 + kVarianceSpread)));
    m.beta = persistence - m.alpha;
    m.mean_variance = c.volatility * c.volatility;
    m.omega = m.mean_variance * (1 - persistence);
    m.growth = std::pow(1 + c.drift, 1 / kTradingDaysPerYear) - 1;
    m.correlation = c.correlation;
    m.market = mix(c.seed, 0x6d61726b6574ull);  // "market"
    m.weight_upto = tick_weights(c, m.cells);
    for (std::size_t i = 0; i < c.symbols.size(); ++i) {
        Series s;
        s.name = c.symbols[i];
        s.synthetic = true;
        s.chain.key = mix(c.seed, fnv1a(s.name));
        double base = i < c.prices.size() && c.prices[i] > 0 ? c.prices[i]
                                                             : 5.0 + static_cast<double>(fnv1a(s.name) % 4500) / 100.0;
        s.chain.price = held(to_cents(base));
        s.next_t = next_grid(p.origin, c.tick_ms);
        p.series.push_back(std::move(s));
    }
}

}  // namespace kqsim
