// Connection and identity settings: tokens, service addresses, organisation,
// strategy and account identities, version, CTP market-data login.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the connection and identity functions as constant rows, where the helper chosen for a row,
// such as status or out_text, decides how the SDK function is wrapped. kqi_set_token goes through
// status while kqi_set_apitoken goes through no_result, so neighbouring setters cannot be assumed
// to share a helper.
constexpr FunctionDef bindings[] = {
    no_result<kqi_set_apitoken>("py_kqi_set_apitoken", {"token"}, adapted),
    no_result<kqi_set_serv_addr>("py_kqi_set_serv_addr", {"addr"}, adapted),
    no_result<kqi_set_serv_addr_v5>("py_kqi_set_serv_addr_v5", {"addr", "orgcode", "site_id"}),
    no_result<kqi_set_mfp>("py_kqi_set_mfp", {"mfp"}, adapted),
    no_result<kqi_set_version>("py_kqi_set_version", {"sdk_version", "sdk_lang"}, adapted),
    no_result<kqi_set_strategy_id>("py_kqi_set_strategy_id", {"strategy_id"}, adapted),
    no_result<kqi_set_account_id>("py_kqi_set_account_id", {"account_ids"}),
    no_result<kqi_set_ctp_md_info>("py_kqi_set_ctp_md_info", {"front_addresses", "user_name", "password"}, adapted),
    no_result<kqi_set_max_wait_time>("py_kqi_set_max_wait_time", {"max_wait_time"}),
    no_result<kqi_set_simtrade_only>("py_kqi_set_simtrade_only"),
    status<kqi_set_token>("py_kqi_set_token", {"token"}, adapted),
    status<kqi_use_dsproxy>("py_kqi_use_dsproxy"),
    text<kqi_get_encrypted_token>("py_kqi_get_encrypted_token", {}, adapted),
    text<kqi_get_orgcode>("py_kqi_get_orgcode", {}, adapted),
    out_text<kqi_get_serv_addr>("py_kqi_get_serv_addr", {"serv_id"}, adapted),
};

} // namespace

// bindings has static storage, so it lives as long as this object does, whether or not the object
// keeps a reference to it.
const Functions connection_bindings{bindings};

} // namespace c_sdk
