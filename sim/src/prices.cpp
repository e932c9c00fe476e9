// Price sources and the queries on them.
#include "prices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text.hpp"

namespace kqsim {

namespace {

constexpr std::size_t kMaxCsvBytes = 64u << 20;
// The seeded walk's volatility clustering, and the year of its drift.
constexpr double kShockHalfLifeDays = 2, kVarianceSpread = 0.5, kTradingDaysPerYear = 252;

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

bool before(const Tick &k, long long t) { return k.t < t; }

// Whether t lies inside a trading session of a weekday; a session's close is outside.
bool in_weekday_session(long long t) {
    if (weekend(t)) return false;
    long long into_day = t - local_midnight(t);
    for (auto &s : kSessions)
        if (into_day >= s[0] && into_day < s[1]) return true;
    return false;
}

std::vector<Tick>::const_iterator lower(const Series &s, long long t) {
    return std::lower_bound(s.ticks.cbegin(), s.ticks.cend(), t, before);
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

// Every refusal names the file and why it cannot be read.
std::string read_file(const std::string &path, std::string &out) {
    std::string file = "csv file " + path + ": ";
    if (path.empty() || path[0] != '/') return file + "the path must be absolute (csv:///path/file.csv)";
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return file + "cannot open: " + std::strerror(errno);
    int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    std::free(resolved);
    if (fd < 0) return file + "cannot open: " + std::strerror(errno);
    struct stat st;
    std::string err;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) err = file + "not a regular file";
    else if (static_cast<std::size_t>(st.st_size) > kMaxCsvBytes) err = file + "larger than 64 MiB";
    char buf[65536];
    while (err.empty()) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = file + "cannot read: " + std::strerror(errno);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxCsvBytes) err = file + "larger than 64 MiB";
    }
    ::close(fd);
    return err;
}

// Header "time,symbol,price[,volume][,adj_factor]" in any order; '#' lines and blank lines skipped.
// Ticks outside the sessions of a weekday are checked like the others, then
// counted in p.skipped and left out. Every refusal names the file, and the
// line when there is one.
std::string parse_csv(std::string_view text, const std::string &path, Prices &p) {
    CsvColumns cols;
    CsvTotals totals;
    std::size_t line_no = 0;
    struct Row { long long t; std::size_t sym; Cents price; long long volume; double factor; std::size_t line; };
    std::vector<Row> rows;
    std::vector<std::string> names;
    bool header = false;
    std::string file = "csv file " + path;
    auto at_line = [&](std::size_t n) { return file + " line " + std::to_string(n) + ": "; };
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        auto cells = split(line, ',');
        if (!header) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
                int c = static_cast<int>(i);
                if (cells[i] == "time" || cells[i] == "created_at") cols.time = c;
                else if (cells[i] == "symbol") cols.symbol = c;
                else if (cells[i] == "price") cols.price = c;
                else if (cells[i] == "volume") cols.volume = c;
                else if (cells[i] == "adj_factor") cols.factor = c;
            }
            if (cols.time < 0 || cols.symbol < 0 || cols.price < 0)
                return at_line(line_no) + "header needs time, symbol and price";
            cols.width = cells.size();
            header = true;
            continue;
        }
        if (rows.size() >= 1'000'000) return at_line(line_no) + "more than 1000000 ticks";
        CsvRow row;
        if (auto e = check_csv_row(cells, cols, totals, row); !e.empty()) return at_line(line_no) + e;
        auto it = std::find(names.begin(), names.end(), row.symbol);
        if (it == names.end()) {
            if (names.size() >= 16) return at_line(line_no) + "more than 16 symbols";
            names.emplace_back(row.symbol);
            it = names.end() - 1;
        }
        if (!in_weekday_session(row.t)) {
            ++p.skipped;
            continue;
        }
        rows.push_back({row.t, static_cast<std::size_t>(it - names.begin()), row.price, row.volume, row.factor,
                        line_no});
    }
    if (rows.empty()) return file + (p.skipped ? ": no ticks inside the trading sessions" : ": no ticks");
    std::sort(rows.begin(), rows.end(),
              [](const Row &a, const Row &b) { return a.t != b.t ? a.t < b.t : a.line < b.line; });
    p.series.clear();
    for (auto &n : names) p.series.push_back(Series{n, {}, false, {}, 0, 0, kNever});
    for (auto &r : rows) {
        Series &s = p.series[r.sym];
        if (!s.ticks.empty() && s.ticks.back().t == r.t)
            return at_line(r.line) + "a second tick of " + s.name + " at " + std::to_string(r.t);
        append_tick(s, r.t, r.price, r.volume, r.volume, r.volume, r.factor);
        if (p.days.empty() || p.days.back() != local_midnight(r.t)) p.days.push_back(local_midnight(r.t));
    }
    p.generated = false;
    p.origin = rows.front().t;
    return "";
}

}  // namespace

