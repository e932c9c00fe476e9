// Reply helpers and request field readers.
#include "requests.hpp"

#include <cmath>

#include "kqsim.h"
#include "text.hpp"

namespace kqsim {

// Builds JSON error replies and reads request fields. The readers that take a Reply report failure
// through their return value and put the refusal in r, so a caller must test the return before
// using the result. An absent optional field is no failure: time_field and count_field leave out
// as the caller preset it, and symbols_of answers with every series. The Series pointers handed
// out point into p.series and last only while that vector is unchanged.
std::string error_json(std::string_view message) {
    std::string out;
    json::Writer(out).open_object().key("error").text(message).close_object();
    return out;
}

Reply bad(std::string_view why) { return {KQSIM_MARKET_BAD_REQUEST, error_json(why), {}}; }

Reply unknown_symbol(std::string_view name) {
    return {KQSIM_MARKET_UNKNOWN_SYMBOL, error_json("unknown symbol " + json::excerpt(name)), {}};
}

// Null both when the key is absent and when its value is not a text, so callers cannot tell the
// two apart.
const std::string *text_field(const json::Value &req, std::string_view key) {
    auto v = req.get(key);
    return v && v->type == json::Value::string ? &v->s : nullptr;
}

Series *one_symbol(Prices &p, const json::Value &req, Reply &r) {
    const std::string *name = text_field(req, "symbol");
    if (!name) return r = bad("symbol is required"), nullptr;
    Series *s = p.find(*name);
    if (!s) r = unknown_symbol(*name);
    return s;
}

std::optional<std::vector<Series *>> symbols_of(Prices &p, const json::Value &req, Reply &r) {
    std::vector<std::string> names;
    const json::Value *v = req.get("symbols");
    if (!v) v = req.get("symbol");
    if (!v) {
        std::vector<Series *> all;
        for (auto &s : p.series) all.push_back(&s);
        return all;
    }
    if (v->type == json::Value::string) {
        // Empty parts are dropped: "A,,B" names two symbols, and "," gives an empty list, not
        // every series.
        for (auto part : split(v->s, ','))
            if (!part.empty()) names.emplace_back(part);
    } else if (v->type == json::Value::array) {
        for (auto &item : v->items) {
            if (item.type != json::Value::string) return r = bad("symbols must be texts"), std::nullopt;
            names.push_back(item.s);
        }
    } else {
        return r = bad("symbols must be a text or a list"), std::nullopt;
    }
    // Request order and duplicates are kept; one unknown name refuses the whole request.
    std::vector<Series *> out;
    for (auto &n : names) {
        Series *s = p.find(n);
        if (!s) return r = unknown_symbol(n), std::nullopt;
        out.push_back(s);
    }
    return out;
}

bool time_field(const json::Value &req, std::string_view key, long long &out, Reply &r) {
    auto v = req.get(key);
    if (!v) return true;
    std::optional<long long> t;
    // A number is range-checked before its conversion, which would overflow past 64 bits.
    if (v->type == json::Value::number && v->n == std::floor(v->n) && v->n >= static_cast<double>(kMinTime) &&
        v->n <= static_cast<double>(kMaxTime))
        t = static_cast<long long>(v->n);
    else if (v->type == json::Value::string)
        t = parse_time(v->s);
    // Reached with t empty for a fraction, an out-of-range number, an unparsable text or another
    // type.
    if (!t) return r = bad(std::string(key) + " must be " + kTimeFormats), false;
    out = *t;
    return true;
}

bool count_field(const json::Value &req, long long &out, Reply &r) {
    auto v = req.get("count");
    if (!v) return true;
    if (v->type != json::Value::number || v->n < 1 || v->n != std::floor(v->n))
        return r = bad("count must be >= 1"), false;
    // Capped while still a double, since converting one beyond 64 bits is undefined: 5e12 becomes
    // 1000000000.
    out = static_cast<long long>(std::min(v->n, 1e9));
    return true;
}

std::string list_json(std::string_view key, const std::vector<std::string> &items) {
    std::string out;
    json::Writer w(out);
    w.open_object().key(key).open_array();
    // Items go in unquoted, so each must already be valid JSON.
    for (auto &item : items) w.raw(item);
    w.close_array().close_object();
    return out;
}

}  // namespace kqsim
