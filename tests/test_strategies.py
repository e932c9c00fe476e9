"""The strategy interface (c_sdk_research.strategy.Strategy) and the shipped
strategies of examples/strategies: the Params convention, construction,
subscriptions, which handlers take which events, and what buy and hold and
mean reversion trade, each run in a backtest of its own process state."""

import dataclasses
import math
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research import host  # noqa: E402
from c_sdk_research.backtest import backtest_of, run_backtest  # noqa: E402
from c_sdk_research.settings import Settings  # noqa: E402
from c_sdk_research.strategy import Strategy, import_file, shipped_strategies  # noqa: E402

ONE_DAY = Settings("2026-01-05", "2026-01-05", symbols=("SHSE.600000", "SZSE.000001"))


def shipped(file, name):
    return getattr(import_file(shipped_strategies() / file), name)


Crossover = shipped("crossover.py", "Crossover")
BuyAndHold = shipped("buy_and_hold.py", "BuyAndHold")
MeanReversion = shipped("mean_reversion.py", "MeanReversion")


@pytest.mark.parametrize("strategy, values, error, text", [
    (Crossover, {"fast": 0}, ValueError, "fast must be at least 1, not 0"),
    (Crossover, {"fast": 20, "slow": 20}, ValueError, "slow must be more than fast (20), not 20"),
    (Crossover, {"budget": 1.0000001}, ValueError, "budget must be in (0, 1], not 1.0000001"),
    (Crossover, {"budget": 0.0}, ValueError, "budget must be in (0, 1], not 0.0"),
    (Crossover, {"fast": "5"}, TypeError, "fast must be a whole number, not '5'"),
    (Crossover, {"fast": 5.0}, TypeError, "fast must be a whole number, not 5.0"),
    (Crossover, {"budget": True}, TypeError, "budget must be a number, not True"),
    (MeanReversion, {"window": 1}, ValueError, "window must be at least 2, not 1"),
    (MeanReversion, {"entry": 2.0, "exit": -2.0}, ValueError, "exit must be more than -entry (-2.0), not -2.0"),
], ids=["fast-0", "slow-equal", "budget-over", "budget-0", "text", "float-for-int", "bool", "window", "exit"])
def test_params_name_the_field_of_a_wrong_type_or_an_invalid_value(strategy, values, error, text):
    with pytest.raises(error) as raised:
        strategy.Params(**values)
    assert str(raised.value) == text


def test_params_are_frozen_take_a_whole_number_for_a_float_and_belong_to_their_class():
    params = Crossover.Params(budget=1)  # the upper bound itself, as an int
    assert params.budget == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        params.fast = 3
    with pytest.raises(TypeError, match=r"Crossover: params must be Crossover.Params, not Params"):
        Crossover(params=MeanReversion.Params())
    with pytest.raises(TypeError, match="symbols is a sequence of names"):
        BuyAndHold(symbols="SHSE.600000")
    assert Crossover(("A", "B")).params == Crossover.Params()


def test_subscriptions_default_to_ticks_and_minute_bars_and_a_backtest_adds_the_bars():
    assert Crossover(("A", "B")).subscriptions() == [("A,B", "tick:noquotes"), ("A,B", "60s")]  # reads no quotes

    class TicksOnly(Strategy):
        frequencies = ("tick",)

    assert TicksOnly(("A",)).subscriptions() == [("A", "tick")]
    assert backtest_of(TicksOnly)(("A",)).subscriptions() == [("A", "tick"), ("A", "60s")]


class TickKeeper(Strategy):
    """Keeps the document of every tick it is handed."""

    frequencies = ("tick",)

    def __init__(self, symbols=(), params=None):
        super().__init__(symbols, params)
        self.ticks = []

    def on_tick(self, tick):
        self.ticks.append(tick.data)


class QuotelessKeeper(TickKeeper):
    reads_quotes = False


@pytest.mark.parametrize("keeper", [TickKeeper, QuotelessKeeper])
def test_ticks_come_whole_unless_the_strategy_reads_no_quotes_then_without_them_alone(sim, keeper):
    summary, strategy = run_backtest(ONE_DAY, keeper)
    assert summary["finished"] and strategy.subscriptions()[0][1] == ("tick" if keeper.reads_quotes else "tick:noquotes")
    start, end = ONE_DAY.range_ms()
    whole = [t for s in ONE_DAY.symbols for t in host.last_ticks(s, 10_000)  # the day's ticks, as history has them
             if start <= t.created_at <= end]
    assert len(whole) == 2 * 4800 and all(t.quotes for t in whole)  # 4 hours of 3-second ticks
    expected = [t.data if keeper.reads_quotes else {k: v for k, v in t.data.items() if k != "quotes"} for t in whole]
    key = lambda d: (d["created_at"], d["symbol"])  # noqa: E731
    assert sorted(strategy.ticks, key=key) == sorted(expected, key=key)


