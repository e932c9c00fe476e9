// Subscription and live quotes.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// The order 0, 2, 1 on py_kqi_current swaps fields and include_call_auction between the Python
// parameter list and the C signature. This permutation is its own inverse, so it reads the same in
// both directions.
constexpr FunctionDef bindings[] = {
    status<kqi_subscribe>("py_kqi_subscribe", {"symbols", "frequency", "unsubscribe_previous"}, adapted),
    status<kqi_unsubscribe>("py_kqi_unsubscribe", {"symbols", "frequency"}, adapted),
    typed_exchange<kqi_current_pb>("py_kqi_current", {"symbols", "fields", "include_call_auction"}, c_order<0, 2, 1>, adapted),
    exchange<kqi_current_price_pb>("py_kqi_current_price", adapted),
    exchange<kqi_last_tick_pb>("py_kqi_last_tick", adapted),
};

} // namespace

const Functions quote_bindings{bindings};

} // namespace c_sdk
