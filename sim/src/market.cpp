// Market mode: deterministic prices (seeded random walks, or ticks replayed
// from a CSV file) delivered as tick and bar events by the run loop, history
// and quote queries answered from the same prices, and a cash account whose
// orders are matched against the ticks.
//
// All market state is guarded by mu. Events that calls outside the run loop
// produce (order updates) are queued after mu is released.
#include "market.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "json.hpp"
#include "kqsim.h"

namespace kqsim {

std::atomic<bool> market_flag{false};

namespace {

using json::Fields;
using Events = std::vector<std::pair<std::string, std::string>>;

constexpr long long kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
constexpr long long kUtcOffset = 8 * kHour;  // sessions and dates are UTC+8 wall time
constexpr long long kNever = LLONG_MAX;
constexpr long long kDaily = -1;  // frequency "1d"
constexpr long long kSessions[][2] = {{9 * kHour + 30 * kMinute, 11 * kHour + 30 * kMinute},
                                      {13 * kHour, 15 * kHour}};
constexpr long long kDayClose = 15 * kHour, kDayOpen = 9 * kHour + 30 * kMinute;
constexpr std::size_t kMaxCsvBytes = 64u << 20;
constexpr std::size_t kKeptResponses = 64;

// ---- time -------------------------------------------------------------------

long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
long long local_day(long long t) { return floor_div(t + kUtcOffset, kDay); }
long long local_midnight(long long t) { return local_day(t) * kDay - kUtcOffset; }
bool weekend(long long t) {
    long long wd = ((local_day(t) + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; 0 = Monday
    return wd >= 5;
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int &out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Milliseconds since the Unix epoch, or "YYYY-MM-DD[ HH:MM:SS[.fff]]" in UTC+8.
std::optional<long long> parse_time(std::string_view s) {
    long long ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec == std::errc{} && end == s.data() + s.size() && !s.empty()) return ms;
    int y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s.size() > 10) {
        if ((s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
            !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
            return std::nullopt;
        if (s.size() > 19 && (s.size() != 23 || s[19] != '.' || !digits(s, 20, 3, frac))) return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return days * kDay + ((h * 60LL + mi) * 60 + sec) * kSecond + frac - kUtcOffset;
}

// The first session instant on the grid (session open + k * step) at or after t.
long long next_grid(long long t, long long step) {
    for (int d = 0; d < 10; ++d) {
        long long day = local_midnight(t) + d * kDay;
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

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// ---- deterministic randomness -----------------------------------------------

struct Rng {
    std::uint64_t s = 0;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double normal() {
        double u1 = std::max(uniform(), 1e-300), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// ---- configuration ----------------------------------------------------------

struct Config {
    std::uint64_t seed = 7;
    std::vector<std::string> symbols{"SHSE.600000", "SZSE.000001"};
    std::vector<double> prices;  // starting prices, parallel to symbols; 0: derived from the name
    long long tick_ms = 3000;
    double cash = 1'000'000, commission = 0.0003, spread = 0.01, volatility = 0.02;
    long long history_days = 5;
    std::string csv;  // non-empty: replay this file instead of generating prices
};

bool valid_symbol(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || c == ',' || c == ':' || c == '"' || c == '\\') return false;
    return true;
}

bool number_in(std::string_view text, double lo, double hi, double &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty() && out >= lo && out <= hi;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto p = s.find(sep);
        auto part = s.substr(0, p);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        out.push_back(part);
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

// "NAME" or "NAME:price".
std::string add_symbol(Config &c, std::string_view entry, double price = 0) {
    auto colon = entry.find(':');
    std::string_view name = entry.substr(0, colon);
    if (colon != std::string_view::npos && !number_in(entry.substr(colon + 1), 0.01, 1e7, price))
        return "bad starting price in " + std::string(entry);
    if (!valid_symbol(name)) return "bad symbol " + json::quote(entry);
    if (std::find(c.symbols.begin(), c.symbols.end(), name) != c.symbols.end())
        return "duplicate symbol " + std::string(name);
    if (c.symbols.size() >= 16) return "at most 16 symbols";
    c.symbols.emplace_back(name);
    c.prices.push_back(price);
    return "";
}

// One setting given as text (query strings) or as a JSON value.
std::string set_option(Config &c, std::string_view key, std::string_view text, const json::Value *v) {
    double d = 0;
    auto num = [&](double lo, double hi) {
        if (v) {
            if (v->type != json::Value::number || v->n < lo || v->n > hi) return false;
            d = v->n;
            return true;
        }
        return number_in(text, lo, hi, d);
    };
    auto whole = [&](double lo, double hi) { return num(lo, hi) && d == std::floor(d); };
    if (key == "seed") {
        if (!whole(0, 9007199254740991.0)) return "seed must be an integer >= 0";
        c.seed = static_cast<std::uint64_t>(d);
    } else if (key == "tick_ms") {
        if (!whole(100, kHour)) return "tick_ms must be an integer in 100..3600000";
        c.tick_ms = static_cast<long long>(d);
    } else if (key == "history_days") {
        if (!whole(0, 30)) return "history_days must be an integer in 0..30";
        c.history_days = static_cast<long long>(d);
    } else if (key == "cash") {
        if (!num(0, 1e15)) return "cash must be a number >= 0";
        c.cash = d;
    } else if (key == "commission") {
        if (!num(0, 0.1)) return "commission must be in 0..0.1";
        c.commission = d;
    } else if (key == "spread") {
        if (!num(0, 1e6)) return "spread must be >= 0";
        c.spread = d;
    } else if (key == "volatility") {
        if (!num(0, 1)) return "volatility must be in 0..1";
        c.volatility = d;
    } else if (key == "symbols") {
        c.symbols.clear();
        c.prices.clear();
        if (v && v->type == json::Value::array) {
            for (auto &item : v->items) {
                if (item.type != json::Value::string) return "symbols must be texts";
                if (auto e = add_symbol(c, item.s); !e.empty()) return e;
            }
        } else if (v && v->type != json::Value::string) {
            return "symbols must be a list or a comma-separated text";
        } else {
            for (auto part : split(v ? std::string_view(v->s) : text, ','))
                if (auto e = add_symbol(c, part); !e.empty()) return e;
        }
        if (c.symbols.empty()) return "no symbols";
    } else if (key == "prices" && v) {
        if (v->type != json::Value::object) return "prices must map symbols to numbers";
        for (auto &[name, p] : v->fields) {
            auto it = std::find(c.symbols.begin(), c.symbols.end(), name);
            if (it == c.symbols.end()) return "price for unknown symbol " + name;
            if (p.type != json::Value::number || !(p.n >= 0.01 && p.n <= 1e7)) return "bad price for " + name;
            c.prices[static_cast<std::size_t>(it - c.symbols.begin())] = p.n;
        }
    } else if (key == "csv" && v) {
        if (v->type != json::Value::string) return "csv must be a path";
        c.csv = v->s;
    } else {
        return "unknown market option " + json::quote(key);
    }
    return "";
}

std::string config_from_json(Config &c, std::string_view text) {
    json::Parser p(text);
    auto doc = p.parse();
    if (!doc) return "bad market configuration: " + p.error();
    if (doc->type != json::Value::object) return "market configuration must be an object";
    c.prices.assign(c.symbols.size(), 0);
    // symbols first, so that prices can refer to them
    if (auto s = doc->get("symbols"))
        if (auto e = set_option(c, "symbols", "", s); !e.empty()) return e;
    for (auto &[k, v] : doc->fields)
        if (k != "symbols")
            if (auto e = set_option(c, k, "", &v); !e.empty()) return e;
    return "";
}

std::string config_from_query(Config &c, std::string_view query) {
    c.prices.assign(c.symbols.size(), 0);
    if (query.empty()) return "";
    for (auto pair : split(query, '&')) {
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) return "market option without a value: " + std::string(pair);
        if (auto e = set_option(c, pair.substr(0, eq), pair.substr(eq + 1), nullptr); !e.empty()) return e;
    }
    return "";
}

// ---- prices -----------------------------------------------------------------

struct Tick {
    long long t;
    double price;
    long long volume;
    long long bid_v, ask_v;
    double open, high, low;  // of the trading day so far
    long long cum_volume;
    double cum_amount;
};

struct Series {
    std::string name;
    std::vector<Tick> ticks;  // in time order; synthetic series grow on demand
    bool synthetic = false;
    Rng rng;
    double logp = 0, drift = 0;
    long long next_t = kNever;  // next grid instant to generate
};

void append_tick(Series &s, long long t, double price, long long volume, long long bid_v, long long ask_v) {
    Tick k{t, price, volume, bid_v, ask_v, price, price, price, volume, price * static_cast<double>(volume)};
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

// ---- orders and account -------------------------------------------------------

struct Order {
    std::string id, cl_ord_id, symbol;
    bool buy = true, market = true;
    long long volume = 0;
    double price = 0;  // limit price; 0 for market orders
    std::string status = "new", reason;
    long long filled = 0;
    double filled_amount = 0, commission = 0, frozen_cash = 0;
    long long created = 0, updated = 0;
};

struct Exec {
    std::string id, order_id, cl_ord_id, symbol;
    bool buy;
    long long volume;
    double price, amount, commission;
    long long t;
};

struct Position {
    long long volume = 0, frozen = 0;  // frozen: reserved by open sell orders
    double cost = 0, realized = 0;
};

struct Sub {
    std::size_t series;
    long long freq;  // 0: ticks, > 0: bar length in ms, kDaily: daily bars
    std::string text;
};

struct Market {
    bool active = false;
    std::string error;  // non-empty: the market failed to start and answers every call with it
    Config cfg;
    long long origin = 0;  // first instant of generated history
    double sigma = 0, eta = 0;
    std::vector<Series> series;
    std::vector<Sub> subs;
    std::vector<Order> orders;
    std::vector<Exec> execs;
    std::map<std::string, Position> positions;
    double cash = 0, frozen = 0, fees = 0;
    long long cursor = 0;  // the last instant whose events were produced
};

Market M;
std::string last_error;
std::deque<std::string> responses;  // recent response buffers; stable addresses

Series *find_series(std::string_view name) {
    for (auto &s : M.series)
        if (s.name == name) return &s;
    return nullptr;
}

void generate_one(Series &s) {
    double z = s.rng.normal(), z2 = s.rng.normal();
    s.drift = 0.998 * s.drift + M.eta * z2;
    s.logp += s.drift + M.sigma * z;
    double price = std::max(0.01, round2(std::exp(s.logp)));
    long long volume = 100 * static_cast<long long>(1 + s.rng.next() % 40);
    long long bid_v = 100 * static_cast<long long>(1 + s.rng.next() % 50);
    long long ask_v = 100 * static_cast<long long>(1 + s.rng.next() % 50);
    append_tick(s, s.next_t, price, volume, bid_v, ask_v);
    s.next_t = next_grid(s.next_t + 1, M.cfg.tick_ms);
}

void extend(Series &s, long long upto) {
    if (!s.synthetic) return;
    while (s.next_t <= upto) generate_one(s);
}

// The time of the first tick at or after t; kNever when there is none.
long long first_at_or_after(const Series &s, long long t) {
    if (s.synthetic) return next_grid(std::max(t, M.origin), M.cfg.tick_ms);
    auto it = std::lower_bound(s.ticks.begin(), s.ticks.end(), t, [](const Tick &k, long long v) { return k.t < v; });
    return it == s.ticks.end() ? kNever : it->t;
}

std::vector<Tick>::const_iterator lower(Series &s, long long t) {
    return std::lower_bound(s.ticks.cbegin(), s.ticks.cend(), t, [](const Tick &k, long long v) { return k.t < v; });
}

// Ticks in [a, b); only ever asked for instants that are not in the future.
std::pair<const Tick *, const Tick *> ticks_in(Series &s, long long a, long long b) {
    if (b <= a) return {nullptr, nullptr};
    extend(s, b - 1);
    auto lo = lower(s, a), hi = lower(s, b);
    if (lo == hi) return {nullptr, nullptr};
    return {&*lo, &*lo + (hi - lo)};
}

const Tick *last_at_or_before(Series &s, long long t) {
    if (t == kNever) return nullptr;
    extend(s, t);
    auto it = lower(s, t + 1);
    return it == s.ticks.cbegin() ? nullptr : &*(it - 1);
}

const Tick *tick_at(Series &s, long long t) {
    auto k = last_at_or_before(s, t);
    return k && k->t == t ? k : nullptr;
}

double bid_of(double price) { return std::max(0.01, round2(price - M.cfg.spread)); }
double ask_of(double price) { return round2(price + M.cfg.spread); }

// ---- bars -------------------------------------------------------------------

struct Window {
    long long a, b;        // ticks in [a, b) make the bar
    long long bob, eob;    // reported begin and end; the bar is delivered at eob
    long long next;        // where the following window starts
};

Window window_of(long long t, long long freq) {
    if (freq == kDaily) {
        long long mid = local_midnight(t);
        return {mid, mid + kDayClose, mid + kDayOpen, mid + kDayClose, mid + kDay};
    }
    long long a = floor_div(t + kUtcOffset, freq) * freq - kUtcOffset;
    return {a, a + freq, a, a + freq, a + freq};
}

bool has_ticks(const Series &s, const Window &w) { return first_at_or_after(s, w.a) < w.b; }

// The first delivery instant at or after base of a bar with ticks.
long long next_bar_time(const Series &s, long long freq, long long base) {
    long long probe = base;
    for (int guard = 0; guard < 64 && probe != kNever; ++guard) {
        Window w = window_of(probe, freq);
        if (w.eob >= base && has_ticks(s, w)) return w.eob;
        probe = first_at_or_after(s, w.next);
    }
    return kNever;
}

std::optional<long long> parse_frequency(std::string_view f) {
    if (f == "tick") return 0;
    if (f == "1d") return kDaily;
    if (f.size() < 2 || f.back() != 's') return std::nullopt;
    long long n = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size() - 1, n);
    if (ec != std::errc{} || end != f.data() + f.size() - 1 || n < 1 || n > 86'400) return std::nullopt;
    return n * kSecond;
}

// ---- JSON documents -----------------------------------------------------------

using json::integer;
using json::number;
using json::quote;

Fields tick_fields(const Series &s, const Tick &k) {
    std::string quotes = json::array({json::object({{"bid_p", number(bid_of(k.price))},
                                                    {"bid_v", integer(k.bid_v)},
                                                    {"ask_p", number(ask_of(k.price))},
                                                    {"ask_v", integer(k.ask_v)}})});
    return {{"symbol", quote(s.name)},
            {"created_at", integer(k.t)},
            {"price", number(k.price)},
            {"open", number(k.open)},
            {"high", number(k.high)},
            {"low", number(k.low)},
            {"cum_volume", integer(k.cum_volume)},
            {"cum_amount", number(round2(k.cum_amount))},
            {"cum_position", "0"},
            {"last_volume", integer(k.volume)},
            {"last_amount", number(round2(k.price * static_cast<double>(k.volume)))},
            {"trade_type", "0"},
            {"quotes", quotes}};
}

std::string tick_json(const Series &s, const Tick &k) { return json::object(tick_fields(s, k)); }

std::optional<std::string> bar_json(Series &s, const Window &w, std::string_view freq) {
    auto [lo, hi] = ticks_in(s, w.a, w.b);
    if (!lo) return std::nullopt;
    double high = lo->price, low = lo->price, amount = 0;
    long long volume = 0;
    for (auto k = lo; k != hi; ++k) {
        high = std::max(high, k->price);
        low = std::min(low, k->price);
        volume += k->volume;
        amount += k->price * static_cast<double>(k->volume);
    }
    const Tick *before = last_at_or_before(s, w.a - 1);
    return json::object({{"symbol", quote(s.name)},
                         {"frequency", quote(freq)},
                         {"bob", integer(w.bob)},
                         {"eob", integer(w.eob)},
                         {"open", number(lo->price)},
                         {"close", number((hi - 1)->price)},
                         {"high", number(high)},
                         {"low", number(low)},
                         {"volume", integer(volume)},
                         {"amount", number(round2(amount))},
                         {"pre_close", number(before ? before->price : lo->price)},
                         {"position", "0"}});
}

std::string order_json(const Order &o) {
    double avg = o.filled ? o.filled_amount / static_cast<double>(o.filled) : 0;
    return json::object({{"order_id", quote(o.id)},
                         {"cl_ord_id", quote(o.cl_ord_id)},
                         {"symbol", quote(o.symbol)},
                         {"side", quote(o.buy ? "buy" : "sell")},
                         {"order_type", quote(o.market ? "market" : "limit")},
                         {"volume", integer(o.volume)},
                         {"price", number(o.price)},
                         {"status", quote(o.status)},
                         {"filled_volume", integer(o.filled)},
                         {"filled_amount", number(round2(o.filled_amount))},
                         {"avg_price", number(avg)},
                         {"commission", number(round2(o.commission))},
                         {"reason", quote(o.reason)},
                         {"created_at", integer(o.created)},
                         {"updated_at", integer(o.updated)}});
}

std::string exec_json(const Exec &e) {
    return json::object({{"exec_id", quote(e.id)},
                         {"order_id", quote(e.order_id)},
                         {"cl_ord_id", quote(e.cl_ord_id)},
                         {"symbol", quote(e.symbol)},
                         {"side", quote(e.buy ? "buy" : "sell")},
                         {"volume", integer(e.volume)},
                         {"price", number(e.price)},
                         {"amount", number(round2(e.amount))},
                         {"commission", number(round2(e.commission))},
                         {"created_at", integer(e.t)}});
}

std::string error_json(std::string_view message) { return json::object({{"error", quote(message)}}); }

double last_price(std::string_view symbol, long long now) {
    Series *s = find_series(symbol);
    const Tick *k = s ? last_at_or_before(*s, now) : nullptr;
    return k ? k->price : 0;
}

// ---- matching -----------------------------------------------------------------

bool is_open(const Order &o) { return o.status == "new"; }

void release(Order &o) {
    if (o.buy) {
        M.frozen = std::max(0.0, M.frozen - o.frozen_cash);
        o.frozen_cash = 0;
    } else {
        M.positions[o.symbol].frozen -= o.volume - o.filled;
    }
}

// Fills o completely at the tick k when its price allows; appends the events.
void try_fill(Order &o, const Tick &k, Events &out) {
    double px = o.buy ? ask_of(k.price) : bid_of(k.price);
    if (!o.market && (o.buy ? px > o.price : px < o.price)) return;
    long long vol = o.volume - o.filled;
    double amount = px * static_cast<double>(vol);
    double fee = amount * M.cfg.commission;
    Position &p = M.positions[o.symbol];
    release(o);
    if (o.buy) {
        M.cash -= amount + fee;
        p.volume += vol;
        p.cost += amount;
    } else {
        double avg = p.volume ? p.cost / static_cast<double>(p.volume) : 0;
        M.cash += amount - fee;
        p.realized += amount - avg * static_cast<double>(vol);
        p.cost -= avg * static_cast<double>(vol);
        p.volume -= vol;
        if (p.volume == 0) p.cost = 0;
    }
    M.fees += fee;
    o.filled += vol;
    o.filled_amount += amount;
    o.commission += fee;
    o.status = "filled";
    o.updated = k.t;
    Exec e{"e" + std::to_string(M.execs.size() + 1), o.id, o.cl_ord_id, o.symbol, o.buy, vol, px, amount, fee, k.t};
    M.execs.push_back(e);
    out.emplace_back("execution_report", exec_json(e));
    out.emplace_back("order_status", order_json(o));
}

// ---- requests -------------------------------------------------------------------

struct Reply {
    int status = 0;
    std::string body;
    Events events;
};

Reply bad(std::string_view why) { return {KQSIM_MARKET_BAD_REQUEST, error_json(why), {}}; }

const std::string *text_field(const json::Value &req, std::string_view key) {
    auto v = req.get(key);
    return v && v->type == json::Value::string ? &v->s : nullptr;
}

// "symbols" (comma-separated text or list) or "symbol"; all symbols when absent.
std::optional<std::vector<Series *>> symbols_of(const json::Value &req, Reply &r) {
    std::vector<std::string> names;
    const json::Value *v = req.get("symbols");
    if (!v) v = req.get("symbol");
    if (!v) {
        std::vector<Series *> all;
        for (auto &s : M.series) all.push_back(&s);
        return all;
    }
    if (v->type == json::Value::string) {
        for (auto part : split(v->s, ','))
            if (!part.empty()) names.emplace_back(part);
    } else if (v->type == json::Value::array) {
        for (auto &item : v->items) {
            if (item.type != json::Value::string) return r = bad("symbols must be texts"), std::nullopt;
            names.push_back(item.s);
        }
    } else {
        return r = bad("symbols must be a text or a list"), std::nullopt;
    }
    std::vector<Series *> out;
    for (auto &n : names) {
        Series *s = find_series(n);
        if (!s) return r = Reply{KQSIM_MARKET_UNKNOWN_SYMBOL, error_json("unknown symbol " + n), {}}, std::nullopt;
        out.push_back(s);
    }
    return out;
}

// A time given as milliseconds or as local "YYYY-MM-DD HH:MM:SS".
bool time_field(const json::Value &req, std::string_view key, long long &out, Reply &r) {
    auto v = req.get(key);
    if (!v) return true;
    std::optional<long long> t;
    if (v->type == json::Value::number && v->n == std::floor(v->n)) t = static_cast<long long>(v->n);
    else if (v->type == json::Value::string) t = parse_time(v->s);
    if (!t) return r = bad(std::string(key) + " must be milliseconds or \"YYYY-MM-DD HH:MM:SS\""), false;
    out = *t;
    return true;
}

bool count_field(const json::Value &req, long long &out, Reply &r) {
    auto v = req.get("count");
    if (!v) return true;
    if (v->type != json::Value::number || v->n < 1 || v->n != std::floor(v->n)) return r = bad("count must be >= 1"), false;
    out = static_cast<long long>(std::min(v->n, 1e9));
    return true;
}

void keep_last(std::vector<std::string> &items, long long count) {
    if (count > 0 && static_cast<long long>(items.size()) > count)
        items.erase(items.begin(), items.end() - count);
}

Reply last_ticks(const json::Value &req, long long now) {
    Reply r;
    auto syms = symbols_of(req, r);
    if (!syms) return r;
    std::vector<std::string> ticks;
    for (Series *s : *syms)
        if (const Tick *k = last_at_or_before(*s, now)) ticks.push_back(tick_json(*s, *k));
    r.body = json::object({{"ticks", json::array(ticks)}});
    return r;
}

Reply current_prices(const json::Value &req, long long now) {
    Reply r;
    auto syms = symbols_of(req, r);
    if (!syms) return r;
    std::vector<std::string> prices;
    for (Series *s : *syms)
        if (const Tick *k = last_at_or_before(*s, now))
            prices.push_back(json::object(
                {{"symbol", quote(s->name)}, {"price", number(k->price)}, {"created_at", integer(k->t)}}));
    r.body = json::object({{"prices", json::array(prices)}});
    return r;
}

Series *one_symbol(const json::Value &req, Reply &r) {
    const std::string *name = text_field(req, "symbol");
    if (!name) return r = bad("symbol is required"), nullptr;
    Series *s = find_series(*name);
    if (!s) r = Reply{KQSIM_MARKET_UNKNOWN_SYMBOL, error_json("unknown symbol " + *name), {}};
    return s;
}

Reply history_ticks(const json::Value &req, long long now) {
    Reply r;
    Series *s = one_symbol(req, r);
    if (!s) return r;
    long long start = LLONG_MIN / 2, end = now, count = 0;
    if (!time_field(req, "start", start, r) || !time_field(req, "end", end, r) || !count_field(req, count, r))
        return r;
    end = std::min(end, now);  // never the future
    std::vector<std::string> ticks;
    if (end >= start) {
        auto [lo, hi] = ticks_in(*s, start, end + 1);
        for (auto k = lo; k != hi; ++k) ticks.push_back(tick_json(*s, *k));
    }
    keep_last(ticks, count);
    r.body = json::object({{"ticks", json::array(ticks)}});
    return r;
}

Reply history_bars(const json::Value &req, long long now) {
    Reply r;
    Series *s = one_symbol(req, r);
    if (!s) return r;
    std::string freq_text = "60s";
    if (auto f = req.get("frequency")) {
        if (f->type != json::Value::string) return bad("frequency must be a text");
        freq_text = f->s;
    }
    auto freq = parse_frequency(freq_text);
    if (!freq || *freq == 0) return bad("frequency must be \"<N>s\" or \"1d\"");
    long long start = LLONG_MIN / 2, end = now, count = 0;
    if (!time_field(req, "start", start, r) || !time_field(req, "end", end, r) || !count_field(req, count, r))
        return r;
    end = std::min(end, now);
    std::vector<std::string> bars;
    for (long long probe = first_at_or_after(*s, start); probe != kNever && probe <= end;) {
        Window w = window_of(probe, *freq);
        if (w.eob > end) break;
        if (w.bob >= start)
            if (auto bar = bar_json(*s, w, freq_text)) bars.push_back(std::move(*bar));
        probe = first_at_or_after(*s, w.next);
    }
    keep_last(bars, count);
    r.body = json::object({{"bars", json::array(bars)}});
    return r;
}

Reply place_order(const json::Value &req, long long now) {
    Reply r;
    Series *s = one_symbol(req, r);
    if (!s) return r;
    Order o;
    o.symbol = s->name;
    const std::string *side = text_field(req, "side");
    if (!side || (*side != "buy" && *side != "sell")) return bad("side must be \"buy\" or \"sell\"");
    o.buy = *side == "buy";
    auto vol = req.get("volume");
    if (!vol || vol->type != json::Value::number || vol->n < 1 || vol->n > 1e12 || vol->n != std::floor(vol->n))
        return bad("volume must be a whole number >= 1");
    o.volume = static_cast<long long>(vol->n);
    auto price = req.get("price");
    const std::string *type = text_field(req, "order_type");
    if (req.get("order_type") && !type) return bad("order_type must be \"market\" or \"limit\"");
    o.market = type ? *type == "market" : !price;
    if (type && *type != "market" && *type != "limit") return bad("order_type must be \"market\" or \"limit\"");
    if (!o.market) {
        if (!price || price->type != json::Value::number || !(price->n > 0)) return bad("a limit order needs a price > 0");
        o.price = price->n;
    }
    if (auto id = req.get("cl_ord_id")) {
        if (id->type != json::Value::string) return bad("cl_ord_id must be a text");
        o.cl_ord_id = id->s;
    }
    o.id = "o" + std::to_string(M.orders.size() + 1);
    o.created = o.updated = now;
    const Tick *last = last_at_or_before(*s, now);
    Position &p = M.positions[o.symbol];
    if (o.market && !last) {
        o.status = "rejected", o.reason = "no price yet";
    } else if (o.buy) {
        double per_share = o.market ? ask_of(last->price) * 1.02 : o.price;
        double need = per_share * static_cast<double>(o.volume) * (1 + M.cfg.commission);
        if (need > M.cash - M.frozen + 1e-9) o.status = "rejected", o.reason = "insufficient cash";
        else o.frozen_cash = need, M.frozen += need;
    } else {
        if (o.volume > p.volume - p.frozen) o.status = "rejected", o.reason = "insufficient position";
        else p.frozen += o.volume;
    }
    M.orders.push_back(o);
    r.body = order_json(o);
    r.events.emplace_back("order_status", r.body);
    return r;
}

std::vector<std::string> orders_matching(const json::Value &req, bool only_open) {
    const std::string *sym = text_field(req, "symbol");
    std::vector<std::string> out;
    for (auto &o : M.orders)
        if ((!only_open || is_open(o)) && (!sym || o.symbol == *sym)) out.push_back(order_json(o));
    return out;
}

Reply get_orders(const json::Value &req, long long) {
    return {0, json::object({{"orders", json::array(orders_matching(req, false))}}), {}};
}

Reply get_unfinished_orders(const json::Value &req, long long) {
    return {0, json::object({{"orders", json::array(orders_matching(req, true))}}), {}};
}

Reply get_execution_reports(const json::Value &req, long long) {
    const std::string *sym = text_field(req, "symbol"), *id = text_field(req, "order_id");
    std::vector<std::string> out;
    for (auto &e : M.execs)
        if ((!sym || e.symbol == *sym) && (!id || e.order_id == *id)) out.push_back(exec_json(e));
    return {0, json::object({{"execution_reports", json::array(out)}}), {}};
}

double market_value(long long now) {
    double mv = 0;
    for (auto &[sym, p] : M.positions) mv += static_cast<double>(p.volume) * last_price(sym, now);
    return mv;
}

Reply get_cash(const json::Value &, long long now) {
    double mv = market_value(now), nav = M.cash + mv;
    return {0,
            json::object({{"initial", number(M.cfg.cash)},
                           {"balance", number(round2(M.cash))},
                           {"frozen", number(round2(M.frozen))},
                           {"available", number(round2(M.cash - M.frozen))},
                           {"market_value", number(round2(mv))},
                           {"nav", number(round2(nav))},
                           {"pnl", number(round2(nav - M.cfg.cash))},
                           {"commission", number(round2(M.fees))}}),
            {}};
}

Reply get_positions(const json::Value &req, long long now) {
    const std::string *sym = text_field(req, "symbol");
    std::vector<std::string> out;
    for (auto &[name, p] : M.positions) {
        if (p.volume == 0 || (sym && name != *sym)) continue;
        double price = last_price(name, now), mv = price * static_cast<double>(p.volume);
        out.push_back(json::object({{"symbol", quote(name)},
                                    {"volume", integer(p.volume)},
                                    {"available", integer(p.volume - p.frozen)},
                                    {"avg_cost", number(p.cost / static_cast<double>(p.volume))},
                                    {"price", number(price)},
                                    {"market_value", number(round2(mv))},
                                    {"unrealized_pnl", number(round2(mv - p.cost))},
                                    {"realized_pnl", number(round2(p.realized))}}));
    }
    return {0, json::object({{"positions", json::array(out)}}), {}};
}

void cancel(Order &o, long long now, Events &out) {
    release(o);
    o.status = "canceled";
    o.updated = now;
    out.emplace_back("order_status", order_json(o));
}

Reply cancel_orders(const json::Value &req, long long now) {
    std::vector<std::string> ids;
    if (auto v = req.get("order_ids"); v && v->type == json::Value::array) {
        for (auto &item : v->items) {
            if (item.type != json::Value::string) return bad("order_ids must be texts");
            ids.push_back(item.s);
        }
    } else if (auto id = text_field(req, "order_id")) {
        ids.push_back(*id);
    } else {
        return bad("order_ids (a list) or order_id is required");
    }
    Reply r;
    for (auto &o : M.orders)
        if (is_open(o) && std::find(ids.begin(), ids.end(), o.id) != ids.end()) cancel(o, now, r.events);
    return r;
}

Reply cancel_all_orders(const json::Value &req, long long now) {
    const std::string *sym = text_field(req, "symbol");
    Reply r;
    for (auto &o : M.orders)
        if (is_open(o) && (!sym || o.symbol == *sym)) cancel(o, now, r.events);
    return r;
}

using Handler = Reply (*)(const json::Value &, long long);

Handler handler_of(std::string_view fn) {
    static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
        {"kqi_last_tick_pb", last_ticks},
        {"kqi_current_price_pb", current_prices},
        {"kqi_history_ticks_pb", history_ticks},
        {"kqi_history_bars_pb", history_bars},
        {"kqi_place_order_pb", place_order},
        {"kqi_get_orders_pb", get_orders},
        {"kqi_get_unfinished_orders_pb", get_unfinished_orders},
        {"kqi_get_execution_reports_pb", get_execution_reports},
        {"kqi_get_cash_pb", get_cash},
        {"kqi_get_positions_pb", get_positions},
        {"kqi_cancel_orders_pb", cancel_orders},
        {"kqi_cancel_all_orders_pb", cancel_all_orders},
    };
    for (auto [name, h] : kHandlers)
        if (name == fn) return h;
    return nullptr;
}

bool scripted(const Script &s) { return s.status || s.response || s.fault != Fault::none; }

// Runs h on the request under mu; nullopt when the market is off.
std::optional<Reply> answer(Handler h, Req req) {
    std::string_view body = req.data && req.len > 0 ? std::string_view(req.data, static_cast<std::size_t>(req.len))
                                                    : std::string_view("{}");
    json::Parser parser(body);
    auto doc = parser.parse();
    std::lock_guard lock(mu);
    if (!M.active) return std::nullopt;
    if (!M.error.empty()) return Reply{KQSIM_MARKET_NO_DATA, error_json(M.error), {}};
    if (!doc) return bad("request is not JSON: " + parser.error());
    if (doc->type != json::Value::object) return bad("request must be a JSON object");
    return h(*doc, kqsim_clock());
}

void queue_all(const Events &events) {
    for (auto &[name, data] : events) kqsim_queue_event(name.c_str(), data.data(), static_cast<int>(data.size()));
}

const std::string &keep(std::string body) {
    std::lock_guard lock(mu);
    responses.push_back(std::move(body));
    if (responses.size() > kKeptResponses) responses.pop_front();
    return responses.back();
}

// ---- starting the market ----------------------------------------------------------

std::string read_file(const std::string &path, std::string &out) {
    if (path.empty() || path[0] != '/') return "csv path must be absolute (csv:///path/file.csv): " + path;
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return "cannot open " + path + ": " + std::strerror(errno);
    int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    std::free(resolved);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    struct stat st;
    std::string err;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) err = "not a regular file: " + path;
    else if (static_cast<std::size_t>(st.st_size) > kMaxCsvBytes) err = "csv file larger than 64 MiB: " + path;
    char buf[65536];
    while (err.empty()) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = "cannot read " + path + ": " + std::strerror(errno);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxCsvBytes) err = "csv file larger than 64 MiB: " + path;
    }
    ::close(fd);
    return err;
}

// Header "time,symbol,price[,volume]" in any order; '#' lines and blank lines skipped.
std::string parse_csv(std::string_view text, Market &m) {
    int col_time = -1, col_sym = -1, col_price = -1, col_vol = -1;
    std::size_t width = 0, line_no = 0;
    struct Row { long long t; std::size_t sym; double price; long long volume; std::size_t order; };
    std::vector<Row> rows;
    std::vector<std::string> names;
    bool header = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        auto cells = split(line, ',');
        std::string where = "line " + std::to_string(line_no) + ": ";
        if (!header) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
                int c = static_cast<int>(i);
                if (cells[i] == "time" || cells[i] == "created_at") col_time = c;
                else if (cells[i] == "symbol") col_sym = c;
                else if (cells[i] == "price") col_price = c;
                else if (cells[i] == "volume") col_vol = c;
            }
            if (col_time < 0 || col_sym < 0 || col_price < 0) return where + "header needs time, symbol and price";
            width = cells.size();
            header = true;
            continue;
        }
        if (cells.size() != width) return where + "expected " + std::to_string(width) + " fields";
        if (rows.size() >= 1'000'000) return where + "more than 1000000 ticks";
        auto t = parse_time(cells[static_cast<std::size_t>(col_time)]);
        if (!t) return where + "bad time";
        auto sym = cells[static_cast<std::size_t>(col_sym)];
        if (!valid_symbol(sym)) return where + "bad symbol";
        double price = 0, volume = 0;
        if (!number_in(cells[static_cast<std::size_t>(col_price)], 0.0001, 1e9, price)) return where + "bad price";
        if (col_vol >= 0 && (!number_in(cells[static_cast<std::size_t>(col_vol)], 0, 1e15, volume) ||
                             volume != std::floor(volume)))
            return where + "bad volume";
        auto it = std::find(names.begin(), names.end(), sym);
        if (it == names.end()) {
            if (names.size() >= 16) return where + "more than 16 symbols";
            names.emplace_back(sym);
            it = names.end() - 1;
        }
        rows.push_back({*t, static_cast<std::size_t>(it - names.begin()), price, static_cast<long long>(volume),
                        rows.size()});
    }
    if (rows.empty()) return "no ticks in the csv file";
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.t != b.t ? a.t < b.t : a.order < b.order; });
    m.series.clear();
    for (auto &n : names) m.series.push_back(Series{n, {}, false, {}, 0, 0, kNever});
    for (auto &r : rows) {
        Series &s = m.series[r.sym];
        if (!s.ticks.empty() && s.ticks.back().t == r.t) return "two ticks of " + s.name + " at one instant";
        append_tick(s, r.t, r.price, r.volume, r.volume, r.volume);
    }
    m.cfg.symbols = names;
    m.origin = rows.front().t;
    return "";
}

// Builds a market from cfg at the clock's current instant; returns the error.
std::string build(const Config &cfg, Market &m, long long now) {
    m = Market{};
    m.cfg = cfg;
    m.active = true;
    m.cash = cfg.cash;
    m.cursor = now - 1;
    if (!cfg.csv.empty()) {
        std::string text;
        if (auto e = read_file(cfg.csv, text); !e.empty()) return e;
        return parse_csv(text, m);
    }
    m.origin = local_midnight(now) - cfg.history_days * kDay;
    double per_day = 4.0 * static_cast<double>(kHour) / static_cast<double>(cfg.tick_ms);
    m.sigma = cfg.volatility / std::sqrt(per_day);
    m.eta = 0.1 * m.sigma * std::sqrt(1 - 0.998 * 0.998);
    for (std::size_t i = 0; i < cfg.symbols.size(); ++i) {
        Series s;
        s.name = cfg.symbols[i];
        s.synthetic = true;
        s.rng.s = cfg.seed ^ fnv1a(s.name);
        double base = i < cfg.prices.size() && cfg.prices[i] > 0
                          ? cfg.prices[i]
                          : 5.0 + static_cast<double>(fnv1a(s.name) % 4500) / 100.0;
        s.logp = std::log(base);
        s.next_t = next_grid(m.origin, cfg.tick_ms);
        m.series.push_back(std::move(s));
    }
    return "";
}

void install(Market &&m) {
    std::lock_guard lock(mu);
    M = std::move(m);
    last_error = M.error;
    market_flag.store(true);
}

}  // namespace

