// The SDK's functions without run-loop behaviour: each journals its arguments
// and returns its scripted result, or hands the call to the market mode.
#include <string>

#include "kqsdk/kqsdk.h"
#include "market.hpp"
#include "names.hpp"
#include "state.hpp"

using namespace kqsim;

// Market mode is tested first, so while it is on the call never gets as far as exchange. #fn turns
// the macro argument into the string the handlers receive, so the exported symbol and the name
// passed on can't drift apart. Req keeps the pointer together with its length, which a bare char
// pointer would lose.
#define KQ_BUFFER_FN(fn)                                                            \
    KQ_EXPORT int fn(const char *req, int req_len, char **res, int *res_len) {     \
        if (market_on()) return market_buffer(#fn, Req{req, req_len}, res, res_len); \
        return exchange(#fn, res, res_len, Req{req, req_len});                      \
    }
// The same branch for calls that return only an int: there is no res to fill, so status_call
// stands in for exchange.
#define KQ_REQUEST_FN(fn)                                                    \
    KQ_EXPORT int fn(const char *req, int req_len) {                         \
        if (market_on()) return market_request(#fn, Req{req, req_len});      \
        return status_call(#fn, Req{req, req_len});                          \
    }

// Each list macro takes a definition macro as its argument and applies it to its names, so a
// change to the branch above reaches every function in that list.
KQ_BUFFER_FNS(KQ_BUFFER_FN)
KQ_REQUEST_FNS(KQ_REQUEST_FN)

using T = const char *;

// __func__ is the exported function's own name, so renaming a function here also changes the name
// handed to the helpers.
KQ_EXPORT int kqi_init(void) { return status_call(__func__); }
// A void function has no status to give back, so it goes through note, not status_call.
KQ_EXPORT void kqi_set_mode(int mode) { note(__func__, mode); }

KQ_EXPORT const char *kqi_get_c_version(void) { return text_call(__func__, "kqsdk-sim 1.0"); }
// Why the simulator last refused a call, unless a text is scripted.
KQ_EXPORT const char *kqi_get_ext_errormsg(void) {
    // The fast path leaves before the call is recorded and before mu is taken.
    if (fast()) return "";
    record(__func__);
    const char *why;
    {
        // mu covers only the read. The pointer is used after the lock is released, so what
        // refusal_locked returns has to stay valid beyond it.
        std::lock_guard lock(mu);
        why = refusal_locked();
    }
    return text_result(__func__, why);
}
KQ_EXPORT const char *kqi_get_encrypted_token(void) { return text_call(__func__, "enc-token"); }
KQ_EXPORT const char *kqi_get_orgcode(void) { return text_call(__func__, "org"); }

KQ_EXPORT const char *kqi_strerror(int errorno) {
    // The fast text is fixed and leaves out the number; otherwise errorno 7 gives "kqsdk error 7"
    // as the fallback.
    if (fast()) return "kqsdk error";
    record(__func__, errorno);
    const std::string *text;
    {
        std::lock_guard lock(mu);
        // The concatenated string dies at the end of this statement, while the pointer goes on to
        // the caller. It must therefore point at text that intern keeps, not at the temporary.
        text = intern("kqsdk error " + std::to_string(errorno));
    }
    return text_result(__func__, text->c_str());
}

KQ_EXPORT int kqi_get_serv_addr(const char *serv_id, char **addr) {
    if (fast()) {
        // The cast only fits the char ** signature: this is a string literal, so the caller must
        // neither write to it nor free it.
        if (addr) *addr = const_cast<char *>("sim://");
        return 0;
    }
    record(__func__, serv_id);
    const std::string *fallback;
    {
        std::lock_guard lock(mu);
        fallback = intern(std::string("sim://") + (serv_id ? serv_id : ""));
    }
    const char *text = text_result(__func__, fallback->c_str());
    // A null addr skips only the write; the status is still returned.
    if (addr) *addr = const_cast<char *>(text);
    // The status is looked up apart from the text and defaults to 0. The address has already been
    // stored by now, so a nonzero status doesn't mean addr was left untouched.
    return script_of(__func__).status.value_or(0);
}

KQ_EXPORT void kqi_set_apitoken(T token) { note(__func__, token); }
KQ_EXPORT int kqi_set_token(T token) { return status_call(__func__, token); }
KQ_EXPORT void kqi_set_serv_addr(T addr) {
    note(__func__, addr);
    // The market hears of the address only outside the fast path. The v5 variant below is just
    // noted and never reaches it.
    if (!fast()) market_serv_addr(addr);
}
KQ_EXPORT void kqi_set_serv_addr_v5(T addr, T orgcode, T site_id) { note(__func__, addr, orgcode, site_id); }
KQ_EXPORT void kqi_set_mfp(T mfp) { note(__func__, mfp); }
KQ_EXPORT void kqi_set_version(T sdk_version, T sdk_lang) { note(__func__, sdk_version, sdk_lang); }
KQ_EXPORT void kqi_set_strategy_id(T strategy_id) { note(__func__, strategy_id); }
KQ_EXPORT void kqi_set_account_id(T account_ids) { note(__func__, account_ids); }
KQ_EXPORT void kqi_set_ctp_md_info(T front_addresses, T user_name, T password) {
    note(__func__, front_addresses, user_name, password);
}
KQ_EXPORT void kqi_set_max_wait_time(int max_wait_time) { note(__func__, max_wait_time); }
KQ_EXPORT void kqi_set_simtrade_only(void) { note(__func__); }
KQ_EXPORT int kqi_use_dsproxy(void) { return status_call(__func__); }

KQ_EXPORT int kqi_set_backtest_config(T start_time, T end_time, double initial_cash, double transaction_ratio,
                                      double commission_ratio, double commission_unit, double slippage_ratio,
                                      double option_float_margin_ratio1, double option_float_margin_ratio2,
                                      int adjust, int match_mode, int check_cache) {
    if (fast()) return 0;
    // The test asks whether enter returned a value, not whether that value is nonzero: a returned
    // 0 also ends the call here, and the market's configuration stays as it was.
    if (auto s = enter(__func__, start_time, end_time, initial_cash, transaction_ratio, commission_ratio,
                       commission_unit, slippage_ratio, option_float_margin_ratio1, option_float_margin_ratio2,
                       adjust, match_mode, check_cache))
        return *s;
    return market_backtest_config(start_time, end_time, initial_cash, transaction_ratio, commission_ratio,
                                  commission_unit, slippage_ratio, option_float_margin_ratio1,
                                  option_float_margin_ratio2, adjust, match_mode, check_cache);
}
KQ_EXPORT void kqi_set_backtest_intraday(int req) {
    note(__func__, req);
    if (!fast()) market_backtest_intraday(req);
}
KQ_EXPORT void kqi_set_backtest_threadnum(int n) { note(__func__, n); }

KQ_EXPORT void kqi_set_bus_info(T server_addr, T user_name, T password) {
    note(__func__, server_addr, user_name, password);
}
KQ_EXPORT void kqi_set_bus_secure(int in_mode, T tlsca, T tlscert, T tlskey, bool skip_verify) {
    note(__func__, in_mode, tlsca, tlscert, tlskey, skip_verify);
}
KQ_EXPORT void kqi_add_bus_topic(T topic) { note(__func__, topic); }
KQ_EXPORT int kqi_send_msg_to_bus(T topic, T msg) { return status_call(__func__, topic, msg); }

KQ_EXPORT int kqi_subscribe(T symbols, T frequency, bool unsubscribe_previous) {
    if (market_on()) return market_subscribe(__func__, symbols, frequency, unsubscribe_previous);
    return status_call(__func__, symbols, frequency, unsubscribe_previous);
}
KQ_EXPORT int kqi_unsubscribe(T symbols, T frequency) {
    if (market_on()) return market_unsubscribe(__func__, symbols, frequency);
    return status_call(__func__, symbols, frequency);
}
KQ_EXPORT int kqi_current_pb(T symbols, bool include_call_auction, T fields, char **res, int *res_len) {
    // The output pointers come last here, but directly after the name in exchange, ahead of the
    // arguments.
    if (market_on()) return market_current(__func__, symbols, include_call_auction, fields, res, res_len);
    return exchange(__func__, res, res_len, symbols, include_call_auction, fields);
}
// This and the calls below have no market branch, so they take the same route whether or not
// market mode is on.
KQ_EXPORT int kqi_get_account_info_pb(char **res, int *res_len) { return exchange(__func__, res, res_len); }

KQ_EXPORT int kqi_algo_order_batch_pb(T req, int req_len, T algo_name, T algo_params, char **res, int *res_len) {
    return exchange(__func__, res, res_len, Req{req, req_len}, algo_name, algo_params);
}
KQ_EXPORT int kqi_get_child_orders_pb(T account_id, T algo_id, char **res, int *res_len) {
    return exchange(__func__, res, res_len, account_id, algo_id);
}
KQ_EXPORT int kqi_smart_reorder(T symbol, double price, int volume, int side, int order_type, int position_effect,
                                int repeat_n, int max_price_offset, int time_out, int time_wait, T account) {
    return status_call(__func__, symbol, price, volume, side, order_type, position_effect, repeat_n,
                       max_price_offset, time_out, time_wait, account);
}
KQ_EXPORT int kqi_smart_reorder_cancel(int reorder_id) { return status_call(__func__, reorder_id); }
