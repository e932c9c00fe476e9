// Price sources and the queries on them.
#include "prices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "text.hpp"

namespace kqsim {

namespace {

constexpr std::size_t kReadPiece = 1u << 20;
static_assert(kMaxPrice * 100 <= UINT32_MAX, "a replayed price is kept as 32-bit cents");
constexpr std::size_t kMaxCsvSymbols = 10'000;
constexpr std::size_t kUnsortedDays = 4096;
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

// The first row of a replay at or after t.
std::size_t row_lower(const Replay &r, long long t) {
    auto it = std::lower_bound(r.rows.cbegin(), r.rows.cend(), t, [](const Row &k, long long v) { return k.t < v; });
    return static_cast<std::size_t>(it - r.rows.cbegin());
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

// Calls line(text, number) for every line of the file (without its '\n'),
// reading it in pieces of 1 MiB: a line longer than that is gathered whole, so
// memory is bounded by the longest line. Stops at the first non-empty answer
// of line and returns it; else why the file cannot be read, or "". Every
// refusal names the file.
template <class Line>
std::string each_line(const std::string &path, Line line) {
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
    std::vector<char> buf(err.empty() ? kReadPiece : 0);
    std::string carry;  // the start of a line that the piece cut
    std::size_t number = 0;
    while (err.empty()) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = file + "cannot read: " + std::strerror(errno);
        if (n <= 0) break;
        std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        for (auto nl = piece.find('\n'); err.empty(); nl = piece.find('\n')) {
            if (nl == std::string_view::npos) {
                carry.append(piece);
                break;
            }
            if (carry.empty()) {
                err = line(piece.substr(0, nl), ++number);
            } else {
                carry.append(piece.substr(0, nl));
                err = line(std::string_view(carry), ++number);
                carry.clear();
            }
            piece.remove_prefix(nl + 1);
        }
    }
    if (err.empty() && !carry.empty()) err = line(std::string_view(carry), ++number);
    ::close(fd);
    return err;
}

// s cut at every ',' into cells (kept, so that rows reuse its memory), each without surrounding spaces.
void split_into(std::vector<std::string_view> &cells, std::string_view s) {
    cells.clear();
    for (;;) {
        auto p = s.find(',');
        auto part = s.substr(0, p);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        cells.push_back(part);
        if (p == std::string_view::npos) return;
        s.remove_prefix(p + 1);
    }
}

// Header "time,symbol,price[,volume][,adj_factor]" in any order; '#' lines and blank lines skipped.
// Ticks outside the sessions of a weekday are checked like the others, then
// counted in p.skipped and left out. Every refusal names the file, and the
// line when there is one. The file is read once, in pieces; each tick is kept
// as a Row of 24 bytes in its symbol's replay, in file order, and a replay
// that the file had out of time order is sorted afterwards.
std::string parse_csv(const std::string &path, Prices &p) {
    CsvColumns cols;
    CsvTotals totals;
    bool header = false;
    std::vector<std::string_view> cells;
    std::map<std::string, std::size_t, std::less<>> by_name;
    std::vector<std::string> names;
    std::vector<bool> in_order;
    std::size_t ticks = 0, last = SIZE_MAX;  // last: the series of the row before
    std::string second;                      // the first row at the instant of its symbol's row before
    std::string file = "csv file " + path;
    auto at_line = [&](std::size_t n) { return file + " line " + std::to_string(n) + ": "; };
    p.replays.clear();
    auto row_of = [&](std::string_view line, std::size_t line_no) -> std::string {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') return "";
        split_into(cells, line);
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
            return "";
        }
        CsvRow row;
        if (auto e = check_csv_row(cells, cols, totals, row); !e.empty()) return at_line(line_no) + e;
        std::size_t sym = last;
        if (last == SIZE_MAX || names[last] != row.symbol) {
            auto it = by_name.find(row.symbol);
            if (it == by_name.end()) {
                if (names.size() >= kMaxCsvSymbols)
                    return at_line(line_no) + "more than " + std::to_string(kMaxCsvSymbols) + " symbols";
                it = by_name.emplace(std::string(row.symbol), names.size()).first;
                names.emplace_back(row.symbol);
                p.replays.emplace_back();
                in_order.push_back(true);
            }
            sym = it->second;
        }
        last = sym;
        if (!in_weekday_session(row.t)) {
            ++p.skipped;
            return "";
        }
        Replay &r = p.replays[sym];
        if (!r.rows.empty() && r.rows.back().t >= row.t) {
            if (r.rows.back().t == row.t) {  // refused once every row has been checked
                if (second.empty())
                    second = at_line(line_no) + "a second tick of " + names[sym] + " at " + std::to_string(row.t);
                return "";
            }
            in_order[sym] = false;
        }
        if (r.factors.empty() || r.factors.back() != row.factor) r.factors.push_back(row.factor);
        if (r.rows.size() == r.rows.capacity()) r.rows.reserve(r.rows.size() + r.rows.size() / 8 + 64);  // not doubled
        r.rows.push_back(Row{row.t, row.volume, static_cast<std::uint32_t>(row.price),
                             static_cast<std::uint32_t>(r.factors.size() - 1)});
        long long midnight = local_midnight(row.t);
        if (p.days.empty() || p.days.back() != midnight) {
            p.days.push_back(midnight);
            if (p.days.size() > kUnsortedDays) {  // a file out of order: keep the list short
                std::sort(p.days.begin(), p.days.end());
                p.days.erase(std::unique(p.days.begin(), p.days.end()), p.days.end());
            }
        }
        ++ticks;
        return "";
    };
    if (auto e = each_line(path, row_of); !e.empty()) return e;
    if (ticks == 0) return file + (p.skipped ? ": no ticks inside the trading sessions" : ": no ticks");
    if (!second.empty()) return second;
    p.series.clear();
    p.origin = kNever;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Series s;
        s.name = names[i];
        s.synthetic = false;
        p.series.push_back(std::move(s));
        Replay &r = p.replays[i];
        if (!in_order[i]) {
            std::sort(r.rows.begin(), r.rows.end(), [](const Row &a, const Row &b) { return a.t < b.t; });
            for (std::size_t k = 1; k < r.rows.size(); ++k)
                if (r.rows[k].t == r.rows[k - 1].t)
                    return file + ": a second tick of " + names[i] + " at " + std::to_string(r.rows[k].t);
        }
        r.rows.shrink_to_fit();
        if (!r.rows.empty()) p.origin = std::min(p.origin, r.rows.front().t);
    }
    std::sort(p.days.begin(), p.days.end());
    p.days.erase(std::unique(p.days.begin(), p.days.end()), p.days.end());
    p.generated = false;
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
    if (s.synthetic) {  // the grid, the same for every seeded series
        long long from = std::max(t, origin);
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

const Tick &Prices::replay_tick(const Series &s, std::size_t i) {
    Replay &r = replay_of(s);
    if (r.made == i) return r.tick;
    // Onward from the last tick made when it is of the same day and before;
    // else from the day's first tick.
    long long midnight = local_midnight(r.rows[i].t);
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
    extend(s, b - 1);
    if (s.synthetic && a < kept_of(s).from) return regenerate(s, kept_of(s), a, b);
    auto lo = lower(s, a), hi = lower(s, b);
    if (lo == hi) return {nullptr, nullptr};
    return {&*lo, &*lo + (hi - lo)};
}

const Tick *Prices::last_at_or_before(Series &s, long long t) {
    if (t == kNever) return nullptr;
    if (!generated) {
        std::size_t i = row_lower(replay_of(s), t + 1);
        return i == 0 ? nullptr : &replay_tick(s, i - 1);
    }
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
        return parse_csv(c.csv, p);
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
