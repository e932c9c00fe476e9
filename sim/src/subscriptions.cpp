// Subscriptions and the market-data events they produce.
#include "subscriptions.hpp"

#include <algorithm>
#include <climits>
#include <set>
#include <string_view>
#include <tuple>

#include "kqsim.h"
#include "text.hpp"

namespace kqsim {

namespace {

constexpr long long kAnyFrequency = LLONG_MIN;  // "*": only unsubscribes
constexpr std::string_view kTicksWithoutQuotes = "tick:noquotes";

// The same tick payload without its "quotes" key, for a subscriber that reads no quote levels.
constexpr auto no_quotes = [](std::string_view key) { return key != "quotes"; };

// Parses "A,B" symbols and "tick,60s" frequencies into every (series, freq) pair.
int pairs_of(Prices &p, const char *symbols, const char *frequency, std::vector<Sub> &out) {
    if (!symbols || !frequency) return KQSIM_MARKET_BAD_REQUEST;
    std::vector<std::pair<long long, bool>> freqs;  // (freq, quotes)
    for (auto f : split(frequency, ',')) {
        if (f == "*") {
            freqs.emplace_back(kAnyFrequency, true);
            continue;
        }
        if (f == kTicksWithoutQuotes) {
            freqs.emplace_back(kTickFrequency, false);
            continue;
        }
        auto v = parse_frequency(f);
        if (!v) return KQSIM_MARKET_BAD_REQUEST;
        freqs.emplace_back(*v, true);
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
        for (auto [f, quotes] : freqs) out.push_back(Sub{i, f, quotes});
    return 0;
}

// The first instant at or after base with an event of s, remembered in s:
// the answer stays good until its instant passes.
long long next_of(const Prices &p, Sub &s, long long base) {
    if (base < s.next_from || base > s.next_at) {
        const Series &ser = p.series[s.series];
        s.next_from = base;
        s.next_at = s.freq == kTickFrequency ? p.first_at_or_after(ser, base) : p.next_bar_time(ser, s.freq, base);
    }
    return s.next_at;
}

using Entry = std::pair<long long, std::size_t>;  // (next_at, index into subs)

// The heap's order: the earliest instant on top, then the first subscription.
constexpr auto later = [](const Entry &a, const Entry &b) { return a > b; };

// Gives the top entry of the heap the instant t and moves it down to its place.
void move_top(std::vector<Entry> &heap, long long t) {
    Entry item{t, heap[0].second};
    std::size_t i = 0, n = heap.size();
    for (std::size_t c = 1; c < n; c = 2 * i + 1) {
        if (c + 1 < n && heap[c + 1] < heap[c]) ++c;
        if (!(heap[c] < item)) break;
        heap[i] = heap[c];
        i = c;
    }
    heap[i] = item;
}

}  // namespace

int Subscriptions::subscribe(Prices &p, const char *symbols, const char *frequency, bool unsubscribe_previous) {
    std::vector<Sub> add;
    if (int st = pairs_of(p, symbols, frequency, add)) return st;
    for (auto &a : add)
        if (a.freq == kAnyFrequency) return KQSIM_MARKET_BAD_REQUEST;
    if (unsubscribe_previous) subs.clear();
    // Each pair once, looked up rather than scanned for (10,000 symbols at once).
    std::set<std::tuple<std::size_t, long long, bool>> have;
    for (auto &b : subs) have.emplace(b.series, b.freq, b.quotes);
    for (auto &a : add)
        if (have.emplace(a.series, a.freq, a.quotes).second) subs.push_back(a);
    base_ = kNever;
    return 0;
}

int Subscriptions::unsubscribe(Prices &p, const char *symbols, const char *frequency) {
    std::vector<Sub> drop;
    if (int st = pairs_of(p, symbols, frequency, drop)) return st;
    std::erase_if(subs, [&](const Sub &b) {
        return std::any_of(drop.begin(), drop.end(), [&](const Sub &d) {
            return d.series == b.series && (d.freq == kAnyFrequency || (d.freq == b.freq && d.quotes == b.quotes));
        });
    });
    base_ = kNever;
    return 0;
}

void Subscriptions::rebuild(const Prices &p, long long base) {
    heap_.clear();
    for (std::size_t i = 0; i < subs.size(); ++i) heap_.emplace_back(next_of(p, subs[i], base), i);
    std::make_heap(heap_.begin(), heap_.end(), later);
}

long long Subscriptions::next(const Prices &p, long long base) {
    if (base_ == kNever || base < base_) {
        rebuild(p, base);
    } else {
        // The run loop asks at every instant: only the subscriptions whose instant passed move.
        while (!heap_.empty() && heap_.front().first < base)
            move_top(heap_, next_of(p, subs[heap_.front().second], base));
    }
    base_ = base;
    return heap_.empty() ? kNever : heap_.front().first;
}

void Subscriptions::fire(Prices &p, long long at, Produced &out) {
    // The subscriptions due at `at` come off the top of the heap in
    // subscription order (ties go by index), each put back at its next instant
    // after `at`, where the run loop asks next.
    next(p, at);
    due_.clear();
    while (!heap_.empty() && heap_.front().first == at) {
        std::size_t i = heap_.front().second;
        due_.push_back(i);
        move_top(heap_, next_of(p, subs[i], at + 1));
    }
    base_ = at + 1;
    for (std::size_t i : due_) {
        const Sub &s = subs[i];
        if (s.freq == kTickFrequency) continue;
        Window w = window_of(at - 1, s.freq);
        if (w.eob != at) continue;
        Series &ser = p.series[s.series];
        if (auto bar = p.bar_of(ser, w))
            out.add("bar", [&](json::Writer &j) { Prices::write_bar(j, ser, *bar, s.freq); });
    }
    for (std::size_t i : due_) {
        const Sub &s = subs[i];
        if (s.freq != kTickFrequency) continue;
        Series &ser = p.series[s.series];
        const Tick *k = p.tick_at(ser, at);
        if (!k) continue;
        if (s.quotes)
            out.add_filled("tick", kPayloadRoom, [&](char *at) { return p.put_tick(at, ser, *k, Prices::every_key); });
        else
            out.add_filled("tick", kPayloadRoom, [&](char *at) { return p.put_tick(at, ser, *k, no_quotes); });
    }
}

}  // namespace kqsim