// ---- hooks of the SDK functions ---------------------------------------------------

int market_buffer(const char *fn, Req req, char **res, int *res_len) {
    record(fn, req);
    Handler h = handler_of(fn);
    if (!h || scripted(script_of(fn))) return respond(fn, res, res_len);
    auto reply = answer(h, req);
    if (!reply) return respond(fn, res, res_len);
    queue_all(reply->events);
    const std::string &body = keep(std::move(reply->body));
    if (res) *res = const_cast<char *>(body.data());
    if (res_len) *res_len = static_cast<int>(body.size());
    return reply->status;
}

int market_request(const char *fn, Req req) {
    record(fn, req);
    Handler h = handler_of(fn);
    Script s = script_of(fn);
    if (!h || scripted(s)) return s.status.value_or(0);
    auto reply = answer(h, req);
    if (!reply) return s.status.value_or(0);
    queue_all(reply->events);
    return reply->status;
}

namespace {

// Parses "A,B" symbols and "tick,60s" frequencies into (series, freq, text).
int pairs_of(const char *symbols, const char *frequency, std::vector<Sub> &out) {
    if (!symbols || !frequency) return KQSIM_MARKET_BAD_REQUEST;
    std::vector<std::pair<long long, std::string>> freqs;
    for (auto f : split(frequency, ',')) {
        if (f == "*") { freqs.emplace_back(LLONG_MIN, "*"); continue; }
        auto v = parse_frequency(f);
        if (!v) return KQSIM_MARKET_BAD_REQUEST;
        freqs.emplace_back(*v, std::string(f));
    }
    std::vector<std::size_t> idx;
    for (auto name : split(symbols, ',')) {
        if (name == "*") {
            for (std::size_t i = 0; i < M.series.size(); ++i) idx.push_back(i);
            continue;
        }
        Series *s = find_series(name);
        if (!s) return KQSIM_MARKET_UNKNOWN_SYMBOL;
        idx.push_back(static_cast<std::size_t>(s - M.series.data()));
    }
    for (auto i : idx)
        for (auto &[f, text] : freqs) out.push_back(Sub{i, f, text});
    return 0;
}

}  // namespace

