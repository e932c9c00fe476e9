// Equity data: classifications, corporate actions, shareholders, financial
// statements and indicators, daily indicators, market activity.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the equity data queries as constant rows, each pairing an SDK function with the name it is
// exposed under. Every row uses the exchange helper with a name alone, without argument names or
// adapted, so they differ only in the function and its name. The function is a template argument,
// so one that is not declared stops the build. The string is not checked against it: a row copied
// for the _pt variant of a query compiles even if its string still names the plain one, so both
// must be changed together.
constexpr FunctionDef bindings[] = {
    exchange<kqi_stk_get_industry_category>("py_kqi_stk_get_industry_category"),
    exchange<kqi_stk_get_industry_constituents>("py_kqi_stk_get_industry_constituents"),
    exchange<kqi_stk_get_symbol_industry>("py_kqi_stk_get_symbol_industry"),
    exchange<kqi_stk_get_sector_category>("py_kqi_stk_get_sector_category"),
    exchange<kqi_stk_get_sector_constituents>("py_kqi_stk_get_sector_constituents"),
    exchange<kqi_stk_get_symbol_sector>("py_kqi_stk_get_symbol_sector"),
    exchange<kqi_stk_get_index_constituents>("py_kqi_stk_get_index_constituents"),
    exchange<kqi_stk_get_index_history_constituents>("py_kqi_stk_get_index_history_constituents"),
    exchange<kqi_stk_get_dividend>("py_kqi_stk_get_dividend"),
    exchange<stk_get_ration>("py_stk_get_ration"),
    exchange<kqi_stk_get_adj_factor>("py_kqi_stk_get_adj_factor"),
    exchange<kqi_stk_get_shareholder_num>("py_kqi_stk_get_shareholder_num"),
    exchange<kqi_stk_get_top_shareholder>("py_kqi_stk_get_top_shareholder"),
    exchange<kqi_stk_get_share_change>("py_kqi_stk_get_share_change"),
    exchange<kqi_stk_get_fundamentals_balance>("py_kqi_stk_get_fundamentals_balance"),
    exchange<kqi_stk_get_fundamentals_balance_pt>("py_kqi_stk_get_fundamentals_balance_pt"),
    exchange<kqi_stk_get_fundamentals_cashflow>("py_kqi_stk_get_fundamentals_cashflow"),
    exchange<kqi_stk_get_fundamentals_cashflow_pt>("py_kqi_stk_get_fundamentals_cashflow_pt"),
    exchange<kqi_stk_get_fundamentals_income>("py_kqi_stk_get_fundamentals_income"),
    exchange<kqi_stk_get_fundamentals_income_pt>("py_kqi_stk_get_fundamentals_income_pt"),
    exchange<kqi_stk_get_finance_prime>("py_kqi_stk_get_finance_prime"),
    exchange<kqi_stk_get_finance_prime_pt>("py_kqi_stk_get_finance_prime_pt"),
    exchange<kqi_stk_get_finance_deriv>("py_kqi_stk_get_finance_deriv"),
    exchange<kqi_stk_get_finance_deriv_pt>("py_kqi_stk_get_finance_deriv_pt"),
    exchange<kqi_stk_get_finance_audit>("py_kqi_stk_get_finance_audit"),
    exchange<kqi_stk_get_finance_forecast>("py_kqi_stk_get_finance_forecast"),
    exchange<kqi_stk_get_daily_valuation>("py_kqi_stk_get_daily_valuation"),
    exchange<kqi_stk_get_daily_valuation_pt>("py_kqi_stk_get_daily_valuation_pt"),
    exchange<kqi_stk_get_daily_mktvalue>("py_kqi_stk_get_daily_mktvalue"),
    exchange<kqi_stk_get_daily_mktvalue_pt>("py_kqi_stk_get_daily_mktvalue_pt"),
    exchange<kqi_stk_get_daily_basic>("py_kqi_stk_get_daily_basic"),
    exchange<kqi_stk_get_daily_basic_pt>("py_kqi_stk_get_daily_basic_pt"),
    exchange<kqi_stk_abnor_change_stocks>("py_kqi_stk_abnor_change_stocks"),
    exchange<kqi_stk_abnor_change_detail>("py_kqi_stk_abnor_change_detail"),
    exchange<kqi_stk_get_money_flow>("py_kqi_stk_get_money_flow"),
    exchange<kqi_stk_quota_shszhk_infos>("py_kqi_stk_quota_shszhk_infos"),
    exchange<kqi_stk_hk_inst_holding_info>("py_kqi_stk_hk_inst_holding_info"),
    exchange<kqi_stk_hk_inst_holding_detail_info>("py_kqi_stk_hk_inst_holding_detail_info"),
    exchange<kqi_stk_active_stock_top10_shszhk_info>("py_kqi_stk_active_stock_top10_shszhk_info"),
};

} // namespace

// Hands the rows on as one object. The array is constexpr, so its contents are fixed at compile
// time and cannot change afterwards. Exposed names here are the function's own name with py_ in
// front, also for stk_get_ration, which has no kqi_ prefix; keeping that pattern lets a reader go
// from one to the other.
const Functions equity_bindings{bindings};

} // namespace c_sdk
