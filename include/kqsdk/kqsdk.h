/*
 * kqsdk.h - the C interface of the kqsdk library.
 *
 * Conventions shared by every function:
 *  - texts are NUL-terminated and valid only during the call; the library
 *    copies what it keeps;
 *  - a request is a pointer plus its length in bytes (req, req_len);
 *  - a response comes back through (res, res_len): on success the library
 *    points res at a buffer it owns and stores its length; callers copy the
 *    bytes and never free them;
 *  - returned texts are owned by the library and never NULL;
 *  - events are delivered through the registered callback, on the thread that
 *    is inside a library call (kqi_run, kqi_poll, ...).
 *
 * Valid C (C99 or later) and C++.
 */
#ifndef KQSDK_KQSDK_H
#define KQSDK_KQSDK_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Event callback: event name (NUL-terminated), payload and payload length. */
typedef void (*kqi_event_callback)(const char *event, const char *data, int len);

/* Events and run control */
int kqi_set_event_callback_pb(kqi_event_callback callback);
/* The minimal peer takes this function's address, without calling it, to show that the library is
   linked, so a change of name breaks that module too. */
int kqi_init(void);
/* The callback runs on the calling thread before this returns. In the simulator it delivers the
   queued events in order; in fast mode it delivers one configured event a set number of times. */
int kqi_poll(void);
/* The simulator counts its horizon from the start of this call, not from the epoch, and delivers
   market ticks and bars from here. */
int kqi_run(void);
int kqi_stop(void);
/* Read it after kqi_run has returned. The simulator gives 1001 when the horizon ended the run and
   1006 when a simulated day had too many instants without an event; kqi_get_ext_errormsg then says
   when. */
int kqi_get_stop_error_code(void);
void kqi_set_mode(int mode);
/* Returns nothing, so it yields no id that could be passed to kqi_user_timer_stop. */
void kqi_set_timer(int interval);
int kqi_schedule(const char *date_rule, const char *time_rule);
int kqi_user_timer(int period, int start_delay);
/* Returns nothing, so the caller is not told whether timer_id was known. */
void kqi_user_timer_stop(int timer_id);

/* Clock, version and error texts */
long long kqi_now(void);
/* The simulator scripts this value in seconds and kqi_now in milliseconds, so one instant differs
   by a factor of 1000: 1767576600000 there is 1767576600.0 here. */
double kqi_now_plus(void);
const char *kqi_get_c_version(void);
/* The simulator has a null_text fault for text results, so a wrapper's handling of a broken
   promise can be tested. */
const char *kqi_strerror(int errorno);
/* No length comes with the text. Both peers hand the pointer straight to a bytes constructor that
   searches for the NUL, so they depend on the result not being NULL. */
const char *kqi_get_ext_errormsg(void);

/* Connection and identity settings */
void kqi_set_apitoken(const char *token);
/* Unlike kqi_set_apitoken, this one returns an int, so a wrapper has a result to pass on. */
int kqi_set_token(const char *token);
/* In the simulator a sim or csv address turns market mode on. The void result cannot report a
   failure; kqsim_market_state then gives -1 and kqsim_market_error the reason. */
void kqi_set_serv_addr(const char *addr);
/* Three adjacent parameters of one type: swapped arguments compile without a warning. Both peers
   keep this order in their Python signatures. */
void kqi_set_serv_addr_v5(const char *addr, const char *orgcode, const char *site_id);
/* The address comes back through addr without a length, so it is read up to its NUL, unlike a res
   and res_len pair. The pointer is not const, but the text still belongs to the library. */
int kqi_get_serv_addr(const char *serv_id, char **addr);
void kqi_set_mfp(const char *mfp);
void kqi_set_version(const char *sdk_version, const char *sdk_lang);
void kqi_set_strategy_id(const char *strategy_id);
void kqi_set_account_id(const char *account_ids);
void kqi_set_ctp_md_info(const char *front_addresses, const char *user_name, const char *password);
void kqi_set_max_wait_time(int max_wait_time);
/* Takes no argument, and this header declares no function that turns the setting off again. */
void kqi_set_simtrade_only(void);
int kqi_use_dsproxy(void);
/* The pointer refers to library memory: copy the text if it is needed later, and do not free it. */
const char *kqi_get_encrypted_token(void);
const char *kqi_get_orgcode(void);

