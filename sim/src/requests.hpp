// Replies to the market's JSON requests, and the readers of request fields
// that several requests share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "json.hpp"
#include "series.hpp"

namespace kqsim {

struct Reply {
    int status = 0;
    std::string body;
    Produced events;  // queued once the reply is given
};

// {"error": message}
std::string error_json(std::string_view message);
// A malformed request: KQSIM_MARKET_BAD_REQUEST.
Reply bad(std::string_view why);
Reply unknown_symbol(std::string_view name);

const std::string *text_field(const json::Value &req, std::string_view key);
// The one "symbol" of req; nullptr with r set when it is missing or unknown.
Series *one_symbol(Prices &p, const json::Value &req, Reply &r);
// "symbols" (comma-separated text or list) or "symbol"; all symbols when absent.
std::optional<std::vector<Series *>> symbols_of(Prices &p, const json::Value &req, Reply &r);
// A time given as milliseconds or as text (parse_time); out unchanged when absent.
bool time_field(const json::Value &req, std::string_view key, long long &out, Reply &r);
// "count": a whole number >= 1; out unchanged when absent.
bool count_field(const json::Value &req, long long &out, Reply &r);

// Writes items as a JSON array under key of an object {key: [...]}.
std::string list_json(std::string_view key, const std::vector<std::string> &items);

}  // namespace kqsim
