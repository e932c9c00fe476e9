// Orders, matching and the account.
#include "account.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kqsim.h"

namespace kqsim {

namespace {

// An open order that has filled a part is partially_filled.
const char *status_of(const Order &o) {
    switch (o.state) {
    case OrderState::open: return o.filled ? "partially_filled" : "new";
    case OrderState::filled: return "filled";
    case OrderState::canceled: return "canceled";
    default: return "rejected";
    }
}

// The price an order is matched at before slippage: the quote it trades
// against at the next tick, or the last price at once.
Cents reference(const Prices &p, const Rules &r, Cents price, bool buy) {
    // In current-price mode both sides trade at the tick's own price. Otherwise a buy pays the ask
    // and a sell receives the bid that Prices derives from that price.
    if (r.match_mode == kMatchCurrentPrice) return price;
    return buy ? p.ask(price) : p.bid(price);
}

void write_order(json::Writer &w, const Order &o) {
    // The amount is in cents, hence the division by 100. An average need not be a whole cent (3
    // shares for 1000 cents average 3.333...), so it is written as a number, not as money. An
    // unfilled order gets 0 instead of 0/0.
    double avg = o.filled ? static_cast<double>(o.filled_amount) / 100.0 / static_cast<double>(o.filled) : 0;
    w.open_object()
        .key("order_id").text(o.id)
        .key("cl_ord_id").text(o.cl_ord_id)
        .key("symbol").text(o.symbol)
        .key("side").text(o.buy ? "buy" : "sell")
        .key("order_type").text(o.market ? "market" : "limit")
        .key("volume").integer(o.volume)
        .key("price").money(o.limit)
        .key("status").text(status_of(o))
        .key("filled_volume").integer(o.filled)
        .key("filled_amount").money(o.filled_amount)
        .key("avg_price").number(avg)
        .key("commission").money(o.commission)
        .key("reason").text(o.reason)
        .key("created_at").integer(o.created)
        .key("updated_at").integer(o.updated)
        .close_object();
}

std::string order_json(const Order &o) {
    std::string out;
    json::Writer w(out);
    write_order(w, o);
    return out;
}

void write_exec(json::Writer &w, const Exec &e, const Order &o) {
    w.open_object()
        .key("exec_id").text(e.id)
        .key("order_id").text(o.id)
        .key("cl_ord_id").text(o.cl_ord_id)
        .key("symbol").text(o.symbol)
        .key("side").text(o.buy ? "buy" : "sell")
        .key("volume").integer(e.volume)
        .key("price").money(e.price)
        .key("amount").money(e.amount)
        .key("commission").money(e.commission)
        .key("created_at").integer(e.t)
        .close_object();
}

std::string exec_json(const Exec &e, const Order &o) {
    std::string out;
    json::Writer w(out);
    write_exec(w, e, o);
    return out;
}

// Commissions round half_up, slippage rounds up against the order, and the shares a tick offers
// round down so that the ratio is not exceeded.
enum class Rounding { half_up, up, down };

// n * ratio as a whole number (of cents, of shares), rounded as asked, exact for the ratio as
// written: the shortest decimal that reads back as the same double (what
// std::to_chars gives), a whole mantissa over a power of ten, multiplied in
// 128 bits (a double product loses exact halves: 5000 * 0.0003 is
// 1.4999999999999998). ratio is in 0..1.
long long times_ratio(long long n, double ratio, Rounding rounding) {
    // The range test is negated so that a NaN ratio, which fails every comparison, also gives 0.
    if (!(ratio > 0 && ratio <= 1) || n <= 0) return 0;
    char text[32];  // "d.dddddddddddddddde-ddd"
    char *end = std::to_chars(text, text + sizeof text, ratio, std::chars_format::scientific).ptr;
    const char *e = std::find(text, end, 'e');
    // For 0.0003 the text is "3e-04": mantissa 3, no digits after the point, exponent -4, so
    // places becomes 4. With n = 5000 the product is 15000 over 10000, which leaves 1 and a rest
    // of 5000, and half_up makes it 2.
    Wide mantissa = 0;
    int places = 0;
    for (const char *c = text; c < e; ++c) {
        if (*c == '.') continue;
        mantissa = mantissa * 10 + (*c - '0');
        places += c > text + 1;  // a digit after the point
    }
    int exponent = 0;
    // std::from_chars accepts a leading minus but not a plus, so the plus of a ratio of 1
    // ("1e+00") has to be stepped over.
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    places -= exponent;  // >= 0, as ratio <= 1
    Wide product = Wide{n} * mantissa;
    // The product is under 2^63 * 1e17 < 1e36 (17 digits at most): less than half of 10^37.
    if (places >= 37) return rounding == Rounding::up;
    // With places at most 36 the unit fits in 128 bits, and so does twice the rest below.
    Wide unit = 1;
    for (int i = 0; i < places; ++i) unit *= 10;
    Wide whole = product / unit, rest = product % unit;
    if (rounding == Rounding::half_up ? 2 * rest >= unit : rounding == Rounding::up && rest > 0) ++whole;
    return static_cast<long long>(whole);  // at most n
}

}  // namespace

Cents Rules::commission(Cents amount) const {
    // try_fill calls this once per fill, so an order filled in three parts can pay the minimum
    // three times. An amount of 5000 cents at 0.0003 costs 2 cents, or 500 when commission_min is
    // 500.
    return std::max(times_ratio(amount, commission_ratio, Rounding::half_up), commission_min);
}

Cents Rules::slipped(Cents price, bool buy) const {
    if (!(slippage > 0)) return price;
    // A price of 1000 cents with slippage 0.0001 moves by 0.1 cent, rounded up to 1: a buy matches
    // at 1001 and a sell at 999. A sell is held at 1 cent or more.
    Cents by = std::max<Cents>(1, times_ratio(price, slippage, Rounding::up));  // at least a cent
    return buy ? price + by : std::max<Cents>(1, price - by);
}

long long Rules::tradable(long long volume) const {
    return times_ratio(volume, transaction_ratio, Rounding::down);
}

long long Account::next(const Prices &p, long long base) const {
    long long best = kNever;
    for (std::size_t i : open) {
        const Order &o = orders[i];
        // The search starts after the order's creation, so an order never matches in the run loop
        // at the instant it was placed. fire applies the same rule, and the two must agree or the
        // loop would stop at instants where nothing can fill. With no open order the result stays
        // kNever.
        best = std::min(best, p.first_at_or_after(p.series[o.series], std::max(base, o.created + 1)));
    }
    return best;
}

void Account::fire(Prices &p, long long at, Produced &out) {
    // try_fill erases from open while this loop runs, which would invalidate its iterators, so it
    // walks a copy. The copy keeps the oldest order first, which gives earlier orders the first
    // claim on a tick's limited volume.
    std::vector<std::size_t> candidates = open;  // a fill leaves open
    for (std::size_t i : candidates) {
        if (orders[i].created >= at) continue;
        if (const Tick *k = p.tick_at(p.series[orders[i].series], at)) try_fill(p, i, *k, at, out);
    }
}

void Account::release(Order &o) {
    // A sell frees volume - filled shares, so this must run before filled is raised for the fill
    // in hand. It must also run just once per order, when the order leaves open, as a second call
    // would free a sell's shares twice.
    if (o.buy) {
        frozen = std::max<Cents>(0, frozen - o.frozen_cash);
        o.frozen_cash = 0;
    } else {
        positions[o.series].frozen -= o.volume - o.filled;
    }
}

long long Account::untaken(std::size_t series, const Tick &k) {
    Taken &t = taken[series];
    // A tick with another time starts a new count. If a tick of 1000 shares at ratio 0.1 offers
    // 100 and one order took 60, the next order of that series gets 40.
    if (t.t != k.t) t = Taken{k.t, 0};
    return rules.tradable(k.volume) - t.volume;
}

// Fills the rest of order i at tick k when its price allows, or under a
// transaction_ratio the part of it that the tick's volume leaves (nothing when
// that is 0); appends the events. A part that the free cash cannot pay (a
// buy's cost with commission, a sell's commission beyond its proceeds) is not
// filled and the rest is rejected: cash never goes negative.
void Account::try_fill(const Prices &p, std::size_t i, const Tick &k, long long at, Produced &out) {
    Order &o = orders[i];
    // Slippage is applied before the limit is tested, so a fill never breaks the limit. A buy
    // limited to 1000 with an ask of 999 and slippage 0.002 would match at 1001, so it stays open.
    Cents px = rules.slipped(reference(p, rules, k.price, o.buy), o.buy);
    if (!o.market && (o.buy ? px > o.limit : px < o.limit)) return;
    long long rest = o.volume - o.filled, vol = rest;
    if (rules.transaction_ratio > 0) {
        vol = std::min(rest, untaken(o.series, k));
        // With the tick's share used up the order is left open and tries again at a later tick.
        if (vol <= 0) return;
    }
    Position &pos = positions[o.series];
    // The new figures, computed wide and checked before anything changes.
    Wide amount = Wide{px} * vol;
    // Commission takes an amount in Cents, so it is computed only for one within kMaxFigure. A
    // larger amount is rejected by the checks below whatever its fee.
    Cents fee = amount <= kMaxFigure ? rules.commission(static_cast<Cents>(amount)) : kMaxFigure;
    // What this order may spend: the free cash and its own reservation.
    Wide free = Wide{cash} - frozen + (o.buy ? o.frozen_cash : 0);
    Wide new_cash = o.buy ? Wide{cash} - amount - fee : Wide{cash} + amount - fee;
    // The order's own reservation counts as spendable for a buy, since it was set aside for this
    // fill. A sell can fail here too, when a minimum commission exceeds both its proceeds and the
    // free cash.
    if ((o.buy ? free - amount - fee : free + amount - fee) < 0)
        return close(i, OrderState::rejected, at, "insufficient cash at fill", out);
    Wide new_volume = o.buy ? Wide{pos.volume} + vol : Wide{pos.volume} - vol;
    // The sold share of the cost; exact when the position closes.
    Wide removed = o.buy || pos.volume == 0 ? 0 : Wide{pos.cost} * vol / pos.volume;
    // Selling 100 of 300 shares that cost 1000 cents removes 333 and leaves 667. Selling the other
    // 200 then removes 667 * 200 / 200, all that is left, so the rounding of partial sales does
    // not remain as cost.
    Wide new_cost = new_volume == 0 ? 0 : o.buy ? Wide{pos.cost} + amount : Wide{pos.cost} - removed;
    Wide new_realized = o.buy ? Wide{pos.realized} : Wide{pos.realized} + amount - removed;
    auto fits = [](Wide v) { return v >= -kMaxFigure && v <= kMaxFigure; };
    if (!fits(amount) || !fits(new_cash) || !fits(new_volume) || !fits(new_cost) || !fits(new_realized) ||
        !fits(Wide{fees} + fee))
        return close(i, OrderState::rejected, at, "amount out of range", out);
    if (vol == rest) {
        // This comes before filled is raised below, because release works out a sell's frozen
        // shares from what is still unfilled.
        release(o);
    } else if (o.buy) {
        // The part's share of the reservation is freed; what stays reserved
        // for the rest is at most the cash that no other order reserves.
        Wide keep = o.frozen_cash - Wide{o.frozen_cash} * vol / rest;
        // A buy of 10 shares that reserves 1020 cents and fills 4 frees 408 and keeps 612. If the
        // fill used up more cash than that share, the keep shrinks so that all reservations
        // together stay within the new cash.
        keep = std::min(keep, new_cash - (Wide{frozen} - o.frozen_cash));  // >= 0: checked above
        frozen -= o.frozen_cash - static_cast<Cents>(keep);
        o.frozen_cash = static_cast<Cents>(keep);
    } else {
        // The sold shares leave frozen and volume together, so the shares available to other sells
        // do not change.
        pos.frozen -= vol;
    }
    // untaken has already set this entry to the current tick, so the addition counts against the
    // right one.
    if (rules.transaction_ratio > 0) taken[o.series].volume += vol;
    cash = static_cast<Cents>(new_cash);
    pos.volume = static_cast<long long>(new_volume);
    pos.cost = static_cast<Cents>(new_cost);
    pos.realized = static_cast<Cents>(new_realized);
    fees += fee;
    o.filled += vol;
    o.filled_amount += static_cast<Cents>(amount);
    o.commission += fee;
    o.updated = at;
    if (vol == rest) {
        o.state = OrderState::filled;
        std::erase(open, i);
    }
    std::string id = "e";  // appended, not "e" + ...: gcc 12 warns falsely on that (-Wrestrict)
    // Executions are only appended, so ids run e1, e2 and so on, one above the index in execs.
    id += std::to_string(execs.size() + 1);
    execs.push_back(Exec{std::move(id), i, vol, px, static_cast<Cents>(amount), fee, at});
    out.add("execution_report", [&](json::Writer &w) { write_exec(w, execs.back(), o); });
    out.add("order_status", [&](json::Writer &w) { write_order(w, o); });
}

void Account::close(std::size_t i, OrderState state, long long now, const char *reason, Produced &out) {
    Order &o = orders[i];
    // Parts filled earlier stay booked. Only the reservation for the unfilled rest is returned.
    release(o);
    o.state = state;
    o.reason = reason;
    o.updated = now;
    std::erase(open, i);
    out.add("order_status", [&](json::Writer &w) { write_order(w, o); });
}

void Account::cancel_open(long long now, const char *reason, Produced &out) {
    // close erases from open, so the loop needs its own copy of the indices.
    std::vector<std::size_t> all = open;
    for (std::size_t i : all) close(i, OrderState::canceled, now, reason, out);
}

template <class Pick>
Reply Account::cancel_where(long long now, Pick pick) {
    Reply r;
    std::vector<std::size_t> all = open;
    for (std::size_t i : all)
        if (pick(orders[i])) close(i, OrderState::canceled, now, "", r.events);
    return r;
}

Wide Account::market_value(Prices &p, long long now) {
    Wide mv = 0;
    // place_order creates an entry for a symbol even when the order is then rejected, and a
    // sold-out position keeps its entry, so entries without shares are passed over and need no
    // price.
    for (auto &[series, pos] : positions)
        if (pos.volume) mv += Wide{pos.volume} * p.last_price(p.series[series], now);
    return mv;
}

int Account::count(OrderState s) const {
    // Orders stay in the vector after they end, so this counts over the account's whole life.
    return static_cast<int>(std::count_if(orders.begin(), orders.end(), [s](const Order &o) { return o.state == s; }));
}

Reply Account::place_order(Prices &p, const json::Value &req, long long now) {
    // A malformed request returns early and leaves no order behind. A well-formed one that lacks
    // cash, shares or a price is still recorded, with an id and the state rejected.
    Reply r;
    Series *s = one_symbol(p, req, r);
    if (!s) return r;
    Order o;
    o.symbol = s->name;
    o.series = p.index(*s);
    const std::string *side = text_field(req, "side");
    if (!side || (*side != "buy" && *side != "sell")) return bad("side must be \"buy\" or \"sell\"");
    o.buy = *side == "buy";
    auto vol = req.get("volume");
    // The bound of 1e12 lies well within the whole numbers a double holds exactly, so the
    // conversion below loses nothing. NaN is refused because it differs from its own floor.
    if (!vol || vol->type != json::Value::number || vol->n < 1 || vol->n > 1e12 || vol->n != std::floor(vol->n))
        return bad("volume must be a whole number >= 1");
    o.volume = static_cast<long long>(vol->n);
    auto price = req.get("price");
    const std::string *type = text_field(req, "order_type");
    if (req.get("order_type") && !type) return bad("order_type must be \"market\" or \"limit\"");
    // Without an order_type, a given price makes it a limit order and no price a market order. An
    // explicit market order ignores any price and keeps limit at 0.
    o.market = type ? *type == "market" : !price;
    if (type && *type != "market" && *type != "limit") return bad("order_type must be \"market\" or \"limit\"");
    if (!o.market) {
        if (!price || price->type != json::Value::number || !(price->n >= 0.005 && price->n <= 1e9))
            return bad("a limit order needs a price of at least 0.01");
        o.limit = to_cents(price->n);
    }
    if (auto id = req.get("cl_ord_id")) {
        if (id->type != json::Value::string) return bad("cl_ord_id must be a text");
        o.cl_ord_id = id->s;
    }
    // The id is one above the index the order is about to get: the first order is o1.
    o.id = "o" + std::to_string(orders.size() + 1);
    o.created = o.updated = now;
    const Tick *last = p.last_at_or_before(*s, now);
    Position &pos = positions[o.series];
    auto reject = [&](const char *why) {
        o.state = OrderState::rejected;
        o.reason = why;
    };
    if (o.market && !last) {
        reject("no price yet");
    } else if (o.buy) {
        // A market buy reserves 2% over its expected price for the move until it fills.
        Cents expected = o.market ? rules.slipped(reference(p, rules, last->price, true), true) : o.limit;
        // Adding 99 before the division rounds up: 1000 cents reserve 1020 a share, and 1 cent
        // reserves 2.
        Cents per_share = o.market ? (expected * 102 + 99) / 100 : expected;
        Wide cost = Wide{per_share} * o.volume, free = cash - frozen;
        // The commission only of a cost the cash could pay: no overflow on the way.
        Wide need = cost > free ? cost : cost + rules.commission(static_cast<Cents>(cost));
        if (need > free) {
            reject("insufficient cash");
        } else {
            o.frozen_cash = static_cast<Cents>(need);
            frozen += o.frozen_cash;
        }
    } else if (o.volume > pos.volume - pos.frozen) {
        reject("insufficient position");
    } else {
        // Freezing the shares keeps two open sells from promising the same ones. With 100 held and
        // 60 frozen, a sell of 50 is rejected and one of 40 is accepted.
        pos.frozen += o.volume;
    }
    orders.push_back(std::move(o));
    std::size_t i = orders.size() - 1;
    // The body is taken before any cancel or match below, so the reply shows the order as new or
    // rejected. What happens to it at once follows as further events.
    r.body = order_json(orders[i]);
    r.events.add("order_status", r.body);
    if (orders[i].state == OrderState::open) {
        // The index must be in open before close or try_fill runs, since both remove it from
        // there.
        open.push_back(i);
        if (day_orders && !p.before_close(now))  // its day is over
            close(i, OrderState::canceled, now, "day end", r.events);
        else if (rules.match_mode == kMatchCurrentPrice && last && p.trading_at(now))  // never off the sessions
            try_fill(p, i, *last, now, r.events);
    }
    return r;
}

Reply Account::cancel_orders(Prices &, const json::Value &req, long long now) {
    std::vector<std::string> ids;
    // A list in order_ids takes precedence, and order_id is read only when there is none.
    if (auto v = req.get("order_ids"); v && v->type == json::Value::array) {
        for (auto &item : v->items) {
            if (item.type != json::Value::string) return bad("order_ids must be texts");
            ids.push_back(item.s);
        }
    } else if (auto id = text_field(req, "order_id")) {
        ids.push_back(*id);
    } else {
        return bad("order_ids (a list) or order_id is required");
    }
    // Only open orders are searched, so ids that are unknown or belong to ended orders are passed
    // over without an error.
    return cancel_where(now, [&](const Order &o) { return std::find(ids.begin(), ids.end(), o.id) != ids.end(); });
}

Reply Account::cancel_all_orders(Prices &, const json::Value &req, long long now) {
    const std::string *sym = text_field(req, "symbol");
    return cancel_where(now, [&](const Order &o) { return !sym || o.symbol == *sym; });
}

std::vector<std::string> Account::orders_where(const json::Value &req, bool only_open) const {
    const std::string *sym = text_field(req, "symbol");
    std::vector<std::string> out;
    for (auto &o : orders)
        if ((!only_open || o.state == OrderState::open) && (!sym || o.symbol == *sym)) out.push_back(order_json(o));
    return out;
}

Reply Account::get_orders(Prices &, const json::Value &req, long long) {
    return {0, list_json("orders", orders_where(req, false)), {}};
}

Reply Account::get_unfinished_orders(Prices &, const json::Value &req, long long) {
    return {0, list_json("orders", orders_where(req, true)), {}};
}

Reply Account::get_execution_reports(Prices &, const json::Value &req, long long) {
    const std::string *sym = text_field(req, "symbol"), *id = text_field(req, "order_id");
    std::vector<std::string> out;
    for (auto &e : execs) {
        // The stored index stays valid because orders are appended and never removed or reordered.
        const Order &o = orders[e.order];
        if ((!sym || o.symbol == *sym) && (!id || o.id == *id)) out.push_back(exec_json(e, o));
    }
    return {0, list_json("execution_reports", out), {}};
}

Reply Account::get_cash(Prices &p, const json::Value &, long long now) {
    // Cash includes the frozen part, so reserving money for an order changes available but not
    // nav.
    Wide mv = market_value(p, now), nav = cash + mv;
    std::string out;
    json::Writer(out)
        .open_object()
        .key("initial").money(initial)
        .key("balance").money(cash)
        .key("frozen").money(frozen)
        .key("available").money(cash - frozen)
        .key("market_value").money(mv)
        .key("nav").money(nav)
        .key("pnl").money(nav - initial)
        .key("commission").money(fees)
        .close_object();
    return {0, std::move(out), {}};
}

Reply Account::get_positions(Prices &p, const json::Value &req, long long now) {
    const std::string *sym = text_field(req, "symbol");
    std::vector<std::string> out;
    for (auto &[series, pos] : positions) {
        Series &s = p.series[series];
        // Skipping empty positions also keeps the average cost below from dividing by zero.
        if (pos.volume == 0 || (sym && s.name != *sym)) continue;
        Cents price = p.last_price(s, now);
        Wide mv = Wide{price} * pos.volume;
        std::string item;
        json::Writer(item)
            .open_object()
            .key("symbol").text(s.name)
            .key("volume").integer(pos.volume)
            .key("available").integer(pos.volume - pos.frozen)
            .key("avg_cost").number(static_cast<double>(pos.cost) / 100.0 / static_cast<double>(pos.volume))
            .key("price").money(price)
            .key("market_value").money(mv)
            .key("unrealized_pnl").money(mv - pos.cost)
            .key("realized_pnl").money(pos.realized)
            .close_object();
        out.push_back(std::move(item));
    }
    return {0, list_json("positions", out), {}};
}

}  // namespace kqsim