/* Backtest configuration */
int kqi_set_backtest_config(const char *start_time, const char *end_time,
                            double initial_cash, double transaction_ratio,
                            double commission_ratio, double commission_unit,
                            double slippage_ratio, double option_float_margin_ratio1,
                            double option_float_margin_ratio2, int adjust,
                            int match_mode, int check_cache);
/* Returns nothing, so a refused value would go unreported, whereas kqi_set_backtest_config can
   return a status, 1005 in the simulator when it refuses its arguments. */
void kqi_set_backtest_intraday(int req);
void kqi_set_backtest_threadnum(int n);

/* Message bus */
void kqi_set_bus_info(const char *server_addr, const char *user_name, const char *password);
/* skip_verify is one of the bool parameters for which C callers need the stdbool.h include above;
   in C++ the type is built in. */
void kqi_set_bus_secure(int in_mode, const char *tlsca, const char *tlscert,
                        const char *tlskey, bool skip_verify);
void kqi_add_bus_topic(const char *topic);
/* msg has no length parameter, so the message ends at its first NUL. Binary data must be encoded
   as text before it goes through here. */
int kqi_send_msg_to_bus(const char *topic, const char *msg);

/* Subscription and live quotes */
int kqi_subscribe(const char *symbols, const char *frequency, bool unsubscribe_previous);
int kqi_unsubscribe(const char *symbols, const char *frequency);
/* Takes separate texts instead of an encoded request, with the flag between them. The Python
   functions in the peers take fields before the flag, so their lambdas reorder the arguments. */
int kqi_current_pb(const char *symbols, bool include_call_auction, const char *fields,
                   char **res, int *res_len);
/* req is bounded by req_len, not by a NUL, so it may contain zero bytes. A wrapper must pass the
   real length and not a strlen result. */
int kqi_current_price_pb(const char *req, int req_len, char **res, int *res_len);
/* This four-parameter shape is what the peers' exchange helper calls, so a function declared with
   it can be bound there without a lambda of its own. */
int kqi_last_tick_pb(const char *req, int req_len, char **res, int *res_len);

/* Orders and account state */
int kqi_place_order_pb(const char *req, int req_len, char **res, int *res_len);
/* There is no response pair, so the int is the whole result and the exchange helper in the peers
   does not fit. */
int kqi_cancel_orders_pb(const char *req, int req_len);
/* The peers bind this with its own lambda, which returns the bare int to Python instead of a
   tuple. */
int kqi_cancel_all_orders_pb(const char *req, int req_len);
/* Unlike the cancel functions above, this one also returns a response, so callers have res to
   copy. */
int kqi_close_all_positions_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_orders_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_unfinished_orders_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_execution_reports_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_cash_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_positions_pb(const char *req, int req_len, char **res, int *res_len);
/* Has the same signature as kqi_get_cash_pb, so the compiler cannot catch one being called in
   place of the other. */
int kqi_get_cash_pb_v2(const char *req, int req_len, char **res, int *res_len);
int kqi_get_positions_pb_v2(const char *req, int req_len, char **res, int *res_len);
/* Takes no request at all, just the two output parameters, so it needs its own binding. */
int kqi_get_account_info_pb(char **res, int *res_len);
int kqi_get_account_status_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_entrustable_volume_by_symbol_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_raw_func_pb(const char *req, int req_len, char **res, int *res_len);

/* Algorithmic orders and smart re-ordering */
int kqi_place_algo_orders_pb(const char *req, int req_len, char **res, int *res_len);
/* Mixes both input styles: req is measured by req_len, while algo_name and algo_params end at
   their NUL. */
int kqi_algo_order_batch_pb(const char *req, int req_len, const char *algo_name,
                            const char *algo_params, char **res, int *res_len);
int kqi_cancel_algo_orders_pb(const char *req, int req_len);
int kqi_pause_algo_orders_pb(const char *req, int req_len);
int kqi_get_algo_orders_pb(const char *req, int req_len, char **res, int *res_len);
/* The two ids are plain texts, not an encoded request, though the response comes back the usual
   way. */
int kqi_get_child_orders_pb(const char *account_id, const char *algo_id,
                            char **res, int *res_len);
/* From volume to time_wait there are eight int parameters in a row, so swapped arguments compile
   silently. max_price_offset is an int although price is a double: passing 0.5 converts it to 0. */
int kqi_smart_reorder(const char *symbol, double price, int volume, int side,
                      int order_type, int position_effect, int repeat_n,
                      int max_price_offset, int time_out, int time_wait,
                      const char *account);
