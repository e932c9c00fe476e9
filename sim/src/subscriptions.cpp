// Subscriptions and the market-data events they produce.
#include "subscriptions.hpp"

#include <algorithm>
#include <climits>

#include "kqsim.h"
#include "text.hpp"

namespace kqsim {

namespace {

constexpr long long kAnyFrequency = LLONG_MIN;  // "*": only unsubscribes

// Parses "A,B" symbols and "tick,60s" frequencies into every (series, freq) pair.
int pairs_of(Prices &p, const char *symbols, const char *frequency, std::vector<Sub> &out) {
    if (!symbols || !frequency) return KQSIM_MARKET_BAD_REQUEST;
    std::vector<long long> freqs;
    for (auto f : split(frequency, ',')) {
        if (f == "*") {
            freqs.push_back(kAnyFrequency);
            continue;
        }
        auto v = parse_frequency(f);
        if (!v) return KQSIM_MARKET_BAD_REQUEST;
        freqs.push_back(*v);
    }
    std::vector<std::size_t> idx;
    for (auto name : split(symbols, ',')) {
        if (name == "*") {
            for (std::size_t i = 0; i < p.series.size(); ++i) idx.push_back(i);
            continue;
        }
        Series *s = p.find(name);
        if (!s) return KQSIM_MARKET_UNKNOWN_SYMBOL;
        idx.push_back(p.index(*s));
    }
    for (auto i : idx)
        for (long long f : freqs) out.push_back(Sub{i, f});
    return 0;
}

// Whether next()'s remembered answer rules out an event of s at `at`, so that
// an instant costs only the subscriptions due then, however many there are.
bool idle_at(const Sub &s, long long at) { return s.next_from <= at && at < s.next_at; }

}  // namespace

int Subscriptions::subscribe(Prices &p, const char *symbols, const char *frequency, bool unsubscribe_previous) {
    std::vector<Sub> add;
    if (int st = pairs_of(p, symbols, frequency, add)) return st;
    for (auto &a : add)
        if (a.freq == kAnyFrequency) return KQSIM_MARKET_BAD_REQUEST;
    if (unsubscribe_previous) subs.clear();
    for (auto &a : add) {
        bool dup = std::any_of(subs.begin(), subs.end(),
                               [&](const Sub &b) { return b.series == a.series && b.freq == a.freq; });
        if (!dup) subs.push_back(a);
    }
    return 0;
}

int Subscriptions::unsubscribe(Prices &p, const char *symbols, const char *frequency) {
    std::vector<Sub> drop;
    if (int st = pairs_of(p, symbols, frequency, drop)) return st;
    std::erase_if(subs, [&](const Sub &b) {
        return std::any_of(drop.begin(), drop.end(), [&](const Sub &d) {
            return d.series == b.series && (d.freq == kAnyFrequency || d.freq == b.freq);
        });
    });
    return 0;
}

long long Subscriptions::next(const Prices &p, long long base) const {
    long long best = kNever;
    for (auto &s : subs) {
        // The run loop asks at every instant; a bar's next close stays the answer until it passes.
        if (base < s.next_from || base > s.next_at) {
            const Series &ser = p.series[s.series];
            s.next_from = base;
            s.next_at = s.freq == kTickFrequency ? p.first_at_or_after(ser, base) : p.next_bar_time(ser, s.freq, base);
        }
        best = std::min(best, s.next_at);
    }
    return best;
}

void Subscriptions::fire(Prices &p, long long at, Produced &out) const {
    for (auto &s : subs) {
        if (s.freq == kTickFrequency || idle_at(s, at)) continue;
        Window w = window_of(at - 1, s.freq);
        if (w.eob != at) continue;
        Series &ser = p.series[s.series];
        if (auto bar = p.bar_of(ser, w))
            out.add("bar", [&](json::Writer &j) { Prices::write_bar(j, ser, *bar, s.freq); });
    }
    for (auto &s : subs) {
        if (s.freq != kTickFrequency || idle_at(s, at)) continue;
        Series &ser = p.series[s.series];
        if (const Tick *k = p.tick_at(ser, at)) 
            out.add_filled("tick", kPayloadRoom, [&](char *at) { return p.put_tick(at, ser, *k, Prices::every_key); });
    }
}

}  // namespace kqsim
