// The run loop, its periodic timer, schedules and user timers.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// py_kqi_set_timer and py_kqi_user_timer_stop are no_result rows, so unlike the five status rows
// they give the caller no status to check. Parameter names listed in a row are the keywords that
// Python callers may use, so renaming one changes the interface.
constexpr FunctionDef bindings[] = {
    status<kqi_run>("py_kqi_run"),
    status<kqi_stop>("py_kqi_stop"),
    no_result<kqi_set_timer>("py_kqi_set_timer", {"interval"}),
    status<kqi_schedule>("py_kqi_schedule", {"date_rule", "time_rule"}, adapted),
    status<kqi_user_timer>("py_kqi_user_timer", {"period", "start_delay"}, adapted),
    no_result<kqi_user_timer_stop>("py_kqi_user_timer_stop", {"timer_id"}, adapted),
    status<kqi_get_stop_error_code>("py_kqi_get_stop_error_code"),
};

} // namespace

const Functions run_loop_bindings{bindings};

} // namespace c_sdk