/* Identifies the re-order by an int, whereas kqi_cancel_algo_orders_pb takes an encoded request. */
int kqi_smart_reorder_cancel(int reorder_id);

/* Historical market data */
int kqi_history_ticks_pb(const char *req, int req_len, char **res, int *res_len);
/* res_len is an int, which with 32 bits limits one response to 2147483647 bytes. The simulator can
   script negative_len and huge_len faults to exercise a wrapper's length handling. */
int kqi_history_bars_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_ticks_n_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_bars_n_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_ticks_l2_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_bars_l2_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_transaction_l2_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_order_l2_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_history_order_queue_l2_pb(const char *req, int req_len, char **res, int *res_len);
/* Has no _pb suffix although its shape matches the functions above. The simulator matches names
   exactly, so scripting it with the suffix added returns -1. */
int kqi_get_open_call_auction(const char *req, int req_len, char **res, int *res_len);

/* Credit, IPO and option trading */
int kqi_repay_cash_directly_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_collateral_instruments_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_borrowable_instruments_pb(const char *req, int req_len, char **res, int *res_len);
/* Its name extends that of kqi_get_borrowable_instruments_pb and the signatures are equal, so
   check the full name when binding or scripting either. */
int kqi_get_borrowable_instruments_positions_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_credit_contracts_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_credit_cash_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_ipo_quota_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_ipo_instruments_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_ipo_match_number_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_ipo_lot_info_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_option_comb_entrust_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_option_sep_entrust_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_option_combinable_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_option_comb_position_pb(const char *req, int req_len, char **res, int *res_len);

/* Instruments and symbols */
int kqi_get_symbol_infos(const char *req, int req_len, char **res, int *res_len);
/* This header declares no kqi_get_symbols without the suffix, so there is no older form to fall
   back on. */
int kqi_get_symbols_v2(const char *req, int req_len, char **res, int *res_len);
int kqi_get_history_symbol(const char *req, int req_len, char **res, int *res_len);
/* The peers expose this without their adapter, so Python callers must pass the request as bytes
   even when IS_PY2 is false. */
int kqi_get_instruments(const char *req, int req_len, char **res, int *res_len);
int kqi_get_instrumentInfos(const char *req, int req_len, char **res, int *res_len);
int kqi_get_fuzzy_match_instrumentInfos(const char *req, int req_len, char **res, int *res_len);
int kqi_get_history_instruments(const char *req, int req_len, char **res, int *res_len);
int kqi_get_constituents(const char *req, int req_len, char **res, int *res_len);
int kqi_get_sector(const char *req, int req_len, char **res, int *res_len);
int kqi_get_industry(const char *req, int req_len, char **res, int *res_len);
int kqi_get_concept(const char *req, int req_len, char **res, int *res_len);
/* Distinct from kqi_fut_get_continuous_contracts further down, which has the same signature. */
int kqi_get_continuous_contracts(const char *req, int req_len, char **res, int *res_len);
int kqi_get_varietyinfos(const char *req, int req_len, char **res, int *res_len);
int kqi_get_contract_expire_rest_days(const char *req, int req_len, char **res, int *res_len);
int kqi_get_convertible_bond_call_info(const char *req, int req_len, char **res, int *res_len);

/* Trading calendar and sessions */
int kqi_get_trading_dates(const char *req, int req_len, char **res, int *res_len);
int kqi_get_trading_dates_by_year(const char *req, int req_len, char **res, int *res_len);
int kqi_get_previous_trading_date(const char *req, int req_len, char **res, int *res_len);
int kqi_get_next_trading_date(const char *req, int req_len, char **res, int *res_len);
/* There is no count parameter, so the number of dates wanted has to travel inside req. */
int kqi_get_previous_n_trading_dates(const char *req, int req_len, char **res, int *res_len);
int kqi_get_next_n_trading_dates(const char *req, int req_len, char **res, int *res_len);
int kqi_get_trading_session(const char *req, int req_len, char **res, int *res_len);
int kqi_get_trading_time(const char *req, int req_len, char **res, int *res_len);
int kqi_get_trading_times_ext(const char *req, int req_len, char **res, int *res_len);