int market_subscribe(const char *fn, const char *symbols, const char *frequency, bool unsubscribe_previous) {
    record(fn, symbols, frequency, unsubscribe_previous);
    Script s = script_of(fn);
    if (s.status) return *s.status;
    std::lock_guard lock(mu);
    if (!M.active) return 0;
    if (!M.error.empty()) return KQSIM_MARKET_NO_DATA;
    std::vector<Sub> add;
    if (int st = pairs_of(symbols, frequency, add)) return st;
    for (auto &a : add)
        if (a.freq == LLONG_MIN) return KQSIM_MARKET_BAD_REQUEST;  // "*" only unsubscribes
    if (unsubscribe_previous) M.subs.clear();
    for (auto &a : add) {
        bool dup = std::any_of(M.subs.begin(), M.subs.end(),
                               [&](const Sub &b) { return b.series == a.series && b.freq == a.freq; });
        if (!dup) M.subs.push_back(a);
    }
    return 0;
}

int market_unsubscribe(const char *fn, const char *symbols, const char *frequency) {
    record(fn, symbols, frequency);
    Script s = script_of(fn);
    if (s.status) return *s.status;
    std::lock_guard lock(mu);
    if (!M.active) return 0;
    if (!M.error.empty()) return KQSIM_MARKET_NO_DATA;
    std::vector<Sub> drop;
    if (int st = pairs_of(symbols, frequency, drop)) return st;
    std::erase_if(M.subs, [&](const Sub &b) {
        return std::any_of(drop.begin(), drop.end(), [&](const Sub &d) {
            return d.series == b.series && (d.freq == LLONG_MIN || d.freq == b.freq);
        });
    });
    return 0;
}

