// The market as the SDK functions see it: one Market (prices, subscriptions,
// account, backtest) guarded by mu, the request table, the quote and history
// requests, and the run loop's view of it.
//
// Events that calls outside the run loop produce (order updates) are queued
// after mu is released.
#include "market.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <string_view>

#include "account.hpp"
#include "backtest.hpp"
#include "json.hpp"
#include "kqsim.h"
#include "series.hpp"
#include "requests.hpp"
#include "settings.hpp"
#include "subscriptions.hpp"
#include "text.hpp"

namespace kqsim {

// Lets market_on() test for a market without taking mu. It can go stale between that test and the
// lock, so the hooks check M.active again under mu and fall back to the scripted answer.
std::atomic<bool> market_flag{false};

namespace {

// Pushing the 65th response frees the 1st, so a caller must have copied a buffer by then.
constexpr std::size_t kKeptResponses = 64;

// Has three states: inactive; active with an error, where calls get only that error; and active
// without one, where they are answered from prices, subs and account.
struct Market {
    bool active = false;
    std::string error;  // non-empty: the market failed to start and answers every call with it
    Settings cfg;
    Prices prices;
    Subscriptions subs;
    Account account;
    std::optional<Backtest> backtest;
    // Starts one before the market's first instant, so that instant itself can still fire.
    long long cursor = 0;  // the last instant whose events were produced
};

// Functions taking a Market & work on this object and need mu held; build() fills a separate
// Market without the lock.
Market M;
std::string last_error;                    // why the last market start failed
std::string backtest_error;                // why the last backtest configuration was refused
// Outlives kqsim_market_off(), so settings given before a market exists, or between two markets,
// still apply to the next start. Only reset_market_locked() clears it.
std::optional<BacktestConfig> configured;  // the backtest settings, applied to every market start
// Kept outside Market because each start makes a new Account; install() copies it in again.
bool intraday = false;
// A deque, because adding at the back and dropping at the front leave the other strings where they
// are. A vector could move them, and short strings hold their characters inside the object.
std::deque<std::string> responses;  // recent response buffers; stable addresses

// ---- quotes and history ------------------------------------------------------

void keep_last(std::vector<std::string> &items, long long count) {
    // Zero means no limit. With 5 items and a count of 2, the first 3 are erased and the last 2
    // stay.
    if (count > 0 && static_cast<long long>(items.size()) > count)
        items.erase(items.begin(), items.end() - count);
}

int adjust_mode(const Market &m) { return m.backtest ? m.backtest->cfg.adjust : 0; }

Reply last_ticks(Market &m, const json::Value &req, long long now) {
    Reply r;
    auto syms = symbols_of(m.prices, req, r);
    if (!syms) return r;
    std::vector<std::string> ticks;
    // A symbol with no tick yet at now is left out, so the reply can hold fewer entries than the
    // request named.
    for (Series *s : *syms)
        if (const Tick *k = m.prices.last_at_or_before(*s, now)) ticks.push_back(m.prices.tick_json(*s, *k));
    r.body = list_json("ticks", ticks);
    return r;
}

Reply current_prices(Market &m, const json::Value &req, long long now) {
    Reply r;
    auto syms = symbols_of(m.prices, req, r);
    if (!syms) return r;
    std::string out;
    json::Writer w(out);
    w.open_object().key("prices").open_array();
    for (Series *s : *syms)
        if (const Tick *k = m.prices.last_at_or_before(*s, now))
            w.open_object().key("symbol").text(s->name).key("price").money(k->price).key("created_at").integer(k->t).close_object();
    w.close_array().close_object();
    r.body = std::move(out);
    return r;
}

// {key: [items], "adjust": n}
std::string history_json(const Market &m, std::string_view key, const std::vector<std::string> &items) {
    std::string out;
    json::Writer w(out);
    w.open_object().key(key).open_array();
    for (auto &item : items) w.raw(item);
    w.close_array().key("adjust").integer(adjust_mode(m)).close_object();
    return out;
}

Reply history_ticks(Market &m, const json::Value &req, long long now) {
    Reply r;
    Series *s = one_symbol(m.prices, req, r);
    if (!s) return r;
    // Without a start field the range is open at the bottom. Half the minimum leaves headroom for
    // arithmetic on the value.
    long long start = LLONG_MIN / 2, end = now, count = 0;
    if (!time_field(req, "start", start, r) || !time_field(req, "end", end, r) || !count_field(req, count, r))
        return r;
    end = std::min(end, now);  // never the future
    std::vector<std::string> ticks;
    // A start later than now, or later than end, gives an empty list with status 0, not a refusal.
    if (end >= start) {
        double base = m.prices.adjust_base(*s, adjust_mode(m), now);
        // The range is half-open, so end + 1 keeps a tick stamped exactly at end.
        auto [lo, hi] = m.prices.ticks_in(*s, start, end + 1);
        for (auto k = lo; k != hi; ++k) ticks.push_back(m.prices.tick_json(*s, *k, base));
    }
    keep_last(ticks, count);
    r.body = history_json(m, "ticks", ticks);
    return r;
}

Reply history_bars(Market &m, const json::Value &req, long long now) {
    Reply r;
    Series *s = one_symbol(m.prices, req, r);
    if (!s) return r;
    std::string freq_text = "60s";
    if (auto f = req.get("frequency")) {
        if (f->type != json::Value::string) return bad("frequency must be a text");
        freq_text = f->s;
    }
    auto freq = parse_frequency(freq_text);
    // Parsing accepts the tick frequency too, but ticks have no windows to build bars from, so it
    // is refused here.
    if (!freq || *freq == kTickFrequency) return bad("frequency must be \"<N>s\" or \"1d\"");
    long long start = LLONG_MIN / 2, end = now, count = 0;
    if (!time_field(req, "start", start, r) || !time_field(req, "end", end, r) || !count_field(req, count, r))
        return r;
    end = std::min(end, now);
    std::vector<std::string> bars;
    double base = m.prices.adjust_base(*s, adjust_mode(m), now);
    // Hops from tick to tick, not window to window, so stretches without ticks cost nothing and
    // give no bars. Each round continues at w.next, which must lie beyond probe for the loop to
    // end.
    for (long long probe = m.prices.first_at_or_after(*s, start); probe != kNever && probe <= end;) {
        Window w = window_of(probe, *freq);
        // A window closing after end is still incomplete at that point, so no partial bar is
        // returned. Later windows close later still, hence the break.
        if (w.eob > end) break;
        // When start falls inside a window, that window's bar would include ticks from before
        // start, so it is skipped. With 60s bars and a start 30 seconds into a window, the first
        // bar comes from a later window.
        if (w.bob >= start)
            if (auto bar = m.prices.bar_json(*s, w, *freq, base)) bars.push_back(std::move(*bar));
        probe = m.prices.first_at_or_after(*s, w.next);
    }
    keep_last(bars, count);
    r.body = history_json(m, "bars", bars);
    return r;
}

Reply account_status(Market &m, const json::Value &, long long now) {
    if (!m.backtest) return {0, "{\"state\": \"none\"}", {}};
    return {0, m.backtest->report(m.prices, m.account, now), {}};
}

// ---- the request table ---------------------------------------------------------

using Handler = Reply (*)(Market &, const json::Value &, long long);

// The member function is a template argument, so each instantiation is a plain function that fits
// the Handler pointer type.
template <Reply (Account::*request)(Prices &, const json::Value &, long long)>
Reply on_account(Market &m, const json::Value &req, long long now) {
    return (m.account.*request)(m.prices, req, now);
}

// Serves both hooks: market_buffer() and market_request() look up their functions here. A null
// result means the market does not answer fn and the scripted behaviour applies.
Handler handler_of(std::string_view fn) {
    static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
        {"kqi_last_tick_pb", last_ticks},
        {"kqi_current_price_pb", current_prices},
        {"kqi_history_ticks_pb", history_ticks},
        {"kqi_history_bars_pb", history_bars},
        {"kqi_place_order_pb", on_account<&Account::place_order>},
        {"kqi_get_orders_pb", on_account<&Account::get_orders>},
        {"kqi_get_unfinished_orders_pb", on_account<&Account::get_unfinished_orders>},
        {"kqi_get_execution_reports_pb", on_account<&Account::get_execution_reports>},
        {"kqi_get_cash_pb", on_account<&Account::get_cash>},
        {"kqi_get_positions_pb", on_account<&Account::get_positions>},
        {"kqi_cancel_orders_pb", on_account<&Account::cancel_orders>},
        {"kqi_cancel_all_orders_pb", on_account<&Account::cancel_all_orders>},
        {"kqi_get_account_status_pb", account_status},
    };
    for (auto [name, h] : kHandlers)
        if (name == fn) return h;
    return nullptr;
}

// A status scripted as 0 counts too, because the test is whether a status is set, not its value.
bool scripted(const Script &s) { return s.status || s.response || s.fault != Fault::none; }

// A refused reply's reason becomes the refusal text; mu is held.
Reply refused_locked(Reply &&r) {
    if (r.status == 0) return std::move(r);
    json::Parser parser(r.body);
    auto doc = parser.parse();
    const json::Value *why = doc ? doc->get("error") : nullptr;
    // A body without a text "error" field still leaves a reason, such as "status 1002". The reply
    // itself goes back unchanged.
    set_refusal_locked(why && why->type == json::Value::string ? why->s : "status " + std::to_string(r.status));
    return std::move(r);
}

// Runs h on the request under mu; nullopt when the market is off.
std::optional<Reply> answer(Handler h, Req req) {
    // A null or empty request is read as an empty object, so handlers see missing fields instead
    // of a parse error.
    std::string_view body = req.data && req.len > 0 ? std::string_view(req.data, static_cast<std::size_t>(req.len))
                                                    : std::string_view("{}");
    // Parsing needs no market state and so runs before the lock. Its failure is reported only
    // after the next two checks: a market that is off still gives the scripted answer, and a
    // failed one gives its own error first.
    json::Parser parser(body);
    auto doc = parser.parse();
    std::lock_guard lock(mu);
    if (!M.active) return std::nullopt;
    if (!M.error.empty()) return refused_locked(Reply{KQSIM_MARKET_NO_DATA, error_json(M.error), {}});
    if (!doc) return refused_locked(bad("request is not JSON: " + parser.error()));
    if (doc->type != json::Value::object) return refused_locked(bad("request must be a JSON object"));
    return refused_locked(h(M, *doc, now()));
}

// The reply's body as a response buffer, valid for the next kKeptResponses responses.
int give(Reply &&r, char **res, int *res_len) {
    // Order updates are in the queue before the caller sees the reply to its request.
    queue_all(std::move(r.events));
    std::lock_guard lock(mu);
    responses.push_back(std::move(r.body));
    if (responses.size() > kKeptResponses) responses.pop_front();
    // The pointer is taken from the stored string, not from r.body, since moving a short string
    // changes the address of its characters.
    if (res) *res = const_cast<char *>(responses.back().data());
    if (res_len) *res_len = static_cast<int>(responses.back().size());
    return r.status;
}

// ---- starting the market ----------------------------------------------------------

// A market from cfg, started at now or, for a backtest, at its start.
// replayed: the prices of the same CSV replay, already read, to start afresh from.
Market build(const Settings &cfg, long long now, const std::optional<BacktestConfig> &bt,
             std::optional<Prices> replayed = std::nullopt) {
    // Built as a local without mu, so reading prices does not hold up other calls; install() then
    // swaps the result in.
    Market m;
    m.active = true;
    m.cfg = cfg;
    long long start = bt ? bt->start : now;
    if (replayed) {
        m.prices = std::move(*replayed);
        m.prices.restart();
    } else {
        m.error = build_prices(cfg, start, m.prices);
    }
    if (!m.error.empty()) {
        // A fresh Market drops whatever build_prices() had already put into m.prices.
        Market failed;  // answers every call with its error
        failed.active = true;
        failed.error = std::move(m.error);
        return failed;
    }
    // bt->initial_cash is taken as it is and must already be in cents, while the cash from the
    // settings is converted here.
    m.account.initial = m.account.cash = bt ? bt->initial_cash : to_cents(cfg.cash);
    m.account.rules = bt ? bt->rules : Rules{cfg.commission, 0, 0, kMatchNextTick};
    // With a start of 1000 the cursor is 999, so market_next_locked() can return 1000 itself.
    m.cursor = start - 1;
    // Comes after the prices are ready, because the Backtest is constructed from them.
    if (bt) m.backtest.emplace(*bt, m.prices);
    return m;
}

// Returns a copy, so that build() can use the settings after mu is released.
std::optional<BacktestConfig> configured_now() {
    std::lock_guard lock(mu);
    return configured;
}

void install(Market &&m) {
    std::lock_guard lock(mu);
    M = std::move(m);
    // The new Account knows nothing of the intraday setting, which applies only with a backtest.
    M.account.day_orders = intraday && M.backtest;
    last_error = M.error;
    if (!M.error.empty()) set_refusal_locked(M.error);
    // The clock moves to the backtest's start under the same lock that installs the market, so no
    // call holding mu sees one without the other.
    if (M.backtest) set_clock_locked(M.backtest->cfg.start);
    // Set for a failed market as well; otherwise calls would not reach it to be given its error.
    market_flag.store(true);
}

}  // namespace

