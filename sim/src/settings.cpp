// Parsing of the market's settings.
#include "settings.hpp"

#include <algorithm>
#include <cmath>

#include "clock.hpp"
#include "json.hpp"
#include "text.hpp"

namespace kqsim {

namespace {

// Upper bound of tick_ms, one hour. The refusal message for tick_ms spells the figure out, so the
// two must change together.
constexpr double kHourMs = 3600000;

// "NAME" or "NAME:price".
std::string add_symbol(Settings &c, std::string_view entry, double price = 0) {
    // Without a colon, find gives npos and substr takes the whole entry as the name.
    // "SHSE.600000:12.5" splits into the name SHSE.600000 and the price 12.5.
    auto colon = entry.find(':');
    std::string_view name = entry.substr(0, colon);
    // An entry without a colon keeps price at its default 0, which Settings takes as a starting
    // price derived from the name.
    if (colon != std::string_view::npos && !number_in(entry.substr(colon + 1), 0.01, 1e7, price))
        return "bad starting price in " + json::excerpt(entry);
    if (!valid_symbol(name)) return "bad symbol " + json::excerpt(entry);
    if (std::find(c.symbols.begin(), c.symbols.end(), name) != c.symbols.end())
        return "duplicate symbol " + std::string(name);
    // Tested before adding, so the 16th symbol is accepted and the 17th refused.
    if (c.symbols.size() >= 16) return "at most 16 symbols";
    // Both lists grow together: prices must stay parallel to symbols, since the "prices" option
    // finds its slot by the symbol's position.
    c.symbols.emplace_back(name);
    c.prices.push_back(price);
    return "";
}

// One setting given as text (query strings) or as a JSON value.
std::string set_option(Settings &c, std::string_view key, std::string_view text, const json::Value *v) {
    double d = 0;
    // Leaves the value in d when it lies in lo..hi, both ends included. A JSON value must be a
    // number: the string "7" is refused there, while a query string's text goes through number_in.
    auto num = [&](double lo, double hi) {
        if (v) {
            if (v->type != json::Value::number || v->n < lo || v->n > hi) return false;
            d = v->n;
            return true;
        }
        return number_in(text, lo, hi, d);
    };
    // num must run first because it sets the d that floor then tests: 3.0 passes, 3.5 does not.
    auto whole = [&](double lo, double hi) { return num(lo, hi) && d == std::floor(d); };
    if (key == "seed") {
        // The bound is 2^53 - 1: up to there a double holds every integer exactly, so the cast
        // below loses nothing.
        if (!whole(0, 9007199254740991.0)) return "seed must be an integer in 0..9007199254740991";
        c.seed = static_cast<std::uint64_t>(d);
    } else if (key == "tick_ms") {
        if (!whole(100, kHourMs)) return "tick_ms must be an integer in 100..3600000";
        c.tick_ms = static_cast<long long>(d);
    } else if (key == "history_days") {
        if (!whole(0, 30)) return "history_days must be an integer in 0..30";
        c.history_days = static_cast<long long>(d);
    } else if (key == "cash") {
        if (!num(0, 1e15)) return "cash must be a number in 0..1e15";
        c.cash = d;
    } else if (key == "commission") {
        if (!num(0, 0.1)) return "commission must be in 0..0.1";
        c.commission = d;
    } else if (key == "spread") {
        if (!num(0, 1e6)) return "spread must be in 0..1e6";
        c.spread = d;
    } else if (key == "volatility") {
        if (!num(0, 1)) return "volatility must be in 0..1";
        c.volatility = d;
    } else if (key == "drift") {
        if (!num(-0.9, 10)) return "drift must be in -0.9..10 (per year)";
        c.drift = d;
    } else if (key == "reference") {
        constexpr const char *kWeekday = " must be a weekday, YYYY-MM-DD of the years 1970 to 2200 (UTC+8)";
        if (v && v->type != json::Value::string) return std::string("reference") + kWeekday;
        std::string_view given = v ? std::string_view(v->s) : text;
        bool date_only = false;
        auto t = parse_time(given, &date_only);
        // parse_time also reports whether only a date was given, so a text with a time of day is
        // refused like a weekend day.
        if (!t || !date_only || weekend(*t)) return "reference " + json::excerpt(given) + kWeekday;
        c.reference_day = local_day(*t);
    } else if (key == "correlation") {
        if (!num(0, 0.99)) return "correlation must be in 0..0.99";
        c.correlation = d;
    } else if (key == "gap") {
        // The default -1 (as a tick's) lies outside this range, so it is kept only by leaving the
        // option out.
        if (!num(0, 1)) return "gap must be in 0..1";
        c.gap = d;
    } else if (key == "profile") {
        if (!num(0.1, 10)) return "profile must be in 0.1..10";
        c.profile = d;
    } else if (key == "spread_ratio") {
        if (!num(0, 0.1)) return "spread_ratio must be in 0..0.1";
        c.spread_ratio = d;
    } else if (key == "symbols") {
        // A given list replaces the earlier symbols instead of adding to them, and their prices go
        // too so that both lists stay parallel. An error further on leaves c partly filled.
        c.symbols.clear();
        c.prices.clear();
        if (v && v->type == json::Value::array) {
            for (auto &item : v->items) {
                if (item.type != json::Value::string) return "symbols must be texts";
                if (auto e = add_symbol(c, item.s); !e.empty()) return e;
            }
        } else if (v && v->type != json::Value::string) {
            return "symbols must be a list or a comma-separated text";
        } else {
            // Takes a JSON string or the query's text, such as "SHSE.600000:12.5,SZSE.000001",
            // which gives the prices 12.5 and 0.
            for (auto part : split(v ? std::string_view(v->s) : text, ','))
                if (auto e = add_symbol(c, part); !e.empty()) return e;
        }
        if (c.symbols.empty()) return "no symbols";
    } else if (key == "prices" && v) {
        // Reached from JSON only. In a query string "prices" ends in the unknown-option error, and
        // prices are written as NAME:price in symbols.
        if (v->type != json::Value::object) return "prices must map symbols to numbers";
        for (auto &[name, p] : v->fields) {
            auto it = std::find(c.symbols.begin(), c.symbols.end(), name);
            if (it == c.symbols.end()) return "price for unknown symbol " + json::excerpt(name);
            // Negating the accepted range also refuses a NaN, for which both comparisons are
            // false.
            if (p.type != json::Value::number || !(p.n >= 0.01 && p.n <= 1e7)) return "bad price for " + name;
            c.prices[static_cast<std::size_t>(it - c.symbols.begin())] = p.n;
        }
    } else if (key == "csv" && v) {
        if (v->type != json::Value::string) return "csv must be a path";
        c.csv = v->s;
    } else {
        return "unknown market option " + json::excerpt(key);
    }
    return "";
}

// What one setting cannot check alone.
std::string check_together(const Settings &c) {
    // Runs after all options are set, since they may come in any order. A gap of 0.03 with the
    // default volatility 0.02 is refused; the default gap of -1 passes.
    if (c.gap > c.volatility) return "gap must be at most volatility (the gap is a part of the day's move)";
    return "";
}

}  // namespace

std::string settings_from_json(Settings &c, std::string_view text) {
    json::Parser p(text);
    auto doc = p.parse();
    if (!doc) return "bad market configuration: " + p.error();
    if (doc->type != json::Value::object) return "market configuration must be an object";
    // One 0 for each default symbol, so "prices" can index the list even when the document has no
    // "symbols".
    c.prices.assign(c.symbols.size(), 0);
    // symbols first, so that prices can refer to them
    if (auto s = doc->get("symbols"))
        if (auto e = set_option(c, "symbols", "", s); !e.empty()) return e;
    // "symbols" must not run a second time here, as it would clear the prices already set from
    // "prices".
    for (auto &[k, v] : doc->fields)
        if (k != "symbols")
            if (auto e = set_option(c, k, "", &v); !e.empty()) return e;
    return check_together(c);
}

// Applies the pairs from left to right, so a repeated key takes its last value. The first error
// stops the parsing, with the earlier pairs already stored in c.
std::string settings_from_query(Settings &c, std::string_view query) {
    c.prices.assign(c.symbols.size(), 0);
    if (query.empty()) return "";
    for (auto pair : split(query, '&')) {
        // Only the first '=' separates, so a value may contain more of them.
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) return "market option without a value: " + json::excerpt(pair);
        // The null JSON value makes set_option read the text.
        if (auto e = set_option(c, pair.substr(0, eq), pair.substr(eq + 1), nullptr); !e.empty()) return e;
    }
    return check_together(c);
}

}  // namespace kqsim