Cents to_cents(double amount) { return std::llround(amount * 100.0); }

std::string check_csv_row(const std::vector<std::string_view> &cells, const CsvColumns &cols, CsvTotals &totals,
                          CsvRow &row) {
    if (cells.size() != cols.width)
        return "expected " + std::to_string(cols.width) + " fields, found " + std::to_string(cells.size());
    auto cell = [&](int col) { return cells[static_cast<std::size_t>(col)]; };
    auto t = parse_time(cell(cols.time));
    if (!t) return "bad time " + json::quote(cell(cols.time)) + ": expected " + kTimeFormats;
    row.t = *t;
    row.symbol = cell(cols.symbol);
    if (!valid_symbol(row.symbol))
        return "bad symbol " + json::quote(row.symbol) + ": 1 to 32 printable characters, none of , : \\ \"";
    double price = 0, volume = 0;
    if (!number_in(cell(cols.price), 0.0001, kMaxPrice, price) || to_cents(price) < 1)
        return "bad price " + json::quote(cell(cols.price)) + ": a number from 0.005 to 1e7";
    row.price = to_cents(price);
    if (cols.volume >= 0 &&
        (!number_in(cell(cols.volume), 0, kMaxCsvVolume, volume) || volume != std::floor(volume)))
        return "bad volume " + json::quote(cell(cols.volume)) + ": a whole number from 0 to 1e15";
    row.volume = static_cast<long long>(volume);
    row.factor = 1;
    if (cols.factor >= 0 && !number_in(cell(cols.factor), kMinCsvFactor, kMaxCsvFactor, row.factor))
        return "bad adj_factor " + json::quote(cell(cols.factor)) + ": a number from 0.0001 to 10000";
    // price <= 1e9 cents and volume <= 1e15: the product is checked, the sums bounded.
    if (row.volume > kMaxCsvTotal - totals.volume) return "the volumes of the file add up to more than 1e18";
    Cents amount = 0;
    if (__builtin_mul_overflow(row.price, row.volume, &amount) || amount > kMaxCsvTotal - totals.amount)
        return "the amounts (price x volume) of the file add up to more than 1e16";
    totals.amount += amount;
    totals.volume += row.volume;
    return "";
}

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

std::optional<long long> parse_frequency(std::string_view f) {
    if (f == "tick") return kTickFrequency;
    if (f == "1d") return kDaily;
    if (f.size() < 2 || f.back() != 's') return std::nullopt;
    long long n = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size() - 1, n);
    if (ec != std::errc{} || end != f.data() + f.size() - 1 || n < 1 || n > 86'400) return std::nullopt;
    return n * kSecond;
}

Window window_of(long long t, long long freq) {
    if (freq == kDaily) {
        long long mid = local_midnight(t);
        return {mid, mid + kDayClose, mid + kDayOpen, mid + kDayClose, mid + kDay};
    }
    long long a = floor_div(t + kUtcOffset, freq) * freq - kUtcOffset;
    return {a, a + freq, a, a + freq, a + freq};
}

Series *Prices::find(std::string_view name) {
    for (auto &s : series)
        if (s.name == name) return &s;
    return nullptr;
}

