// The message bus: server and login, transport security, topics, sending.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

constexpr FunctionDef bindings[] = {
    no_result<kqi_set_bus_info>("py_kqi_set_bus_info", {"server_addr", "user_name", "password"}, adapted),
    no_result<kqi_set_bus_secure>("py_kqi_set_bus_secure", {"in_mode", "tlsca", "tlscert", "tlskey", "skip_verify"}, adapted),
    no_result<kqi_add_bus_topic>("py_kqi_add_bus_topic", {"topic"}, adapted),
    status<kqi_send_msg_to_bus>("py_kqi_send_msg_to_bus", {"topic", "msg"}, adapted),
};

} // namespace

const Functions message_bus_bindings{bindings};

} // namespace c_sdk
