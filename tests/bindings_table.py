"""Every binding of c_sdk: the one table that drives the binding tests.

Each row: Python name, SDK function, shape, parameters as (name, kind), the C
order of the Python parameters (None: the same order), adapted (stored through
adapt_to_python3). Kinds: "request" (bytes plus length), "text", "int",
"double", "bool", "object".
"""

from typing import NamedTuple


class Binding(NamedTuple):
    name: str
    sdk: str
    shape: str
    params: tuple
    c_order: tuple | None
    adapted: bool

    @property
    def param_names(self):
        return tuple(p for p, _ in self.params)


def _b(name, sdk, shape, params=(), c_order=None, adapted=False):
    return Binding(name, sdk, shape, tuple(params), c_order, adapted)


R, T, I, D, B, O = "request", "text", "int", "double", "bool", "object"

BINDINGS = (
    _b("py_kqi_set_data_callback", "kqi_set_event_callback_pb", "callback", (("pythonf", O),)),
    _b("py_kqi_strerror", "kqi_strerror", "text", (("errorno", I),)),
    _b("py_kqi_set_apitoken", "kqi_set_apitoken", "no_result", (("token", T),), adapted=True),
    _b("py_kqi_set_serv_addr", "kqi_set_serv_addr", "no_result", (("addr", T),), adapted=True),
    _b("py_kqi_set_serv_addr_v5", "kqi_set_serv_addr_v5", "no_result", (("addr", T), ("orgcode", T), ("site_id", T))),
    _b("py_kqi_set_mfp", "kqi_set_mfp", "no_result", (("mfp", T),), adapted=True),
    _b("py_kqi_set_version", "kqi_set_version", "no_result", (("sdk_version", T), ("sdk_lang", T)), adapted=True),
    _b("py_kqi_set_strategy_id", "kqi_set_strategy_id", "no_result", (("strategy_id", T),), adapted=True),
    _b("py_kqi_set_account_id", "kqi_set_account_id", "no_result", (("account_ids", T),)),
    _b("py_kqi_set_ctp_md_info", "kqi_set_ctp_md_info", "no_result", (("front_addresses", T), ("user_name", T), ("password", T)), adapted=True),
    _b("py_kqi_set_max_wait_time", "kqi_set_max_wait_time", "no_result", (("max_wait_time", I),)),
    _b("py_kqi_set_simtrade_only", "kqi_set_simtrade_only", "no_result"),
    _b("py_kqi_set_token", "kqi_set_token", "status", (("token", T),), adapted=True),
    _b("py_kqi_use_dsproxy", "kqi_use_dsproxy", "status"),
    _b("py_kqi_get_encrypted_token", "kqi_get_encrypted_token", "text", adapted=True),
    _b("py_kqi_get_orgcode", "kqi_get_orgcode", "text", adapted=True),
    _b("py_kqi_get_serv_addr", "kqi_get_serv_addr", "out_text", (("serv_id", T),), adapted=True),
    _b("py_kqi_run", "kqi_run", "status"),
    _b("py_kqi_stop", "kqi_stop", "status"),
    _b("py_kqi_set_timer", "kqi_set_timer", "no_result", (("interval", I),)),
    _b("py_kqi_schedule", "kqi_schedule", "status", (("date_rule", T), ("time_rule", T)), adapted=True),
    _b("py_kqi_user_timer", "kqi_user_timer", "status", (("period", I), ("start_delay", I)), adapted=True),
    _b("py_kqi_user_timer_stop", "kqi_user_timer_stop", "no_result", (("timer_id", I),), adapted=True),
    _b("py_kqi_get_stop_error_code", "kqi_get_stop_error_code", "status"),
    _b("py_kqi_set_backtest_config", "kqi_set_backtest_config", "status", (("start_time", T), ("end_time", T), ("initial_cash", D), ("transaction_ratio", D), ("commission_ratio", D), ("commission_unit", D), ("slippage_ratio", D), ("option_float_margin_ratio1", D), ("option_float_margin_ratio2", D), ("adjust", I), ("match_mode", I), ("check_cache", I)), adapted=True),
    _b("py_kqi_set_backtest_intraday", "kqi_set_backtest_intraday", "no_result", (("req", I),), adapted=True),
    _b("py_kqi_set_backtest_threadnum", "kqi_set_backtest_threadnum", "no_result", (("n", I),)),
    _b("py_kqi_set_bus_info", "kqi_set_bus_info", "no_result", (("server_addr", T), ("user_name", T), ("password", T)), adapted=True),
    _b("py_kqi_set_bus_secure", "kqi_set_bus_secure", "no_result", (("in_mode", I), ("tlsca", T), ("tlscert", T), ("tlskey", T), ("skip_verify", B)), adapted=True),
    _b("py_kqi_add_bus_topic", "kqi_add_bus_topic", "no_result", (("topic", T),), adapted=True),
    _b("py_kqi_send_msg_to_bus", "kqi_send_msg_to_bus", "status", (("topic", T), ("msg", T)), adapted=True),
    _b("py_kqi_subscribe", "kqi_subscribe", "status", (("symbols", T), ("frequency", T), ("unsubscribe_previous", B)), adapted=True),
    _b("py_kqi_unsubscribe", "kqi_unsubscribe", "status", (("symbols", T), ("frequency", T)), adapted=True),
    _b("py_kqi_current", "kqi_current_pb", "typed_exchange", (("symbols", T), ("fields", T), ("include_call_auction", B)), c_order=(0, 2, 1), adapted=True),
    _b("py_kqi_current_price", "kqi_current_price_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_last_tick", "kqi_last_tick_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_history_ticks_pb", "kqi_history_ticks_pb", "exchange", (("req", R),)),
    _b("py_kqi_history_bars_pb", "kqi_history_bars_pb", "exchange", (("req", R),)),
    _b("py_kqi_history_ticks_n_pb", "kqi_history_ticks_n_pb", "exchange", (("req", R),)),
    _b("py_kqi_history_bars_n_pb", "kqi_history_bars_n_pb", "exchange", (("req", R),)),
    _b("py_kqi_history_ticks_l2", "kqi_history_ticks_l2_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_history_bars_l2", "kqi_history_bars_l2_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_history_transaction_l2", "kqi_history_transaction_l2_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_history_order_l2", "kqi_history_order_l2_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_history_order_queue_l2", "kqi_history_order_queue_l2_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_open_call_auction", "kqi_get_open_call_auction", "exchange", (("req", R),)),
    _b("py_kqi_place_order", "kqi_place_order_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_cancel_order", "kqi_cancel_orders_pb", "request_only", (("req", R),), adapted=True),
    _b("py_kqi_cancel_all_orders", "kqi_cancel_all_orders_pb", "request_only", (("req", R),), adapted=True),
    _b("py_kqi_close_all_positions", "kqi_close_all_positions_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_orders", "kqi_get_orders_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_unfinished_orders", "kqi_get_unfinished_orders_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_execution_reports", "kqi_get_execution_reports_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_cash", "kqi_get_cash_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_positions", "kqi_get_positions_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_cash_pb_v2", "kqi_get_cash_pb_v2", "exchange", (("req", R),)),
    _b("py_kqi_get_positions_pb_v2", "kqi_get_positions_pb_v2", "exchange", (("req", R),)),
    _b("py_kqi_get_accounts", "kqi_get_account_info_pb", "typed_exchange"),
    _b("py_kqi_get_account_status", "kqi_get_account_status_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_entrustable_volume_by_symbol_pb", "kqi_get_entrustable_volume_by_symbol_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_raw_func", "kqi_raw_func_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_place_algo_orders", "kqi_place_algo_orders_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_algo_order_batch", "kqi_algo_order_batch_pb", "exchange", (("req", R), ("algo_name", T), ("algo_params", T)), adapted=True),
    _b("py_kqi_cancel_algo_orders", "kqi_cancel_algo_orders_pb", "request_only", (("req", R),), adapted=True),
    _b("py_kqi_pause_algo_orders", "kqi_pause_algo_orders_pb", "request_only", (("req", R),), adapted=True),
    _b("py_kqi_get_algo_orders", "kqi_get_algo_orders_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_child_orders", "kqi_get_child_orders_pb", "typed_exchange", (("account_id", T), ("algo_id", T)), adapted=True),
    _b("py_kqi_smart_reorder", "kqi_smart_reorder", "status", (("symbol", T), ("price", D), ("volume", I), ("side", I), ("order_type", I), ("position_effect", I), ("repeat_n", I), ("max_price_offset", I), ("time_out", I), ("time_wait", I), ("account", T)), adapted=True),
    _b("py_kqi_smart_reorder_cancel", "kqi_smart_reorder_cancel", "status", (("reorder_id", I),), adapted=True),
    _b("py_kqi_repay_cash_directly_pb", "kqi_repay_cash_directly_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_collateral_instruments_pb", "kqi_get_collateral_instruments_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_borrowable_instruments_pb", "kqi_get_borrowable_instruments_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_borrowable_instruments_positions_pb", "kqi_get_borrowable_instruments_positions_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_credit_contracts_pb", "kqi_get_credit_contracts_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_credit_cash_pb", "kqi_get_credit_cash_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_ipo_quota_pb", "kqi_get_ipo_quota_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_ipo_instruments_pb", "kqi_get_ipo_instruments_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_ipo_match_number_pb", "kqi_get_ipo_match_number_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_get_ipo_lot_info_pb", "kqi_get_ipo_lot_info_pb", "exchange", (("req", R),), adapted=True),
    _b("py_kqi_option_comb_entrust_pb", "kqi_option_comb_entrust_pb", "exchange", (("req", R),)),
    _b("py_kqi_option_sep_entrust_pb", "kqi_option_sep_entrust_pb", "exchange", (("req", R),)),
    _b("py_kqi_get_option_combinable_pb", "kqi_get_option_combinable_pb", "exchange", (("req", R),)),
    _b("py_kqi_get_option_comb_position_pb", "kqi_get_option_comb_position_pb", "exchange", (("req", R),)),
    _b("py_kqi_get_symbol_infos", "kqi_get_symbol_infos", "exchange", (("req", R),)),
    _b("py_kqi_get_symbols_v2", "kqi_get_symbols_v2", "exchange", (("req", R),)),
    _b("py_kqi_get_history_symbol", "kqi_get_history_symbol", "exchange", (("req", R),)),
    _b("py_kqi_get_instruments", "kqi_get_instruments", "exchange", (("req", R),)),
    _b("py_kqi_get_instrumentInfos", "kqi_get_instrumentInfos", "exchange", (("req", R),)),
    _b("py_kqi_get_fuzzy_match_instrumentInfos", "kqi_get_fuzzy_match_instrumentInfos", "exchange", (("req", R),)),
    _b("py_kqi_get_history_instruments", "kqi_get_history_instruments", "exchange", (("req", R),)),
    _b("py_kqi_get_constituents", "kqi_get_constituents", "exchange", (("req", R),)),
    _b("py_kqi_get_sector", "kqi_get_sector", "exchange", (("req", R),)),
    _b("py_kqi_get_industry", "kqi_get_industry", "exchange", (("req", R),)),
    _b("py_kqi_get_concept", "kqi_get_concept", "exchange", (("req", R),)),
    _b("py_kqi_get_continuous_contracts", "kqi_get_continuous_contracts", "exchange", (("req", R),)),
    _b("py_kqi_get_varietyinfos", "kqi_get_varietyinfos", "exchange", (("req", R),)),
    _b("py_kqi_get_contract_expire_rest_days", "kqi_get_contract_expire_rest_days", "exchange", (("req", R),)),
    _b("py_kqi_get_convertible_bond_call_info", "kqi_get_convertible_bond_call_info", "exchange", (("req", R),)),
    _b("py_kqi_get_trading_dates", "kqi_get_trading_dates", "exchange", (("req", R),)),
    _b("py_get_trading_dates_by_year", "kqi_get_trading_dates_by_year", "exchange", (("req", R),)),
    _b("py_kqi_get_previous_trading_date", "kqi_get_previous_trading_date", "exchange", (("req", R),)),
    _b("py_kqi_get_next_trading_date", "kqi_get_next_trading_date", "exchange", (("req", R),)),
    _b("py_kqi_get_previous_n_trading_dates", "kqi_get_previous_n_trading_dates", "exchange", (("req", R),)),
    _b("py_kqi_get_next_n_trading_dates", "kqi_get_next_n_trading_dates", "exchange", (("req", R),)),
    _b("py_kqi_get_trading_session", "kqi_get_trading_session", "exchange", (("req", R),)),
    _b("py_kqi_get_trading_time", "kqi_get_trading_time", "exchange", (("req", R),)),
    _b("py_kqi_get_trading_times_ext", "kqi_get_trading_times_ext", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_industry_category", "kqi_stk_get_industry_category", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_industry_constituents", "kqi_stk_get_industry_constituents", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_symbol_industry", "kqi_stk_get_symbol_industry", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_sector_category", "kqi_stk_get_sector_category", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_sector_constituents", "kqi_stk_get_sector_constituents", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_symbol_sector", "kqi_stk_get_symbol_sector", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_index_constituents", "kqi_stk_get_index_constituents", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_index_history_constituents", "kqi_stk_get_index_history_constituents", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_dividend", "kqi_stk_get_dividend", "exchange", (("req", R),)),
    _b("py_stk_get_ration", "stk_get_ration", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_adj_factor", "kqi_stk_get_adj_factor", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_shareholder_num", "kqi_stk_get_shareholder_num", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_top_shareholder", "kqi_stk_get_top_shareholder", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_share_change", "kqi_stk_get_share_change", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_fundamentals_balance", "kqi_stk_get_fundamentals_balance", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_fundamentals_balance_pt", "kqi_stk_get_fundamentals_balance_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_fundamentals_cashflow", "kqi_stk_get_fundamentals_cashflow", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_fundamentals_cashflow_pt", "kqi_stk_get_fundamentals_cashflow_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_fundamentals_income", "kqi_stk_get_fundamentals_income", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_fundamentals_income_pt", "kqi_stk_get_fundamentals_income_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_finance_prime", "kqi_stk_get_finance_prime", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_finance_prime_pt", "kqi_stk_get_finance_prime_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_finance_deriv", "kqi_stk_get_finance_deriv", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_finance_deriv_pt", "kqi_stk_get_finance_deriv_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_finance_audit", "kqi_stk_get_finance_audit", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_finance_forecast", "kqi_stk_get_finance_forecast", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_daily_valuation", "kqi_stk_get_daily_valuation", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_daily_valuation_pt", "kqi_stk_get_daily_valuation_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_daily_mktvalue", "kqi_stk_get_daily_mktvalue", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_daily_mktvalue_pt", "kqi_stk_get_daily_mktvalue_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_daily_basic", "kqi_stk_get_daily_basic", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_daily_basic_pt", "kqi_stk_get_daily_basic_pt", "exchange", (("req", R),)),
    _b("py_kqi_stk_abnor_change_stocks", "kqi_stk_abnor_change_stocks", "exchange", (("req", R),)),
    _b("py_kqi_stk_abnor_change_detail", "kqi_stk_abnor_change_detail", "exchange", (("req", R),)),
    _b("py_kqi_stk_get_money_flow", "kqi_stk_get_money_flow", "exchange", (("req", R),)),
    _b("py_kqi_stk_quota_shszhk_infos", "kqi_stk_quota_shszhk_infos", "exchange", (("req", R),)),
    _b("py_kqi_stk_hk_inst_holding_info", "kqi_stk_hk_inst_holding_info", "exchange", (("req", R),)),
    _b("py_kqi_stk_hk_inst_holding_detail_info", "kqi_stk_hk_inst_holding_detail_info", "exchange", (("req", R),)),
    _b("py_kqi_stk_active_stock_top10_shszhk_info", "kqi_stk_active_stock_top10_shszhk_info", "exchange", (("req", R),)),
    _b("py_kqi_fut_get_continuous_contracts", "kqi_fut_get_continuous_contracts", "exchange", (("req", R),)),
    _b("py_kqi_fut_get_contract_info", "kqi_fut_get_contract_info", "exchange", (("req", R),)),
    _b("py_kqi_fut_get_transaction_ranking", "kqi_fut_get_transaction_ranking", "exchange", (("req", R),)),
    _b("py_kqi_fut_get_transaction_rankings", "kqi_fut_get_transaction_rankings", "exchange", (("req", R),)),
    _b("py_kqi_fut_get_warehouse_receipt", "kqi_fut_get_warehouse_receipt", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_etf_constituents", "kqi_fnd_get_etf_components", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_portfolio", "kqi_fnd_get_portfolio", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_net_value", "kqi_fnd_get_net_value", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_adj_factor", "kqi_fnd_get_adj_factor", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_dividend", "kqi_fnd_get_dividend", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_split", "kqi_fnd_get_split", "exchange", (("req", R),)),
    _b("py_kqi_fnd_get_share", "kqi_fnd_get_share", "exchange", (("req", R),)),
    _b("py_kqi_bnd_get_conversion_price", "kqi_bnd_get_conversion_price", "exchange", (("req", R),)),
    _b("py_kqi_bnd_get_call_info", "kqi_bnd_get_call_info", "exchange", (("req", R),)),
    _b("py_kqi_bnd_get_put_info", "kqi_bnd_get_put_info", "exchange", (("req", R),)),
    _b("py_kqi_bnd_get_amount_change", "kqi_bnd_get_amount_change", "exchange", (("req", R),)),
    _b("py_kqi_bnd_get_analysis", "kqi_bnd_get_analysis", "exchange", (("req", R),)),
    _b("py_kqi_option_get_symbols_by_exchange", "kqi_option_get_symbols_by_exchange", "exchange", (("req", R),)),
    _b("py_kqi_option_get_symbols_by_in_at_out", "kqi_option_get_symbols_by_in_at_out", "exchange", (("req", R),)),
    _b("py_kqi_option_get_delisted_dates", "kqi_option_get_delisted_dates", "exchange", (("req", R),)),
    _b("py_kqi_option_get_exercise_prices", "kqi_option_get_exercise_prices", "exchange", (("req", R),)),
    _b("py_kqi_get_fundamentals", "kqi_get_fundamentals", "exchange", (("req", R),)),
    _b("py_kqi_get_fundamentals_n", "kqi_get_fundamentals_n", "exchange", (("req", R),)),
    _b("py_kqi_get_dividends", "kqi_get_dividends", "exchange", (("req", R),)),
    _b("py_kqi_get_dividends_snapshot", "kqi_get_dividends_snapshot", "exchange", (("req", R),)),
    _b("py_kqi_get_parameters", "kqi_get_parameters_pb", "exchange", (("req", R),)),
    _b("py_kqi_add_parameters", "kqi_add_parameters_pb", "request_only", (("req", R),)),
    _b("py_kqi_set_parameters", "kqi_set_parameters_pb", "request_only", (("req", R),)),
    _b("py_kqi_log", "kqi_log_pb", "request_only", (("req", R),)),
    _b("py_kqi_get_ext_errormsg", "kqi_get_ext_errormsg", "text"),
    _b("py_kqi_get_instrument_pool_by_name_pb", "kqi_get_instrument_pool_by_name_pb", "exchange", (("req", R),)),
    _b("py_kqi_get_instrument_pools_pb", "kqi_get_instrument_pools_pb", "exchange", (("req", R),)),
    _b("py_kqi_set_instrument_pool_symbols_pb", "kqi_set_instrument_pool_symbols_pb", "request_only", (("req", R),)),
    _b("py_kqi_del_instrument_pool_by_name_pb", "kqi_del_instrument_pool_by_name_pb", "request_only", (("req", R),)),
)

BY_NAME = {b.name: b for b in BINDINGS}
assert len(BINDINGS) == 180 and len(BY_NAME) == 180
assert sum(b.adapted for b in BINDINGS) == 59


# --- Sample arguments --------------------------------------------------------
#
# Two sample values per kind, each with the values the SDK receives for it:
# "plain" is the canonical Python type, "alt" another type that the conversion
# accepts (bytearray, a float for an int, an int for a double, a falsy list
# for a bool). Texts hold a NUL so that only the bytes before it reach the
# SDK; requests hold one too and reach it whole, with their length.

def sample(kind, index, variant="plain"):
    """(Python value, SDK values) for parameter `index` of kind `kind`."""
    plain = variant == "plain"
    if kind == R:
        value = b"r%d\x00q" % index if plain else bytearray(b"\x00a%d" % index)
        return value, (bytes(value), len(value))
    if kind == T:
        if plain:
            return b"t%d\x00tail" % index, (b"t%d" % index,)
        return bytearray(b"a%d" % index), (b"a%d" % index,)
    if kind == I:
        return (-1000 - index, (-1000 - index,)) if plain else (2000 + index + 0.9, (2000 + index,))
    if kind == D:
        return (index + 0.25, (index + 0.25,)) if plain else (3 + index, (3.0 + index,))
    if kind == B:
        return (True, (True,)) if plain else ([], (False,))
    if kind == O:
        return None, ()  # the event callable; the SDK is handed the module's own callback
    raise ValueError(f"no sample for kind {kind!r}")


def c_positions(binding):
    """The Python parameter indexes in the order of the SDK function's C parameters."""
    return binding.c_order or tuple(range(len(binding.params)))


def sdk_arguments(binding, per_param):
    """The SDK's arguments, in C order, from each parameter's SDK values."""
    return tuple(v for i in c_positions(binding) for v in per_param[i])


def sample_call(binding, variant="plain"):
    """Sample arguments in Python order, and the arguments the SDK receives."""
    pairs = [sample(kind, i, variant) for i, (_, kind) in enumerate(binding.params)]
    values = tuple(v for v, _ in pairs)
    return values, sdk_arguments(binding, [s for _, s in pairs])


def sample_kwargs(binding, variant="alt"):
    """Sample arguments by keyword, and the arguments the SDK receives. The
    keywords are fresh strings, not the interned parameter names, so that
    they must be matched by value."""
    values, sdk = sample_call(binding, variant)
    return {"".join(list(name)): v for name, v in zip(binding.param_names, values)}, sdk


def of_shape(*shapes):
    return [b for b in BINDINGS if b.shape in shapes]
