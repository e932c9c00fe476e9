// Historical market data, level-2 included.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the historical data queries as constant rows. The level-2 rows pass adapted and drop _pb
// from the exposed name, while the plain tick and bar rows keep the suffix and pass no adapted, so
// the two groups follow different conventions.
constexpr FunctionDef bindings[] = {
    exchange<kqi_history_ticks_pb>("py_kqi_history_ticks_pb"),
    exchange<kqi_history_bars_pb>("py_kqi_history_bars_pb"),
    exchange<kqi_history_ticks_n_pb>("py_kqi_history_ticks_n_pb"),
    exchange<kqi_history_bars_n_pb>("py_kqi_history_bars_n_pb"),
    exchange<kqi_history_ticks_l2_pb>("py_kqi_history_ticks_l2", adapted),
    exchange<kqi_history_bars_l2_pb>("py_kqi_history_bars_l2", adapted),
    exchange<kqi_history_transaction_l2_pb>("py_kqi_history_transaction_l2", adapted),
    exchange<kqi_history_order_l2_pb>("py_kqi_history_order_l2", adapted),
    exchange<kqi_history_order_queue_l2_pb>("py_kqi_history_order_queue_l2", adapted),
    exchange<kqi_get_open_call_auction>("py_kqi_get_open_call_auction"),
};

} // namespace

// Passing the array whole keeps the row count in step.
const Functions history_bindings{bindings};

} // namespace c_sdk