/* Equity data */
int kqi_stk_get_industry_category(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_industry_constituents(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_symbol_industry(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_sector_category(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_sector_constituents(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_symbol_sector(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_index_constituents(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_index_history_constituents(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_dividend(const char *req, int req_len, char **res, int *res_len);
/* The one function here without the kqi_ prefix. C linkage exports the name as written, so callers
   must use it in this form. */
int stk_get_ration(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_adj_factor(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_shareholder_num(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_top_shareholder(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_share_change(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_fundamentals_balance(const char *req, int req_len, char **res, int *res_len);
/* Each _pt function in this group has the same signature as its partner without the suffix, so a
   mix-up compiles and shows only in the data. */
int kqi_stk_get_fundamentals_balance_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_fundamentals_cashflow(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_fundamentals_cashflow_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_fundamentals_income(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_fundamentals_income_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_finance_prime(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_finance_prime_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_finance_deriv(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_finance_deriv_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_finance_audit(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_finance_forecast(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_daily_valuation(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_daily_valuation_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_daily_mktvalue(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_daily_mktvalue_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_daily_basic(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_daily_basic_pt(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_abnor_change_stocks(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_abnor_change_detail(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_get_money_flow(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_quota_shszhk_infos(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_hk_inst_holding_info(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_hk_inst_holding_detail_info(const char *req, int req_len, char **res, int *res_len);
int kqi_stk_active_stock_top10_shszhk_info(const char *req, int req_len, char **res, int *res_len);

/* Futures, fund, bond and option reference data */
int kqi_fut_get_continuous_contracts(const char *req, int req_len, char **res, int *res_len);
int kqi_fut_get_contract_info(const char *req, int req_len, char **res, int *res_len);
int kqi_fut_get_transaction_ranking(const char *req, int req_len, char **res, int *res_len);
/* Differs from the function above by one final letter and takes the same parameters, so a typing
   slip still compiles and links. */
int kqi_fut_get_transaction_rankings(const char *req, int req_len, char **res, int *res_len);
int kqi_fut_get_warehouse_receipt(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_etf_components(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_portfolio(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_net_value(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_adj_factor(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_dividend(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_split(const char *req, int req_len, char **res, int *res_len);
int kqi_fnd_get_share(const char *req, int req_len, char **res, int *res_len);
int kqi_bnd_get_conversion_price(const char *req, int req_len, char **res, int *res_len);
int kqi_bnd_get_call_info(const char *req, int req_len, char **res, int *res_len);
int kqi_bnd_get_put_info(const char *req, int req_len, char **res, int *res_len);
int kqi_bnd_get_amount_change(const char *req, int req_len, char **res, int *res_len);
int kqi_bnd_get_analysis(const char *req, int req_len, char **res, int *res_len);
int kqi_option_get_symbols_by_exchange(const char *req, int req_len, char **res, int *res_len);
int kqi_option_get_symbols_by_in_at_out(const char *req, int req_len, char **res, int *res_len);
int kqi_option_get_delisted_dates(const char *req, int req_len, char **res, int *res_len);
int kqi_option_get_exercise_prices(const char *req, int req_len, char **res, int *res_len);
int kqi_get_fundamentals(const char *req, int req_len, char **res, int *res_len);
/* As with the other _n functions, the signature has no count, so it must be part of the request. */
int kqi_get_fundamentals_n(const char *req, int req_len, char **res, int *res_len);
int kqi_get_dividends(const char *req, int req_len, char **res, int *res_len);
int kqi_get_dividends_snapshot(const char *req, int req_len, char **res, int *res_len);

/* Strategy parameters, log and instrument pools */
int kqi_get_parameters_pb(const char *req, int req_len, char **res, int *res_len);
/* Adding and setting parameters return just an int; reading values back takes a separate
   kqi_get_parameters_pb call. */
int kqi_add_parameters_pb(const char *req, int req_len);
int kqi_set_parameters_pb(const char *req, int req_len);
/* The log entry is passed as a request with a length, not as a NUL-terminated text. */
int kqi_log_pb(const char *req, int req_len);
int kqi_get_instrument_pool_by_name_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_get_instrument_pools_pb(const char *req, int req_len, char **res, int *res_len);
int kqi_set_instrument_pool_symbols_pb(const char *req, int req_len);
/* The pool's name travels inside req, so passing a bare C string with its length is not the same
   as passing a request. */
int kqi_del_instrument_pool_by_name_pb(const char *req, int req_len);

#ifdef __cplusplus
}
#endif

#endif /* KQSDK_KQSDK_H */