// ---- hooks of the SDK functions ---------------------------------------------------

int market_buffer(const char *fn, Req req, char **res, int *res_len) {
    // Journalled first, so the call is on record whichever way it is answered.
    record(fn, req);
    Handler h = handler_of(fn);
    if (!h || scripted(script_of(fn))) return respond(fn, res, res_len);
    auto reply = answer(h, req);
    if (!reply) return respond(fn, res, res_len);
    return give(std::move(*reply), res, res_len);
}

int market_request(const char *fn, Req req) {
    record(fn, req);
    Handler h = handler_of(fn);
    Script s = script_of(fn);
    if (!h || scripted(s)) return s.status.value_or(0);
    auto reply = answer(h, req);
    if (!reply) return s.status.value_or(0);
    // There is no response buffer here, so the reply's body is dropped. A refusal's reason remains
    // in the refusal text set by refused_locked().
    queue_all(std::move(reply->events));
    return reply->status;
}

namespace {

// Runs change on the subscriptions under mu: 0 with no market, 1002 for a failed one.
// A refusal says which symbols or frequencies it did not take.
template <class Change>
int with_subscriptions(const char *fn, const char *symbols, const char *frequency, Change change) {
    Script s = script_of(fn);
    // A scripted status ends the call before the subscriptions are touched.
    if (s.status) return *s.status;
    std::lock_guard lock(mu);
    if (!M.active) return 0;
    if (!M.error.empty()) {
        set_refusal_locked(M.error);
        return KQSIM_MARKET_NO_DATA;
    }
    int status = change(M);
    if (status == 0) return 0;
    // symbols and frequency may be null and are then shown as "(null)", since a string cannot be
    // built from a null pointer.
    std::string quoted_symbols = json::excerpt(symbols ? symbols : "(null)");
    if (status == KQSIM_MARKET_UNKNOWN_SYMBOL)
        set_refusal_locked(std::string(fn) + ": unknown symbol in " + quoted_symbols);
    else
        set_refusal_locked(std::string(fn) + ": bad symbols " + quoted_symbols + " or frequency " +
                           json::excerpt(frequency ? frequency : "(null)") +
                           " (comma-separated; tick, <N>s with N in 1..86400, or 1d)");
    return status;
}

}  // namespace