class QuotedCrossover(Crossover):
    reads_quotes = True


def test_the_crossover_without_quotes_books_every_figure_as_with_them(sim):
    assert not Crossover.reads_quotes
    week = Settings("2026-01-05", "2026-01-09")
    lean, lean_strategy = run_backtest(week, Crossover)
    full, full_strategy = run_backtest(week, QuotedCrossover)
    assert lean_strategy.subscriptions()[0][1] == "tick:noquotes" and full_strategy.subscriptions()[0][1] == "tick"
    assert lean["fills"] > 10 and lean["events"] == full["events"]
    timing = {"seconds", "settings", "versions"}
    assert {k: v for k, v in lean.items() if k not in timing} == {k: v for k, v in full.items() if k not in timing}
    for books in ("trades", "daily", "daily_prices", "round_trips", "first_prices", "prices", "cash", "holdings"):
        assert getattr(lean_strategy.ledger, books) == getattr(full_strategy.ledger, books), books


class Recorder(Strategy):
    """Takes every kind of event and notes the order in which they came."""

    def __init__(self, symbols=(), params=None):
        super().__init__(symbols, params)
        self.seen = []

    def note(self, kind):
        if not self.seen or self.seen[-1] != kind:
            self.seen.append(kind)

    def on_start(self):
        self.note("start")
        self.schedule("1d", "10:00:00")

    def on_tick(self, tick):
        self.note("tick")
        if self.events["tick"] == 1:
            self.buy(tick.symbol, 100)

    def on_bar(self, bar):
        self.note("bar")

    def on_order(self, order):
        self.note("order")
        self.order_events = getattr(self, "order_events", 0) + 1

    def on_fill(self, report):
        self.note("fill")
        assert self.position(report.symbol) == 100  # booked before the handler runs

    def on_timer(self, event):
        self.note("timer")
        assert (event.date_rule, event.time_rule) == ("1d", "10:00:00")

    def on_end(self):
        self.note("end")


def test_each_handler_takes_its_events_and_start_and_end_come_once(sim):
    summary, strategy = run_backtest(ONE_DAY, Recorder)
    assert summary["finished"] and not summary["mismatches"]
    seen = strategy.seen
    assert seen[0] == "start" and seen[1] == "tick" and seen[-1] == "end"
    assert seen.count("start") == seen.count("end") == 1 and seen.count("fill") == 1 and seen.count("timer") == 1
    assert "bar" in seen and "order" in seen
    assert strategy.order_events == strategy.events["order_status"] and strategy.orders_placed == 1


def test_buy_and_hold_buys_each_symbol_once_at_its_first_price_and_holds(sim):
    summary, strategy = run_backtest(Settings("2026-01-05", "2026-01-09"), BuyAndHold)
    assert summary["finished"] and not summary["mismatches"]
    trades = strategy.ledger.trades
    assert [t.side for t in trades] == ["buy", "buy"] and {t.symbol for t in trades} == {"SHSE.600000", "SZSE.000001"}
    part = 1_000_000 / 2 * (1 - 0.025)
    for t in trades:
        first = strategy.ledger.first_prices[t.symbol] / 100
        assert t.volume == math.floor(part / first / 100) * 100  # whole lots of the part at the first price
    held = sum(t.volume * strategy.ledger.prices[t.symbol] for t in trades)
    assert strategy.ledger.nav() == strategy.ledger.cash + held
    assert summary["final_nav"] == pytest.approx(strategy.ledger.nav() / 100)


def test_mean_reversion_buys_with_limit_orders_filled_at_their_limit_or_better(sim):
    summary, strategy = run_backtest(Settings("2026-01-05", "2026-01-09"), MeanReversion,
                                     MeanReversion.Params(window=20, entry=1.5))
    assert summary["finished"] and not summary["mismatches"] and summary["fills"] > 0
    orders = {o.order_id: o for o in host.orders()}
    buys = [o for o in orders.values() if o.side == "buy"]
    assert buys and all(o.order_type == "limit" for o in buys)
    for t in strategy.ledger.trades:
        if t.side == "buy":
            assert t.price <= host.cents(orders[t.order_id].price)
    assert summary["canceled"] > 0  # orders left open at the next bar are replaced
