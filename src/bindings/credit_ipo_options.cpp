// Credit (margin) accounts, IPO and option combination trading.
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Lists the credit, IPO and option-combination functions as constant rows that all use the
// exchange helper. The credit and IPO rows pass adapted and the option rows do not, so a new row
// should follow what its own function needs and not simply copy its neighbour.
constexpr FunctionDef bindings[] = {
    exchange<kqi_repay_cash_directly_pb>("py_kqi_repay_cash_directly_pb", adapted),
    exchange<kqi_get_collateral_instruments_pb>("py_kqi_get_collateral_instruments_pb", adapted),
    exchange<kqi_get_borrowable_instruments_pb>("py_kqi_get_borrowable_instruments_pb", adapted),
    exchange<kqi_get_borrowable_instruments_positions_pb>("py_kqi_get_borrowable_instruments_positions_pb", adapted),
    exchange<kqi_get_credit_contracts_pb>("py_kqi_get_credit_contracts_pb", adapted),
    exchange<kqi_get_credit_cash_pb>("py_kqi_get_credit_cash_pb", adapted),
    exchange<kqi_get_ipo_quota_pb>("py_kqi_get_ipo_quota_pb", adapted),
    exchange<kqi_get_ipo_instruments_pb>("py_kqi_get_ipo_instruments_pb", adapted),
    exchange<kqi_get_ipo_match_number_pb>("py_kqi_get_ipo_match_number_pb", adapted),
    exchange<kqi_get_ipo_lot_info_pb>("py_kqi_get_ipo_lot_info_pb", adapted),
    exchange<kqi_option_comb_entrust_pb>("py_kqi_option_comb_entrust_pb"),
    exchange<kqi_option_sep_entrust_pb>("py_kqi_option_sep_entrust_pb"),
    exchange<kqi_get_option_combinable_pb>("py_kqi_get_option_combinable_pb"),
    exchange<kqi_get_option_comb_position_pb>("py_kqi_get_option_comb_position_pb"),
};

} // namespace

// The array sits in an unnamed namespace, so its plain name can recur in other files; this object
// carries the rows outside.
const Functions credit_ipo_option_bindings{bindings};

} // namespace c_sdk
