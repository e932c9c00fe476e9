// The SDK's function names grouped by signature shape, for X-macros.
#pragma once

// int f(const char *req, int req_len, char **res, int *res_len)
#define KQ_BUFFER_FNS(X) \
    X(kqi_current_price_pb) X(kqi_last_tick_pb) X(kqi_place_order_pb) \
    X(kqi_close_all_positions_pb) X(kqi_get_orders_pb) X(kqi_get_unfinished_orders_pb) \
    X(kqi_get_execution_reports_pb) X(kqi_get_cash_pb) X(kqi_get_positions_pb) \
    X(kqi_get_cash_pb_v2) X(kqi_get_positions_pb_v2) X(kqi_get_account_status_pb) \
    X(kqi_get_entrustable_volume_by_symbol_pb) X(kqi_raw_func_pb) X(kqi_place_algo_orders_pb) \
    X(kqi_get_algo_orders_pb) X(kqi_history_ticks_pb) X(kqi_history_bars_pb) \
    X(kqi_history_ticks_n_pb) X(kqi_history_bars_n_pb) X(kqi_history_ticks_l2_pb) \
    X(kqi_history_bars_l2_pb) X(kqi_history_transaction_l2_pb) X(kqi_history_order_l2_pb) \
    X(kqi_history_order_queue_l2_pb) X(kqi_get_open_call_auction) X(kqi_repay_cash_directly_pb) \
    X(kqi_get_collateral_instruments_pb) X(kqi_get_borrowable_instruments_pb) \
    X(kqi_get_borrowable_instruments_positions_pb) X(kqi_get_credit_contracts_pb) \
    X(kqi_get_credit_cash_pb) X(kqi_get_ipo_quota_pb) X(kqi_get_ipo_instruments_pb) \
    X(kqi_get_ipo_match_number_pb) X(kqi_get_ipo_lot_info_pb) X(kqi_option_comb_entrust_pb) \
    X(kqi_option_sep_entrust_pb) X(kqi_get_option_combinable_pb) \
    X(kqi_get_option_comb_position_pb) X(kqi_get_symbol_infos) X(kqi_get_symbols_v2) \
    X(kqi_get_history_symbol) X(kqi_get_instruments) X(kqi_get_instrumentInfos) \
    X(kqi_get_fuzzy_match_instrumentInfos) X(kqi_get_history_instruments) \
    X(kqi_get_constituents) X(kqi_get_sector) X(kqi_get_industry) X(kqi_get_concept) \
    X(kqi_get_continuous_contracts) X(kqi_get_varietyinfos) X(kqi_get_contract_expire_rest_days) \
    X(kqi_get_convertible_bond_call_info) X(kqi_get_trading_dates) \
    X(kqi_get_trading_dates_by_year) X(kqi_get_previous_trading_date) \
    X(kqi_get_next_trading_date) X(kqi_get_previous_n_trading_dates) \
    X(kqi_get_next_n_trading_dates) X(kqi_get_trading_session) X(kqi_get_trading_time) \
    X(kqi_get_trading_times_ext) X(kqi_stk_get_industry_category) \
    X(kqi_stk_get_industry_constituents) X(kqi_stk_get_symbol_industry) \
    X(kqi_stk_get_sector_category) X(kqi_stk_get_sector_constituents) \
    X(kqi_stk_get_symbol_sector) X(kqi_stk_get_index_constituents) \
    X(kqi_stk_get_index_history_constituents) X(kqi_stk_get_dividend) X(stk_get_ration) \
    X(kqi_stk_get_adj_factor) X(kqi_stk_get_shareholder_num) X(kqi_stk_get_top_shareholder) \
    X(kqi_stk_get_share_change) X(kqi_stk_get_fundamentals_balance) \
    X(kqi_stk_get_fundamentals_balance_pt) X(kqi_stk_get_fundamentals_cashflow) \
    X(kqi_stk_get_fundamentals_cashflow_pt) X(kqi_stk_get_fundamentals_income) \
    X(kqi_stk_get_fundamentals_income_pt) X(kqi_stk_get_finance_prime) \
    X(kqi_stk_get_finance_prime_pt) X(kqi_stk_get_finance_deriv) X(kqi_stk_get_finance_deriv_pt) \
    X(kqi_stk_get_finance_audit) X(kqi_stk_get_finance_forecast) X(kqi_stk_get_daily_valuation) \
    X(kqi_stk_get_daily_valuation_pt) X(kqi_stk_get_daily_mktvalue) \
    X(kqi_stk_get_daily_mktvalue_pt) X(kqi_stk_get_daily_basic) X(kqi_stk_get_daily_basic_pt) \
    X(kqi_stk_abnor_change_stocks) X(kqi_stk_abnor_change_detail) X(kqi_stk_get_money_flow) \
    X(kqi_stk_quota_shszhk_infos) X(kqi_stk_hk_inst_holding_info) \
    X(kqi_stk_hk_inst_holding_detail_info) X(kqi_stk_active_stock_top10_shszhk_info) \
    X(kqi_fut_get_continuous_contracts) X(kqi_fut_get_contract_info) \
    X(kqi_fut_get_transaction_ranking) X(kqi_fut_get_transaction_rankings) \
    X(kqi_fut_get_warehouse_receipt) X(kqi_fnd_get_etf_components) X(kqi_fnd_get_portfolio) \
    X(kqi_fnd_get_net_value) X(kqi_fnd_get_adj_factor) X(kqi_fnd_get_dividend) \
    X(kqi_fnd_get_split) X(kqi_fnd_get_share) X(kqi_bnd_get_conversion_price) \
    X(kqi_bnd_get_call_info) X(kqi_bnd_get_put_info) X(kqi_bnd_get_amount_change) \
    X(kqi_bnd_get_analysis) X(kqi_option_get_symbols_by_exchange) \
    X(kqi_option_get_symbols_by_in_at_out) X(kqi_option_get_delisted_dates) \
    X(kqi_option_get_exercise_prices) X(kqi_get_fundamentals) X(kqi_get_fundamentals_n) \
    X(kqi_get_dividends) X(kqi_get_dividends_snapshot) X(kqi_get_parameters_pb) \
    X(kqi_get_instrument_pool_by_name_pb) X(kqi_get_instrument_pools_pb)

