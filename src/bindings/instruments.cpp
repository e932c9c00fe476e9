// Instruments and symbols.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the instrument and symbol queries as constant rows of one shape: the exchange helper, an
// SDK function and its exposed name. The name is the function's with py_ in front and keeps its
// exact spelling, including the capital in instrumentInfos, so a change of case makes a different
// name.
constexpr FunctionDef bindings[] = {
    exchange<kqi_get_symbol_infos>("py_kqi_get_symbol_infos"),
    exchange<kqi_get_symbols_v2>("py_kqi_get_symbols_v2"),
    exchange<kqi_get_history_symbol>("py_kqi_get_history_symbol"),
    exchange<kqi_get_instruments>("py_kqi_get_instruments"),
    exchange<kqi_get_instrumentInfos>("py_kqi_get_instrumentInfos"),
    exchange<kqi_get_fuzzy_match_instrumentInfos>("py_kqi_get_fuzzy_match_instrumentInfos"),
    exchange<kqi_get_history_instruments>("py_kqi_get_history_instruments"),
    exchange<kqi_get_constituents>("py_kqi_get_constituents"),
    exchange<kqi_get_sector>("py_kqi_get_sector"),
    exchange<kqi_get_industry>("py_kqi_get_industry"),
    exchange<kqi_get_concept>("py_kqi_get_concept"),
    exchange<kqi_get_continuous_contracts>("py_kqi_get_continuous_contracts"),
    exchange<kqi_get_varietyinfos>("py_kqi_get_varietyinfos"),
    exchange<kqi_get_contract_expire_rest_days>("py_kqi_get_contract_expire_rest_days"),
    exchange<kqi_get_convertible_bond_call_info>("py_kqi_get_convertible_bond_call_info"),
};

} // namespace

// Refers to the array and not to single rows, so reordering them needs no edit here.
const Functions instrument_bindings{bindings};

} // namespace c_sdk