int market_subscribe(const char *fn, const char *symbols, const char *frequency, bool unsubscribe_previous) {
    record(fn, symbols, frequency, unsubscribe_previous);
    return with_subscriptions(fn, symbols, frequency, [&](Market &m) {
        return m.subs.subscribe(m.prices, symbols, frequency, unsubscribe_previous);
    });
}

int market_unsubscribe(const char *fn, const char *symbols, const char *frequency) {
    record(fn, symbols, frequency);
    return with_subscriptions(fn, symbols, frequency, [&](Market &m) { return m.subs.unsubscribe(m.prices, symbols, frequency); });
}

int market_current(const char *fn, const char *symbols, bool include_call_auction, const char *fields, char **res,
                   int *res_len) {
    record(fn, symbols, include_call_auction, fields);
    if (scripted(script_of(fn))) return respond(fn, res, res_len);
    Reply r;
    bool off = false;  // turned off since market_on() said yes
    {
        std::lock_guard lock(mu);
        if (!M.active) {
            off = true;
        } else if (!M.error.empty()) {
            r = refused_locked(Reply{KQSIM_MARKET_NO_DATA, error_json(M.error), {}});
        } else {
            std::vector<std::string_view> keys;
            // Empty pieces are dropped, so a null, empty or ",," field list leaves keys empty,
            // which want() takes as every field.
            for (auto k : split(fields ? fields : "", ','))
                if (!k.empty()) keys.push_back(k);
            std::vector<Series *> syms;
            for (auto name : split(symbols ? symbols : "", ',')) {
                if (name.empty()) continue;
                Series *s = M.prices.find(name);
                if (!s) {
                    // One unknown name refuses the whole request: the status stops the block below
                    // from writing any ticks.
                    r = refused_locked(unknown_symbol(name));
                    break;
                }
                syms.push_back(s);
            }
            if (r.status == 0) {
                // No names at all means all series of the market. Names given twice are not merged
                // and give two entries.
                if (syms.empty())
                    for (auto &s : M.prices.series) syms.push_back(&s);
                auto want = [&](std::string_view key) {
                    return keys.empty() || std::find(keys.begin(), keys.end(), key) != keys.end();
                };
                json::Writer w(r.body);
                w.open_object().key("ticks").open_array();
                for (Series *s : syms)
                    if (const Tick *k = M.prices.last_at_or_before(*s, now())) M.prices.write_tick(w, *s, *k, want);
                w.close_array().close_object();
            }
        }
    }
    // Answering waits until the block above has released mu, which give() takes itself.
    if (off) return respond(fn, res, res_len);
    return give(std::move(r), res, res_len);
}

