// Orders and the account: placing, matching against ticks, cancelling, and
// the cash, position, order and execution queries. Money is whole cents.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "events.hpp"
#include "json.hpp"
#include "series.hpp"
#include "requests.hpp"

namespace kqsim {

enum MatchMode { kMatchNextTick = 0, kMatchCurrentPrice = 1 };

// Every figure the account keeps (cash, a position's volume, cost and realized
// profit, commissions, an order's amounts) stays within +-kMaxFigure; a fill
// that would take one past it is rejected ("amount out of range"). Sums of
// positions' values (market value, net value) are computed in Wide.
constexpr long long kMaxFigure = 1'000'000'000'000'000'000;  // 1e18 cents, 1e16 yuan

// How orders fill and what they cost.
struct Rules {
    double commission_ratio = 0.0003;
    Cents commission_min = 0;  // per fill
    double slippage = 0;       // fraction of the matched price, against the order
    int match_mode = kMatchNextTick;
    // The share of a tick's volume that the orders of its symbol may take
    // together; 0: an order fills whole at once.
    double transaction_ratio = 0;

    Cents commission(Cents amount) const;
    Cents slipped(Cents price, bool buy) const;
    // The shares a tick of this volume offers: volume * transaction_ratio, rounded down.
    long long tradable(long long volume) const;
};

enum class OrderState { open, filled, canceled, rejected };

struct Order {
    std::string id, cl_ord_id, symbol;
    std::size_t series = 0;  // index into Prices::series
    bool buy = true, market = true;
    long long volume = 0;
    Cents limit = 0;  // 0 for market orders
    OrderState state = OrderState::open;
    std::string reason;
    long long filled = 0;
    Cents filled_amount = 0, commission = 0, frozen_cash = 0;
    long long created = 0, updated = 0;
};

struct Exec {
    std::string id;
    std::size_t order;  // index into orders
    long long volume;
    Cents price, amount, commission;
    long long t;
};

struct Position {
    long long volume = 0, frozen = 0;  // frozen: reserved by open sell orders
    Cents cost = 0, realized = 0;
};

struct Account {
    Cents initial = 0, cash = 0, frozen = 0, fees = 0;
    Rules rules;
    bool day_orders = false;  // a backtest's intraday: an order lasts until its trading day's close
    std::vector<Order> orders;
    std::vector<std::size_t> open;  // indices of open orders, oldest first
    std::vector<Exec> execs;
    std::map<std::size_t, Position> positions;  // by series
    // Under a transaction_ratio: the shares that orders took of the last tick
    // they filled at, by series.
    struct Taken {
        long long t = kNever, volume = 0;
    };
    std::map<std::size_t, Taken> taken;

    // The run loop: the first instant at or after base at which an open order
    // may fill, and the fills at `at`.
    long long next(const Prices &p, long long base) const;
    void fire(Prices &p, long long at, Produced &out);
    // Cancels every open order, with reason.
    void cancel_open(long long now, const char *reason, Produced &out);

    Wide market_value(Prices &p, long long now);
    int count(OrderState s) const;

    // Requests (docs/simulator.md).
    Reply place_order(Prices &p, const json::Value &req, long long now);
    Reply cancel_orders(Prices &p, const json::Value &req, long long now);
    Reply cancel_all_orders(Prices &p, const json::Value &req, long long now);
    Reply get_orders(Prices &p, const json::Value &req, long long now);
    Reply get_unfinished_orders(Prices &p, const json::Value &req, long long now);
    Reply get_execution_reports(Prices &p, const json::Value &req, long long now);
    Reply get_cash(Prices &p, const json::Value &req, long long now);
    Reply get_positions(Prices &p, const json::Value &req, long long now);

private:
    // Fills what order i may take of tick k at `at`, when its price allows.
    void try_fill(const Prices &p, std::size_t i, const Tick &k, long long at, Produced &out);
    // The shares of tick k still free for the orders of series, under a transaction_ratio.
    long long untaken(std::size_t series, const Tick &k);

    // Frees what the rest of order o reserves.
    void release(Order &o);
    // Takes open order i off the book unfilled (canceled or rejected), as reason says.
    void close(std::size_t i, OrderState state, long long now, const char *reason, Produced &out);
    // Cancels the open orders that pick(order) chooses.
    template <class Pick>
    Reply cancel_where(long long now, Pick pick);
    std::vector<std::string> orders_where(const json::Value &req, bool only_open) const;
};

}  // namespace kqsim
