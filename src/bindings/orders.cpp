// Orders and account state.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the order and account functions as constant rows. Exposed names do not follow from the
// functions: kqi_cancel_orders_pb appears as py_kqi_cancel_order and kqi_get_account_info_pb as
// py_kqi_get_accounts, while the _v2 rows keep _pb. The cancel rows use request_only where the
// others use exchange or typed_exchange.
constexpr FunctionDef bindings[] = {
    exchange<kqi_place_order_pb>("py_kqi_place_order", adapted),
    request_only<kqi_cancel_orders_pb>("py_kqi_cancel_order", adapted),
    request_only<kqi_cancel_all_orders_pb>("py_kqi_cancel_all_orders", adapted),
    exchange<kqi_close_all_positions_pb>("py_kqi_close_all_positions", adapted),
    exchange<kqi_get_orders_pb>("py_kqi_get_orders", adapted),
    exchange<kqi_get_unfinished_orders_pb>("py_kqi_get_unfinished_orders", adapted),
    exchange<kqi_get_execution_reports_pb>("py_kqi_get_execution_reports", adapted),
    exchange<kqi_get_cash_pb>("py_kqi_get_cash", adapted),
    exchange<kqi_get_positions_pb>("py_kqi_get_positions", adapted),
    exchange<kqi_get_cash_pb_v2>("py_kqi_get_cash_pb_v2"),
    exchange<kqi_get_positions_pb_v2>("py_kqi_get_positions_pb_v2"),
    typed_exchange<kqi_get_account_info_pb>("py_kqi_get_accounts"),
    exchange<kqi_get_account_status_pb>("py_kqi_get_account_status", adapted),
    exchange<kqi_get_entrustable_volume_by_symbol_pb>("py_kqi_get_entrustable_volume_by_symbol_pb", adapted),
    exchange<kqi_raw_func_pb>("py_kqi_raw_func", adapted),
};

} // namespace

// The plain and _v2 forms of the cash and position queries are separate rows, so both are
// included.
const Functions order_bindings{bindings};

} // namespace c_sdk