long long Prices::first_at_or_after(const Series &s, long long t) const {
    if (s.synthetic) return next_grid(std::max(t, origin), tick_ms);
    auto it = lower(s, t);
    return it == s.ticks.end() ? kNever : it->t;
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
    auto cut = lower(s, midnight - keep_days * kDay);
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
    if (b > k.from) regenerated_.insert(regenerated_.end(), lower(s, k.from), lower(s, b));
    if (regenerated_.empty()) return {nullptr, nullptr};
    return {regenerated_.data(), regenerated_.data() + regenerated_.size()};
}

const Tick *Prices::regenerate_last(const Series &s, const Kept &k, long long t) {
    for (auto d = k.starts.rbegin(); d != k.starts.rend(); ++d) {
        if (d->midnight > t) continue;
        auto &ticks = day_ticks(s, *d);
        auto it = std::lower_bound(ticks.cbegin(), ticks.cend(), t + 1, before);
        if (it != ticks.cbegin()) {
            one_ = *(it - 1);
            return &one_;
        }
    }
    return nullptr;
}

std::pair<const Tick *, const Tick *> Prices::ticks_in(Series &s, long long a, long long b) {
    if (b <= a) return {nullptr, nullptr};
    extend(s, b - 1);
    if (s.synthetic && a < kept_of(s).from) return regenerate(s, kept_of(s), a, b);
    auto lo = lower(s, a), hi = lower(s, b);
    if (lo == hi) return {nullptr, nullptr};
    return {&*lo, &*lo + (hi - lo)};
}

const Tick *Prices::last_at_or_before(Series &s, long long t) {
    if (t == kNever) return nullptr;
    extend(s, t);
    // The newest tick is the usual answer: the run loop asks for the current instant.
    if (!s.ticks.empty() && s.ticks.back().t <= t) return &s.ticks.back();
    if (s.synthetic && t < kept_of(s).from) return regenerate_last(s, kept_of(s), t);
    auto it = lower(s, t + 1);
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

bool Prices::before_close(long long t) const {
    long long day = local_midnight(t);
    return t < day + kDayClose && trading_day(day);
}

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

long long Prices::next_bar_time(const Series &s, long long freq, long long base) const {
    long long probe = base;
    for (int guard = 0; guard < 64 && probe != kNever; ++guard) {
        Window w = window_of(probe, freq);
        if (w.eob >= base && first_at_or_after(s, w.a) < w.b) return w.eob;
        probe = first_at_or_after(s, w.next);
    }
    return kNever;
}

double Prices::adjust_base(Series &s, int mode, long long now) {
    if (s.synthetic || mode == 0) return 0;
    const Tick *k = mode == 1 ? last_at_or_before(s, now) : s.ticks.empty() ? nullptr : &s.ticks.front();
    return k ? k->factor : 0;
}

std::string Prices::tick_json(const Series &s, const Tick &k, double base) const {
    std::string out;
    json::Writer w(out);
    write_tick(w, s, k, base);
    return out;
}

std::optional<Bar> Prices::bar_of(Series &s, const Window &win, double base) {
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
    const Tick *prev = last_at_or_before(s, win.a - 1);
    b.pre_close = prev ? shown(*prev, prev->price, base) : b.open;
    return b;
}

void Prices::write_bar(json::Writer &w, const Series &s, const Bar &b, std::string_view freq) {
    w.fill(kPayloadRoom, [&](char *at) {
        using json::cursor::literal;
        json::cursor::Members m{literal(at, "{")};
        m.key("symbol").text(s.name)
            .key("frequency").text(freq)  // "<N>s" or "1d"
            .key("bob").integer(b.bob)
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

std::optional<std::string> Prices::bar_json(Series &s, const Window &win, std::string_view freq, double base) {
    auto bar = bar_of(s, win, base);
    if (!bar) return std::nullopt;
    std::string out;
    json::Writer w(out);
    write_bar(w, s, *bar, freq);
    return out;
}

std::string build_prices(const Settings &c, long long start, Prices &p) {
    p = Prices{};
    p.tick_ms = c.tick_ms;
    p.spread = to_cents(c.spread);
    if (!c.csv.empty()) {
        std::string text;
        if (auto e = read_file(c.csv, text); !e.empty()) return e;
        return parse_csv(text, c.csv, p);
    }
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
    return "";
}

}  // namespace kqsim
