// The seeded price model: one world per seed. A symbol's trading days are
// chained by their closes from the reference day; a day's totals (how many moves
// up and down, of how many cents) are drawn from a random source keyed by the
// seed, the symbol and the day, and its ticks are made from those totals alone.
#pragma once

#include <cstdint>
#include <vector>

#include "settings.hpp"

namespace kqsim {

// The random source of a seeded series (splitmix64), started from a key.
struct Rng {
    std::uint64_t s = 0;
    std::uint64_t next();
    double uniform();
    double normal();
};

// The totals of one trading day of a seeded series, prices in cents.
struct SeededDay {
    long long base = 0;   // the price before the day's first move (a day made backwards may start under a cent)
    long long close = 0;  // the price after its last move, held within a cent and kMaxPrice
    double variance = 0;  // of the day's relative move, a GARCH(1,1) recursion over the days
    long long step = 1;   // every move of the day is this many cents up or down
    long long ups = 0, downs = 0;
    // With a market factor: the symbol's share of each market move, `market`
    // cents, one more for `lifted_ups` of the market's up moves and
    // `lifted_downs` of its down moves.
    long long market = 0, lifted_ups = 0, lifted_downs = 0;
    long long move = 0;  // the day's move, all its moves together
};

// The days of a seeded series as far as made, on each side of the reference
// day (0: it and the days after, the i-th weekday after it at i; 1: the days
// before it, the (i + 1)-th weekday before it at i): every kBlockDays-th day, and the block of
// days last asked for on each side.
struct SeededChain {
    static constexpr long long kBlockDays = 256;
    std::uint64_t key = 0;
    long long price = 0;  // the price before the reference day's first move
    std::vector<SeededDay> marks[2];
    std::vector<SeededDay> block[2];
    long long block_first[2] = {-1, -1};
};

// What the series of one seeded market share.
struct SeededModel {
    std::uint64_t seed = 0;
    double omega = 0, alpha = 0, beta = 0;  // the day's variance: omega + alpha r^2 + beta variance (r: the last day's relative move)
    double mean_variance = 0;               // volatility squared
    double growth = 0;                      // expected relative move a day (the drift)
    long long tick_ms = 3000;
    long long reference = 0;  // the weekday number of the reference day
    long long cells = 0;  // grid instants a day: each tick shows the moves since the one before
    // The running sum of the ticks' weights (their shares of the day's
    // variance: the intraday profile, the overnight gap); empty: all even.
    std::vector<double> weight_upto;
    double correlation = 0;    // the share of a day's variance that the market moves carry
    std::uint64_t market = 0;  // the key of the market moves, shared by every symbol
};

struct Prices;

// The seeded series of c at the instant start, their history reaching back
// history_days before start's day, into p (its tick grid and spread set).
void build_seeded(const Settings &c, long long start, Prices &p);

// Weekday w's totals, made from the chain's nearest mark in the time of a
// few draws a day for each weekday from the reference day.
const SeededDay &seeded_day(const SeededModel &m, SeededChain &c, long long w);
// The number of a weekday's midnight: weekdays counted from Monday 2026-01-05
// (0), whatever the reference day; a day's draws are keyed by it.
long long weekday_number(long long midnight);

}  // namespace kqsim
