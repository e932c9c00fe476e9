// Market mode of the simulator: prices, subscriptions, orders and an account,
// answered from one deterministic market, and backtests over it. Off until
// kqsim_market() or a "sim://market" / "csv://" service address turns it on.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "events.hpp"
#include "state.hpp"

namespace kqsim {

extern std::atomic<bool> market_flag;

// True while the market answers calls (never in fast mode).
inline bool market_on() noexcept { return !fast() && market_flag.load(std::memory_order_relaxed); }

// SDK functions in market mode. Each journals its call like the scripted
// version; a scripted status, response or fault for the function still wins.
int market_buffer(const char *fn, Req req, char **res, int *res_len);
int market_request(const char *fn, Req req);
int market_subscribe(const char *fn, const char *symbols, const char *frequency, bool unsubscribe_previous);
int market_unsubscribe(const char *fn, const char *symbols, const char *frequency);
int market_current(const char *fn, const char *symbols, bool include_call_auction, const char *fields, char **res,
                   int *res_len);
// kqi_set_serv_addr: "sim://market?..." and "csv://<path>" turn the market on.
void market_serv_addr(const char *addr);
// kqi_set_backtest_config and kqi_set_backtest_intraday, in every mode but fast.
int market_backtest_config(const char *start_time, const char *end_time, double initial_cash,
                           double transaction_ratio, double commission_ratio, double commission_unit,
                           double slippage_ratio, double option_float_margin_ratio1,
                           double option_float_margin_ratio2, int adjust, int match_mode, int check_cache);
void market_backtest_intraday(int req);

// Run loop, mu held. The next instant with market work at or after now, and
// the events of that instant (possibly none, e.g. a limit order that did not
// fill), in delivery order, into the batch that deliver_one takes from first.
std::optional<long long> market_next_locked(long long now);
void market_fire_locked(long long at);
// While a backtest is on: the end of its range, where the run stops.
std::optional<long long> market_backtest_end_locked();
// The backtest_finished payload, once, when a backtest reaches its end.
std::optional<std::string> market_finish_locked();
// Market and backtest settings off; mu is held.
void reset_market_locked();

}  // namespace kqsim