// int f(const char *req, int req_len)
#define KQ_REQUEST_FNS(X) \
    X(kqi_cancel_orders_pb) X(kqi_cancel_all_orders_pb) X(kqi_cancel_algo_orders_pb) \
    X(kqi_pause_algo_orders_pb) X(kqi_add_parameters_pb) X(kqi_set_parameters_pb) X(kqi_log_pb) \
    X(kqi_set_instrument_pool_symbols_pb) X(kqi_del_instrument_pool_by_name_pb)

// Every other function; each is defined by hand.
#define KQ_OTHER_FNS(X) \
    X(kqi_set_event_callback_pb) X(kqi_init) X(kqi_poll) X(kqi_run) X(kqi_stop) \
    X(kqi_get_stop_error_code) X(kqi_set_mode) X(kqi_set_timer) X(kqi_schedule) \
    X(kqi_user_timer) X(kqi_user_timer_stop) X(kqi_now) X(kqi_now_plus) X(kqi_get_c_version) \
    X(kqi_strerror) X(kqi_get_ext_errormsg) X(kqi_set_apitoken) X(kqi_set_token) \
    X(kqi_set_serv_addr) X(kqi_set_serv_addr_v5) X(kqi_get_serv_addr) X(kqi_set_mfp) \
    X(kqi_set_version) X(kqi_set_strategy_id) X(kqi_set_account_id) X(kqi_set_ctp_md_info) \
    X(kqi_set_max_wait_time) X(kqi_set_simtrade_only) X(kqi_use_dsproxy) \
    X(kqi_get_encrypted_token) X(kqi_get_orgcode) X(kqi_set_backtest_config) \
    X(kqi_set_backtest_intraday) X(kqi_set_backtest_threadnum) X(kqi_set_bus_info) \
    X(kqi_set_bus_secure) X(kqi_add_bus_topic) X(kqi_send_msg_to_bus) X(kqi_subscribe) \
    X(kqi_unsubscribe) X(kqi_current_pb) X(kqi_get_account_info_pb) X(kqi_algo_order_batch_pb) \
    X(kqi_get_child_orders_pb) X(kqi_smart_reorder) X(kqi_smart_reorder_cancel)