int market_current(const char *fn, const char *symbols, bool include_call_auction, const char *fields, char **res,
                   int *res_len) {
    record(fn, symbols, include_call_auction, fields);
    if (scripted(script_of(fn))) return respond(fn, res, res_len);
    Reply r;
    {
        std::lock_guard lock(mu);
        if (!M.active) {
            r.status = INT_MIN;
        } else if (!M.error.empty()) {
            r = Reply{KQSIM_MARKET_NO_DATA, error_json(M.error), {}};
        } else {
            std::vector<std::string> keys;
            for (auto k : split(fields ? fields : "", ','))
                if (!k.empty()) keys.emplace_back(k);
            std::vector<Series *> syms;
            for (auto name : split(symbols ? symbols : "", ',')) {
                if (name.empty()) continue;
                Series *s = find_series(name);
                if (!s) {
                    r = Reply{KQSIM_MARKET_UNKNOWN_SYMBOL, error_json("unknown symbol " + std::string(name)), {}};
                    break;
                }
                syms.push_back(s);
            }
            if (r.status == 0) {
                if (syms.empty())
                    for (auto &s : M.series) syms.push_back(&s);
                std::vector<std::string> ticks;
                long long now = kqsim_clock();
                for (Series *s : syms) {
                    const Tick *k = last_at_or_before(*s, now);
                    if (!k) continue;
                    Fields all = tick_fields(*s, *k), kept;
                    for (auto &f : all)
                        if (keys.empty() || std::find(keys.begin(), keys.end(), f.first) != keys.end())
                            kept.push_back(f);
                    ticks.push_back(json::object(kept));
                }
                r.body = json::object({{"ticks", json::array(ticks)}});
            }
        }
    }
    if (r.status == INT_MIN) return respond(fn, res, res_len);
    const std::string &body = keep(std::move(r.body));
    if (res) *res = const_cast<char *>(body.data());
    if (res_len) *res_len = static_cast<int>(body.size());
    return r.status;
}

