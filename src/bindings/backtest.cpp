// Backtest configuration.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Describes the backtest settings as constant rows, each giving an SDK function, its exposed name
// and its argument names.
constexpr FunctionDef bindings[] = {
    status<kqi_set_backtest_config>("py_kqi_set_backtest_config", {"start_time", "end_time", "initial_cash", "transaction_ratio", "commission_ratio", "commission_unit", "slippage_ratio", "option_float_margin_ratio1", "option_float_margin_ratio2", "adjust", "match_mode", "check_cache"}, adapted),
    no_result<kqi_set_backtest_intraday>("py_kqi_set_backtest_intraday", {"req"}, adapted),
    no_result<kqi_set_backtest_threadnum>("py_kqi_set_backtest_threadnum", {"n"}),
};

} // namespace

// Built from the whole array, so adding a row above is enough to include it.
const Functions backtest_bindings{bindings};

} // namespace c_sdk
