// Backtest settings, day closes and the report.
#include "backtest.hpp"

#include <cmath>
#include <charconv>
#include <cstdio>

namespace kqsim {

namespace {

constexpr long long kMaxRangeDays = 366;  // of 24 h: a range of exactly that is accepted

// "" when v is a finite number in [lo, hi], else why not.
std::string in_range(const char *name, double v, double lo, double hi, const char *range) {
    if (std::isfinite(v) && v >= lo && v <= hi) return "";
    char given[32];
    // Finite values are printed in their shortest exact form, so 0.2 gives "commission_ratio 0.2
    // must be in 0..0.1". Infinities and NaN go through "%g".
    auto end = std::isfinite(v) ? std::to_chars(given, given + sizeof given, v).ptr
                                : given + std::snprintf(given, sizeof given, "%g", v);
    return std::string(name) + " " + std::string(given, end) + " must be " + range;
}

std::string parse_bound(const char *name, const char *text, bool is_end, long long &out) {
    if (!text) return std::string(name) + " is missing";
    bool date_only = false;
    auto t = parse_time(text, &date_only);
    // Refused outside the accepted years, so that the range arithmetic below cannot overflow.
    if (!t) return std::string(name) + " " + json::excerpt(text) + " must be " + kTimeFormats;
    // The end becomes the last instant of that day, so the same date given as start and end covers
    // the whole day.
    out = is_end && date_only ? *t + kDay - 1 : *t;  // a date alone ends with its day
    return "";
}

}  // namespace

std::string parse_backtest(const char *start_time, const char *end_time, double initial_cash,
                           double transaction_ratio, double commission_ratio, double commission_unit,
                           double slippage_ratio, double option_float_margin_ratio1,
                           double option_float_margin_ratio2, int adjust, int match_mode, int check_cache,
                           BacktestConfig &out) {
    // Settings are gathered in a local copy and reach out only after every check has passed, so a
    // refusal leaves the caller's configuration unchanged.
    BacktestConfig c;
    std::string e;
    if (e = parse_bound("start_time", start_time, false, c.start); !e.empty()) return e;
    if (e = parse_bound("end_time", end_time, true, c.end); !e.empty()) return e;
    if (c.end < c.start) return "end_time " + json::excerpt(end_time) + " lies before start_time " + json::excerpt(start_time);
    // A start date and an end date 365 days later span 366 * kDay - 1 and are accepted. One more
    // date is refused.
    if (c.end - c.start > kMaxRangeDays * kDay)
        return "the range from start_time to end_time must be at most " + std::to_string(kMaxRangeDays) +
               " days (of 24 h)";
    e = in_range("initial_cash", initial_cash, 0.01, 1e12, "at least 0.01 and at most 1e12");
    // Each check runs only while e is empty, so the message names the first argument at fault in
    // this order.
    if (e.empty()) e = in_range("transaction_ratio", transaction_ratio, 0, 1, "in 0..1");
    if (e.empty()) e = in_range("commission_ratio", commission_ratio, 0, 0.1, "in 0..0.1");
    if (e.empty()) e = in_range("commission_unit", commission_unit, 0, 1e6, "in 0..1e6");
    if (e.empty()) e = in_range("slippage_ratio", slippage_ratio, 0, 0.1, "in 0..0.1");
    if (e.empty()) e = in_range("option_float_margin_ratio1", option_float_margin_ratio1, 0, 1e6, "finite and >= 0");
    if (e.empty()) e = in_range("option_float_margin_ratio2", option_float_margin_ratio2, 0, 1e6, "finite and >= 0");
    if (e.empty() && (adjust < 0 || adjust > 2)) e = "adjust must be 0 (none), 1 (forward) or 2 (backward)";
    if (e.empty() && match_mode != kMatchNextTick && match_mode != kMatchCurrentPrice)
        e = "match_mode must be 0 (next tick) or 1 (current price)";
    if (!e.empty()) return e;
    // The conversion to cents waits until the ranges are known to hold. The largest cash, 1e12, is
    // 1e14 cents, far below kMaxFigure.
    c.initial_cash = to_cents(initial_cash);
    c.option_margin1 = option_float_margin_ratio1;
    c.option_margin2 = option_float_margin_ratio2;
    // The values are matched to the fields of Rules by position, so a reordering there must be
    // repeated here. Swapped ratios would still compile.
    c.rules = Rules{commission_ratio, to_cents(commission_unit), slippage_ratio, match_mode, transaction_ratio};
    c.adjust = adjust;
    c.check_cache = check_cache;
    out = c;
    return "";
}

Backtest::Backtest(const BacktestConfig &c, const Prices &p) : cfg(c) {
    next_close = p.next_close(cfg.start);
    // A close exactly at the end still counts. A later one becomes kNever, which means no day is
    // left to close.
    if (next_close > cfg.end) next_close = kNever;
}

void Backtest::close_day(Prices &p, Account &a, Produced &out) {
    // The caller must not come here when next_close is kNever. The instant is saved because
    // next_close is replaced below.
    long long at = next_close;
    // Cancelling returns reservations but does not touch cash, so the figures recorded next are
    // the same either way.
    if (a.day_orders) a.cancel_open(at, "day end", out);
    daily.push_back(DayClose{local_midnight(at), a.cash, a.cash + a.market_value(p, at)});
    // Searching from at + 1 steps past the close just handled, which would otherwise be found
    // again.
    next_close = p.next_close(at + 1);
    if (next_close > cfg.end) next_close = kNever;
}

std::string Backtest::report(Prices &p, Account &a, long long now) const {
    Wide mv = a.market_value(p, now), nav = a.cash + mv;
    // Drawdowns over the starting cash and the day closes.
    Wide peak = a.initial, worst_amount = 0;
    double worst = 0;
    for (auto &d : daily) {
        peak = std::max(peak, d.nav);
        Wide fall = peak - d.nav;
        worst_amount = std::max(worst_amount, fall);
        // The largest ratio and the largest amount are kept separately, as they may come from
        // different days: 100 to 50 is the worse ratio, 1000 to 900 the larger amount.
        if (peak > 0) worst = std::max(worst, static_cast<double>(fall) / static_cast<double>(peak));
    }
    std::string out;
    out.reserve(512 + 64 * daily.size());
    json::Writer w(out);
    // The final figures are valued at now, while the drawdowns rest on day closes alone, so a fall
    // since the last close shows in final_nav but not in max_drawdown. The return is 0 when there
    // was no initial cash to divide by.
    w.open_object()
        .key("state").text(finished ? "finished" : "running")
        .key("start").integer(cfg.start)
        .key("end").integer(cfg.end)
        .key("first_day").text(daily.empty() ? "" : date_text(daily.front().midnight))
        .key("last_day").text(daily.empty() ? "" : date_text(daily.back().midnight))
        .key("trading_days").integer(static_cast<long long>(daily.size()))
        .key("skipped_ticks").integer(p.skipped)
        .key("initial_cash").money(a.initial)
        .key("final_cash").money(a.cash)
        .key("market_value").money(mv)
        .key("final_nav").money(nav)
        .key("pnl").money(nav - a.initial)
        .key("return").number(a.initial ? static_cast<double>(nav - a.initial) / static_cast<double>(a.initial) : 0)
        .key("max_drawdown").number(worst)
        .key("max_drawdown_amount").money(worst_amount)
        .key("orders").integer(static_cast<long long>(a.orders.size()))
        .key("fills").integer(static_cast<long long>(a.execs.size()))
        .key("rejections").integer(a.count(OrderState::rejected))
        .key("canceled").integer(a.count(OrderState::canceled))
        .key("open").integer(a.count(OrderState::open))
        .key("commission").money(a.fees)
        .key("daily").open_array();
    // Rows follow the order in which close_day added them, oldest first.
    for (auto &d : daily)
        w.open_object().key("date").text(date_text(d.midnight)).key("cash").money(d.cash).key("nav").money(d.nav).close_object();
    w.close_array().close_object();
    return out;
}

}  // namespace kqsim