void market_serv_addr(const char *addr) {
    if (!addr) return;
    std::string_view a(addr);
    Settings cfg;
    std::string err;
    if (a.substr(0, 12) == "sim://market" && (a.size() == 12 || a[12] == '?')) {
        err = settings_from_query(cfg, a.size() > 12 ? a.substr(13) : std::string_view());
    } else if (a.substr(0, 6) == "csv://") {
        cfg.csv = std::string(a.substr(6));
        if (cfg.csv.empty() || cfg.csv[0] != '/')
            err = "csv address must name an absolute path: csv:///path/file.csv";
    } else {
        return;  // any other address leaves the market as it is
    }
    Market m;
    if (err.empty()) {
        m = build(cfg, now(), configured_now());
    } else {
        // This function returns nothing, so a bad address replaces the current market with a
        // failed one that reports the error on later calls. kqsim_market() instead returns -1 and
        // keeps the current market.
        m.active = true;  // a failed market answers every call with its error
        m.error = err;
    }
    install(std::move(m));
}

int market_backtest_config(const char *start_time, const char *end_time, double initial_cash,
                           double transaction_ratio, double commission_ratio, double commission_unit,
                           double slippage_ratio, double option_float_margin_ratio1,
                           double option_float_margin_ratio2, int adjust, int match_mode, int check_cache) {
    BacktestConfig c;
    std::string err = parse_backtest(start_time, end_time, initial_cash, transaction_ratio, commission_ratio,
                                     commission_unit, slippage_ratio, option_float_margin_ratio1,
                                     option_float_margin_ratio2, adjust, match_mode, check_cache, c);
    Settings cfg;
    bool restart;
    std::optional<Prices> replayed;
    {
        std::lock_guard lock(mu);
        // Cleared by a good configuration, since err is then empty. A refused one leaves
        // configured and the running market as they were.
        backtest_error = err;
        if (!err.empty()) {
            set_refusal_locked(err);
            return KQSIM_BACKTEST_BAD_CONFIG;
        }
        configured = c;
        // Only a running market is rebuilt, which starts it with a new account and no
        // subscriptions. Otherwise the settings wait in configured for the next start.
        restart = M.active && M.error.empty();
        cfg = M.cfg;
        // A replay's ticks do not depend on the backtest: they are taken over, not read again
        // (nor held twice while the new market is made).
        if (restart && !cfg.csv.empty()) replayed = std::move(M.prices);
    }
    if (restart) install(build(cfg, now(), c, std::move(replayed)));
    return 0;
}

