// The seeded price model: its random source, and the seeded series of a
// market's settings (the generation itself runs in Prices::extend, seeded.cpp).
#pragma once

#include <cstdint>

#include "settings.hpp"

namespace kqsim {

// The random source of a seeded series (splitmix64).
struct Rng {
    std::uint64_t s = 0;
    std::uint64_t next();
    double uniform();
    double normal();
};

struct Prices;

// The seeded series of c at the instant start, their history reaching back
// history_days before start's day, into p (its tick grid and spread set).
void build_seeded(const Settings &c, long long start, Prices &p);

}  // namespace kqsim
