// Futures, fund, bond and option reference data, and the general
// fundamentals and dividends queries.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Every row has the same shape, an exchange with a Python name and no parameter list, so a row
// differs from its neighbours only in the SDK function and the name. The Python name is py_ plus
// the SDK name with one exception: kqi_fnd_get_etf_components is published as
// py_kqi_fnd_get_etf_constituents, so a search for one spelling misses the other. Names that
// differ by a suffix, such as transaction_ranking and transaction_rankings, are bound to separate
// SDK functions and are not aliases.
constexpr FunctionDef bindings[] = {
    exchange<kqi_fut_get_continuous_contracts>("py_kqi_fut_get_continuous_contracts"),
    exchange<kqi_fut_get_contract_info>("py_kqi_fut_get_contract_info"),
    exchange<kqi_fut_get_transaction_ranking>("py_kqi_fut_get_transaction_ranking"),
    exchange<kqi_fut_get_transaction_rankings>("py_kqi_fut_get_transaction_rankings"),
    exchange<kqi_fut_get_warehouse_receipt>("py_kqi_fut_get_warehouse_receipt"),
    exchange<kqi_fnd_get_etf_components>("py_kqi_fnd_get_etf_constituents"),
    exchange<kqi_fnd_get_portfolio>("py_kqi_fnd_get_portfolio"),
    exchange<kqi_fnd_get_net_value>("py_kqi_fnd_get_net_value"),
    exchange<kqi_fnd_get_adj_factor>("py_kqi_fnd_get_adj_factor"),
    exchange<kqi_fnd_get_dividend>("py_kqi_fnd_get_dividend"),
    exchange<kqi_fnd_get_split>("py_kqi_fnd_get_split"),
    exchange<kqi_fnd_get_share>("py_kqi_fnd_get_share"),
    exchange<kqi_bnd_get_conversion_price>("py_kqi_bnd_get_conversion_price"),
    exchange<kqi_bnd_get_call_info>("py_kqi_bnd_get_call_info"),
    exchange<kqi_bnd_get_put_info>("py_kqi_bnd_get_put_info"),
    exchange<kqi_bnd_get_amount_change>("py_kqi_bnd_get_amount_change"),
    exchange<kqi_bnd_get_analysis>("py_kqi_bnd_get_analysis"),
    exchange<kqi_option_get_symbols_by_exchange>("py_kqi_option_get_symbols_by_exchange"),
    exchange<kqi_option_get_symbols_by_in_at_out>("py_kqi_option_get_symbols_by_in_at_out"),
    exchange<kqi_option_get_delisted_dates>("py_kqi_option_get_delisted_dates"),
    exchange<kqi_option_get_exercise_prices>("py_kqi_option_get_exercise_prices"),
    exchange<kqi_get_fundamentals>("py_kqi_get_fundamentals"),
    exchange<kqi_get_fundamentals_n>("py_kqi_get_fundamentals_n"),
    exchange<kqi_get_dividends>("py_kqi_get_dividends"),
    exchange<kqi_get_dividends_snapshot>("py_kqi_get_dividends_snapshot"),
};

} // namespace

// The table is built from the whole array, with no separate count to keep in step when a row is
// added or removed.
const Functions reference_data_bindings{bindings};

} // namespace c_sdk