void market_backtest_intraday(int req) {
    std::lock_guard lock(mu);
    intraday = req != 0;
    // Takes effect on the current market at once; install() repeats it for later ones.
    M.account.day_orders = intraday && M.backtest;
}

// ---- run loop --------------------------------------------------------------------

std::optional<long long> market_next_locked(long long at_or_after) {
    if (!M.active || !M.error.empty()) return std::nullopt;
    // Never goes back to an instant already fired: with the cursor at 500 and at_or_after at 500,
    // the search starts from 501.
    long long base = std::max(M.cursor + 1, at_or_after);
    long long best = std::min(M.subs.next(M.prices, base), M.account.next(M.prices, base));
    // An overdue close is moved up to base, so a close due at 480 with base 501 fires at 501
    // instead of being lost.
    if (M.backtest && M.backtest->next_close != kNever) best = std::min(best, std::max(M.backtest->next_close, base));
    if (best == kNever) return std::nullopt;
    return best;
}

void market_fire_locked(long long at) {
    if (!M.active || !M.error.empty()) return;
    Produced &out = batch_locked();
    // The three steps append to the same batch, so their order is the delivery order:
    // subscriptions, then the account, then the day's close, which thus sees the account after
    // this instant's work.
    M.subs.fire(M.prices, at, out);
    M.account.fire(M.prices, at, out);
    if (M.backtest && M.backtest->next_close <= at) M.backtest->close_day(M.prices, M.account, out);
    // Advances even when nothing was produced; otherwise market_next_locked() could return the
    // same instant again and the run loop would not move on.
    M.cursor = at;
}

