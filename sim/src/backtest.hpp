// Backtests: the checked settings of kqi_set_backtest_config, the close of
// each trading day, and the report delivered at the end.
#pragma once

#include <string>
#include <vector>

#include "account.hpp"
#include "events.hpp"
#include "series.hpp"

namespace kqsim {

struct BacktestConfig {
    long long start = 0, end = 0;  // the range, inclusive
    Cents initial_cash = 0;
    double option_margin1 = 0, option_margin2 = 0;  // kept, not applied
    Rules rules;  // transaction_ratio among them
    int adjust = 0, check_cache = 0;
};

// Checks the arguments of kqi_set_backtest_config into out; "" or why they are refused.
std::string parse_backtest(const char *start_time, const char *end_time, double initial_cash,
                           double transaction_ratio, double commission_ratio, double commission_unit,
                           double slippage_ratio, double option_float_margin_ratio1,
                           double option_float_margin_ratio2, int adjust, int match_mode, int check_cache,
                           BacktestConfig &out);

struct DayClose {
    long long midnight;
    Cents cash;
    Wide nav;
};

struct Backtest {
    BacktestConfig cfg;
    std::vector<DayClose> daily;
    long long next_close = kNever;  // the next trading day's close inside the range
    bool finished = false;

    explicit Backtest(const BacktestConfig &c, const Prices &p);
    // At next_close: cancels the open day orders; records the day.
    void close_day(Prices &p, Account &a, Produced &out);
    // The report at now (docs/simulator.md, backtest_finished).
    std::string report(Prices &p, Account &a, long long now) const;
};

}  // namespace kqsim