void market_serv_addr(const char *addr) {
    if (!addr) return;
    std::string_view a(addr);
    Config cfg;
    std::string err;
    if (a.substr(0, 12) == "sim://market" && (a.size() == 12 || a[12] == '?')) {
        err = config_from_query(cfg, a.size() > 12 ? a.substr(13) : std::string_view());
    } else if (a.substr(0, 6) == "csv://") {
        cfg.csv = std::string(a.substr(6));
        if (cfg.csv.empty() || cfg.csv[0] != '/')
            err = "csv address must name an absolute path: csv:///path/file.csv";
    } else {
        return;  // any other address leaves the market as it is
    }
    Market m;
    if (err.empty()) err = build(cfg, m, kqsim_clock());
    if (!err.empty()) {
        m = Market{};
        m.active = true;  // a failed market answers every call with its error
        m.error = err;
    }
    install(std::move(m));
}

// ---- run loop --------------------------------------------------------------------

std::optional<long long> market_next_locked(long long now) {
    if (!M.active || !M.error.empty()) return std::nullopt;
    long long base = std::max(M.cursor + 1, now), best = kNever;
    for (auto &s : M.subs) {
        const Series &ser = M.series[s.series];
        best = std::min(best, s.freq == 0 ? first_at_or_after(ser, base) : next_bar_time(ser, s.freq, base));
    }
    for (auto &o : M.orders)
        if (is_open(o)) best = std::min(best, first_at_or_after(*find_series(o.symbol), std::max(base, o.created + 1)));
    if (best == kNever) return std::nullopt;
    return best;
}

