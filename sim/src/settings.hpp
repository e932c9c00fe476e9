// The market's settings: defaults, and parsing from a service address's
// query string or from a JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kqsim {

// The seeded market's default reference day, Monday 2026-01-05 (days since 1970-01-01, UTC+8).
constexpr long long kDefaultReferenceDay = 20458;

struct Settings {
    std::uint64_t seed = 7;
    std::vector<std::string> symbols{"SHSE.600000", "SZSE.000001"};
    std::vector<double> prices;  // starting prices, parallel to symbols; 0: derived from the name
    long long tick_ms = 3000;
    double cash = 1'000'000, commission = 0.0003, spread = 0.01, volatility = 0.02;
    double drift = 0;  // expected return of the seeded prices per year of 252 trading days
    // The seeded market's reference day, days since 1970-01-01 (UTC+8): a
    // weekday whose first move starts from the starting prices, the days
    // after it made forwards, those before it backwards.
    long long reference_day = kDefaultReferenceDay;
    // The seeded market's shape: the correlation of every two symbols' moves
    // (a market factor), the volatility of a day's close-to-open move (< 0:
    // as a tick's), the variance in the first and last half hour of a day over
    // the rest's, and the spread as a share of the price (0: `spread`).
    double correlation = 0, gap = -1, profile = 1, spread_ratio = 0;
    long long history_days = 5;
    std::string csv;  // non-empty: replay this file instead of generating prices
};

// Each returns "" or why the settings are refused.
std::string settings_from_json(Settings &c, std::string_view text);
std::string settings_from_query(Settings &c, std::string_view query);

}  // namespace kqsim
