// Subscriptions to ticks and bars, and the market-data events of an instant.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "events.hpp"
#include "series.hpp"

namespace kqsim {

struct Sub {
    std::size_t series;
    long long freq;  // kTickFrequency, a bar length in ms, or kDaily
    bool quotes = true;  // ticks: with their quote levels ("tick") or without ("tick:noquotes")
    // The last answer of next(): no tick or bar of this subscription lies in
    // [next_from, next_at), so next_at answers every base in that span.
    long long next_from = kNever, next_at = kNever;
};

struct Subscriptions {
    std::vector<Sub> subs;

    // Each returns 0 or a market status; on a failure nothing changes.
    int subscribe(Prices &p, const char *symbols, const char *frequency, bool unsubscribe_previous);
    int unsubscribe(Prices &p, const char *symbols, const char *frequency);

    // The first instant at or after base with a subscribed tick or bar; kNever when none.
    long long next(const Prices &p, long long base);
    // The bars that close at `at` (subscription order), then the ticks at `at`.
    void fire(Prices &p, long long at, Produced &out);

private:
    // The subscriptions by their next instant, a binary min-heap of
    // (next_at, index into subs), so that an instant costs the subscriptions
    // due then (and a logarithm of the others), however many there are. It
    // answers bases from base_ on; an earlier base or a change of subs makes
    // it again (base_ kNever).
    std::vector<std::pair<long long, std::size_t>> heap_;  // (next_at, index into subs)
    long long base_ = kNever;
    std::vector<std::size_t> due_;  // fire's, kept for its memory

    void rebuild(const Prices &p, long long base);
};

}  // namespace kqsim