Events market_fire_locked(long long at) {
    Events out;
    if (!M.active || !M.error.empty()) return out;
    for (auto &s : M.subs) {  // bars that close now, then ticks, then fills
        if (s.freq == 0) continue;
        Series &ser = M.series[s.series];
        Window w = window_of(at - 1, s.freq);
        if (w.eob == at)
            if (auto bar = bar_json(ser, w, s.text)) out.emplace_back("bar", std::move(*bar));
    }
    for (auto &s : M.subs) {
        if (s.freq != 0) continue;
        Series &ser = M.series[s.series];
        if (const Tick *k = tick_at(ser, at)) out.emplace_back("tick", tick_json(ser, *k));
    }
    for (auto &o : M.orders) {
        if (!is_open(o) || o.created >= at) continue;
        if (const Tick *k = tick_at(*find_series(o.symbol), at)) try_fill(o, *k, out);
    }
    M.cursor = at;
    return out;
}

void reset_market_locked() {
    M = Market{};
    last_error.clear();
    responses.clear();
    market_flag.store(false);
}

}  // namespace kqsim

using namespace kqsim;

KQ_EXPORT int kqsim_market(const char *config) {
    Config cfg;
    std::string err = config_from_json(cfg, config && *config ? config : "{}");
    Market m;
    if (err.empty()) err = build(cfg, m, kqsim_clock());
    if (!err.empty()) {
        std::lock_guard lock(mu);
        last_error = err;
        return -1;
    }
    install(std::move(m));
    return 0;
}

KQ_EXPORT void kqsim_market_off(void) {
    std::lock_guard lock(mu);
    M = Market{};
    last_error.clear();
    market_flag.store(false);
}

KQ_EXPORT int kqsim_market_state(void) {
    std::lock_guard lock(mu);
    return !M.active ? 0 : M.error.empty() ? 1 : -1;
}

KQ_EXPORT const char *kqsim_market_error(void) {
    std::lock_guard lock(mu);
    return last_error.c_str();
}