std::optional<long long> market_backtest_end_locked() {
    if (!M.active || !M.error.empty() || !M.backtest) return std::nullopt;
    return M.backtest->cfg.end;
}

std::optional<std::string> market_finish_locked() {
    // No check of M.error is needed, because a failed market has no backtest.
    if (!M.active || !M.backtest || M.backtest->finished) return std::nullopt;
    M.backtest->finished = true;
    return M.backtest->report(M.prices, M.account, now());
}

void reset_market_locked() {
    M = Market{};
    last_error.clear();
    backtest_error.clear();
    configured.reset();
    intraday = false;
    // Frees the buffers handed out by give(), so response pointers from before the reset are no
    // longer valid.
    responses.clear();
    market_flag.store(false);
}

}  // namespace kqsim

using namespace kqsim;

KQ_EXPORT int kqsim_market(const char *config) {
    Settings cfg;
    // A null or empty config means all defaults, the same as "{}".
    std::string err = settings_from_json(cfg, config && *config ? config : "{}");
    Market m;
    if (err.empty()) {
        m = build(cfg, now(), configured_now());
        err = m.error;
    }
    // The failed market is not installed: whatever was there before keeps running, and only
    // last_error and the refusal text change.
    if (!err.empty()) {
        std::lock_guard lock(mu);
        last_error = err;
        set_refusal_locked(err);
        return -1;
    }
    install(std::move(m));
    return 0;
}

// Unlike reset_market_locked(), this keeps the backtest settings, the intraday choice and the
// response buffers.
KQ_EXPORT void kqsim_market_off(void) {
    std::lock_guard lock(mu);
    M = Market{};
    last_error.clear();
    market_flag.store(false);
}

// Gives -1 only for a failed market put in by a service address or a backtest restart, since
// kqsim_market() does not install one.
KQ_EXPORT int kqsim_market_state(void) {
    std::lock_guard lock(mu);
    return !M.active ? 0 : M.error.empty() ? 1 : -1;
}

// The pointer refers to last_error itself, so copy the text before the next market start,
// switch-off or reset changes it.
KQ_EXPORT const char *kqsim_market_error(void) {
    std::lock_guard lock(mu);
    return last_error.c_str();
}

// Points into backtest_error, which each market_backtest_config() call and a reset overwrite.
KQ_EXPORT const char *kqsim_backtest_error(void) {
    std::lock_guard lock(mu);
    return backtest_error.c_str();
}
