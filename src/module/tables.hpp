// The functions that each source contributes to the module namespace, in the
// order start-up binds them.
#pragma once

#include "function.hpp"

#include <span>

namespace c_sdk {

using Functions = std::span<const FunctionDef>;

// Module frame helpers: is_windows, is_linux, adapt_to_python3, then
// c_status_ok and c_status_fail.
extern const Functions probe_functions;
extern const Functions adapter_functions;
extern const Functions status_functions;
// Bindings.
extern const Functions callback_bindings;
extern const Functions error_text_bindings;
extern const Functions connection_bindings;
extern const Functions run_loop_bindings;
extern const Functions backtest_bindings;
extern const Functions message_bus_bindings;
extern const Functions quote_bindings;
extern const Functions history_bindings;
extern const Functions order_bindings;
extern const Functions algo_order_bindings;
extern const Functions credit_ipo_option_bindings;
extern const Functions instrument_bindings;
extern const Functions calendar_bindings;
extern const Functions equity_bindings;
extern const Functions reference_data_bindings;
extern const Functions parameter_pool_bindings;

// c_status_fail's default for cfunname.
int set_status_defaults(PyObject *c_status_fail);

// The four record classes, bound into the namespace in order.
int add_record_classes(PyObject *ns);

// The direct SDK entry points, bound into the namespace in order.
int add_entry_points(PyObject *ns);

} // namespace c_sdk
