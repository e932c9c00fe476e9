// Algorithmic orders and smart re-ordering.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Describes the algorithmic-order entry points as constant data, pairing each SDK function with
// the name it is exposed under, which drops the _pb suffix where the function has one.
constexpr FunctionDef bindings[] = {
    exchange<kqi_place_algo_orders_pb>("py_kqi_place_algo_orders", adapted),
    exchange<kqi_algo_order_batch_pb>("py_kqi_algo_order_batch", {"req", "algo_name", "algo_params"}, adapted),
    request_only<kqi_cancel_algo_orders_pb>("py_kqi_cancel_algo_orders", adapted),
    request_only<kqi_pause_algo_orders_pb>("py_kqi_pause_algo_orders", adapted),
    exchange<kqi_get_algo_orders_pb>("py_kqi_get_algo_orders", adapted),
    typed_exchange<kqi_get_child_orders_pb>("py_kqi_get_child_orders", {"account_id", "algo_id"}, adapted),
    status<kqi_smart_reorder>("py_kqi_smart_reorder", {"symbol", "price", "volume", "side", "order_type", "position_effect", "repeat_n", "max_price_offset", "time_out", "time_wait", "account"}, adapted),
    status<kqi_smart_reorder_cancel>("py_kqi_smart_reorder_cancel", {"reorder_id"}, adapted),
};

} // namespace

// The table is private to this file; this object gives it a name outside, and a new row needs no
// count changed.
const Functions algo_order_bindings{bindings};

} // namespace c_sdk
