// Trading calendar and sessions.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the trading-date and session queries as constant rows of one shape, each an SDK function
// and its exposed name. The by-year name lacks the kqi part, so exposed names must be read from
// the table and not derived.
constexpr FunctionDef bindings[] = {
    exchange<kqi_get_trading_dates>("py_kqi_get_trading_dates"),
    exchange<kqi_get_trading_dates_by_year>("py_get_trading_dates_by_year"),
    exchange<kqi_get_previous_trading_date>("py_kqi_get_previous_trading_date"),
    exchange<kqi_get_next_trading_date>("py_kqi_get_next_trading_date"),
    exchange<kqi_get_previous_n_trading_dates>("py_kqi_get_previous_n_trading_dates"),
    exchange<kqi_get_next_n_trading_dates>("py_kqi_get_next_n_trading_dates"),
    exchange<kqi_get_trading_session>("py_kqi_get_trading_session"),
    exchange<kqi_get_trading_time>("py_kqi_get_trading_time"),
    exchange<kqi_get_trading_times_ext>("py_kqi_get_trading_times_ext"),
};

} // namespace

// Takes the array itself, so its length follows the rows.
const Functions calendar_bindings{bindings};

} // namespace c_sdk
