// Strategy parameters, the strategy log, the extended error message and
// instrument pools.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Rows that fetch data use exchange, and rows that only add, set, log or delete use request_only.
// The error message is the one text row; the same SDK function is also exposed under its own name
// by the entry points.
constexpr FunctionDef bindings[] = {
    exchange<kqi_get_parameters_pb>("py_kqi_get_parameters"),
    request_only<kqi_add_parameters_pb>("py_kqi_add_parameters"),
    request_only<kqi_set_parameters_pb>("py_kqi_set_parameters"),
    request_only<kqi_log_pb>("py_kqi_log"),
    text<kqi_get_ext_errormsg>("py_kqi_get_ext_errormsg"),
    exchange<kqi_get_instrument_pool_by_name_pb>("py_kqi_get_instrument_pool_by_name_pb"),
    exchange<kqi_get_instrument_pools_pb>("py_kqi_get_instrument_pools_pb"),
    request_only<kqi_set_instrument_pool_symbols_pb>("py_kqi_set_instrument_pool_symbols_pb"),
    request_only<kqi_del_instrument_pool_by_name_pb>("py_kqi_del_instrument_pool_by_name_pb"),
};

} // namespace

// The unnamed namespace keeps the array's name local to its file, which is why the sibling tables
// can be called bindings too.
const Functions parameter_pool_bindings{bindings};

} // namespace c_sdk
