// The seeded price model: each symbol a random walk with volatility
// clustering (GARCH(1,1)) and a drift, on a grid of ticks, generated on demand
// from the seed and made again from it for days no longer kept.
#include "seeded.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "series.hpp"

namespace kqsim {

namespace {

// The seeded walk's volatility clustering, and the year of its drift.
constexpr double kShockHalfLifeDays = 2, kVarianceSpread = 0.5, kTradingDaysPerYear = 252;

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

void append_tick(Series &s, long long t, Cents price, long long volume, long long bid_v, long long ask_v,
                 double factor = 1) {
    Tick k{t, price, volume, bid_v, ask_v, price, price, price, volume, price * volume, factor};
    if (!s.ticks.empty() && local_day(s.ticks.back().t) == local_day(t)) {
        const Tick &p = s.ticks.back();
        k.open = p.open;
        k.high = std::max(p.high, price);
        k.low = std::min(p.low, price);
        k.cum_volume = p.cum_volume + volume;
        k.cum_amount = p.cum_amount + k.cum_amount;
    }
    s.ticks.push_back(k);
}

// A move of whole cents with the sign of z, mean 0 and variance exactly v
// (cents squared), so that the price as delivered is itself the martingale and
// its rounding to cents adds no noise. Under a cent of deviation, the largest
// |z| (a share v of ticks) move one cent and the others none; above, z scaled
// and rounded up or down at random in proportion (which adds 1/6 of variance).
Cents whole_cents_move(Rng &rng, double z, double v) {
    if (v < 1) return std::erf(std::fabs(z) / std::sqrt(2.0)) > 1 - v ? (z < 0 ? -1 : 1) : 0;
    double x = std::sqrt(v - 1.0 / 6.0) * z, whole = std::floor(x);
    return static_cast<Cents>(whole) + (rng.uniform() < x - whole ? 1 : 0);
}

// The expected move m (cents), as whole cents: floor(m), plus one cent at the rate of its fraction.
Cents whole_cents_drift(Rng &rng, double m) {
    double whole = std::floor(m);
    return static_cast<Cents>(whole) + (rng.uniform() < m - whole ? 1 : 0);
}

void generate_one(const Prices &p, Series &s) {
    double z = s.rng.normal(), level = static_cast<double>(s.level);
    Cents move = whole_cents_move(s.rng, z, s.variance * level * level);
    if (p.growth != 0) move += whole_cents_drift(s.rng, p.growth * level);
    s.variance = p.omega + (p.alpha * z * z + p.beta) * s.variance;
    // Held within a cent and kMaxPrice, as CSV prices are.
    s.level = std::clamp<Cents>(s.level + move, 1, to_cents(kMaxPrice));
    long long volume = 100 * static_cast<long long>(1 + s.rng.next() % 40);
    long long bid_v = 100 * static_cast<long long>(1 + s.rng.next() % 50);
    long long ask_v = 100 * static_cast<long long>(1 + s.rng.next() % 50);
    append_tick(s, s.next_t, s.level, volume, bid_v, ask_v);
    s.next_t = next_grid(s.next_t + 1, p.tick_ms);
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

void Prices::extend(Series &s, long long upto) {
    if (!s.synthetic || s.next_t > upto) return;
    Kept &k = kept_of(s);
    while (s.next_t <= upto) {
        if (s.next_t >= k.day_end) start_day(s, k);
        generate_one(*this, s);
    }
}

// Before the first tick of a day: the generator is remembered, and the ticks
// that no query reaches any more are dropped once they are half of those kept
// (so that each tick is moved at most once on average).
void Prices::start_day(Series &s, Kept &k) {
    long long midnight = local_midnight(s.next_t);
    k.day_end = midnight + kDay;
    std::vector<Tick> ticks = std::move(s.ticks);
    s.ticks.clear();
    k.starts.push_back(DayStart{midnight, s});
    s.ticks = std::move(ticks);
    auto cut = first_tick_from(s.ticks, midnight - keep_days * kDay);
    if (cut != s.ticks.cbegin()) --cut;  // the last tick before: a day's first bar and quote reach it
    auto drop = static_cast<std::size_t>(cut - s.ticks.cbegin());
    if (drop == 0 || 2 * drop < s.ticks.size()) return;
    s.ticks.erase(s.ticks.cbegin(), cut);
    k.from = s.ticks.front().t;
}

const std::vector<Tick> &Prices::day_ticks(const Series &s, const DayStart &d) {
    if (day_.series != index(s) || day_.midnight != d.midnight) {
        Series walk = d.walk;
        while (walk.next_t < d.midnight + kDay) generate_one(*this, walk);
        day_ = {index(s), d.midnight, std::move(walk.ticks)};
    }
    return day_.ticks;
}

std::pair<const Tick *, const Tick *> Prices::regenerate(Series &s, const Kept &k, long long a, long long b) {
    regenerated_.clear();
    for (auto &d : k.starts) {
        if (d.midnight + kDay <= a) continue;
        if (d.midnight >= std::min(b, k.from)) break;
        for (auto &tick : day_ticks(s, d))
            if (tick.t >= a && tick.t < std::min(b, k.from)) regenerated_.push_back(tick);
    }
    if (b > k.from) regenerated_.insert(regenerated_.end(), first_tick_from(s.ticks, k.from), first_tick_from(s.ticks, b));
    if (regenerated_.empty()) return {nullptr, nullptr};
    return {regenerated_.data(), regenerated_.data() + regenerated_.size()};
}

const Tick *Prices::regenerate_last(const Series &s, const Kept &k, long long t) {
    for (auto d = k.starts.rbegin(); d != k.starts.rend(); ++d) {
        if (d->midnight > t) continue;
        auto &ticks = day_ticks(s, *d);
        auto it = first_tick_from(ticks, t + 1);
        if (it != ticks.cbegin()) {
            one_ = *(it - 1);
            return &one_;
        }
    }
    return nullptr;
}

void build_seeded(const Settings &c, long long start, Prices &p) {
    p.origin = local_midnight(start) - c.history_days * kDay;
    p.keep_days = c.history_days;
    // Ticks a day: each session's grid from its open.
    double per_day = 0;
    for (auto &session : kSessions) per_day += static_cast<double>((session[1] - session[0] + c.tick_ms - 1) / c.tick_ms);
    // A volatility shock halves in kShockHalfLifeDays, and the variance varies
    // around its mean by kVarianceSpread of it (standard deviation over mean,
    // squared): alpha^2 = V (1 - p^2) / (2 (1 + V)) for persistence p = alpha + beta.
    double persistence = std::exp2(-1.0 / (kShockHalfLifeDays * per_day));
    p.alpha = std::sqrt(kVarianceSpread * (1 - persistence * persistence) / (2 * (1 + kVarianceSpread)));
    p.beta = persistence - p.alpha;
    double mean_variance = c.volatility * c.volatility / per_day;  // the daily variance, spread over the ticks
    p.omega = mean_variance * (1 - persistence);
    p.growth = std::pow(1 + c.drift, 1 / (kTradingDaysPerYear * per_day)) - 1;
    for (std::size_t i = 0; i < c.symbols.size(); ++i) {
        Series s;
        s.name = c.symbols[i];
        s.synthetic = true;
        s.rng.s = c.seed ^ fnv1a(s.name);
        double base = i < c.prices.size() && c.prices[i] > 0 ? c.prices[i]
                                                             : 5.0 + static_cast<double>(fnv1a(s.name) % 4500) / 100.0;
        s.level = std::max<Cents>(1, to_cents(base));
        s.variance = mean_variance;
        s.next_t = next_grid(p.origin, c.tick_ms);
        p.series.push_back(std::move(s));
    }
}

}  // namespace kqsim
