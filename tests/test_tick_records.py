"""The ticks a strategy is handed (c_sdk_research.host.tick_record) and the
ledger's booking of them. A TickRecord decodes only symbol, created_at and
price ahead; every way of reading, writing or printing it must give what
TickLikeDict2 over the whole document gives, checked against documents
written out here, not against another decoder."""

import copy
import decimal
import pathlib
import pickle
import sys

import pytest

import c_sdk

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))
pytest.importorskip("msgspec", reason="msgspec is in examples/requirements.txt")
orjson = pytest.importorskip("orjson", reason="orjson is in examples/requirements.txt")

from c_sdk_research import host  # noqa: E402
from test_host_decoding import same  # noqa: E402  (equal with equal types throughout)

PAYLOAD = (b'{"symbol": "SHSE.600000", "created_at": 1767576600000, "price": 46.32, "open": 46, '
           b'"high": 46.4, "low": -0.0, "cum_volume": 700, "cum_amount": 32424.5, "cum_position": 0, '
           b'"last_volume": 700, "last_amount": 32424, "trade_type": 0, "note": "\\u00e9\\n", '
           b'"quotes": [{"bid_p": 46.31, "bid_v": 800, "ask_p": 46.33, "ask_v": 300}]}')


def document():
    return {"symbol": "SHSE.600000", "created_at": 1767576600000, "price": 46.32, "open": 46, "high": 46.4,
            "low": -0.0, "cum_volume": 700, "cum_amount": 32424.5, "cum_position": 0, "last_volume": 700,
            "last_amount": 32424, "trade_type": 0, "note": "é\n",
            "quotes": [{"bid_p": 46.31, "bid_v": 800, "ask_p": 46.33, "ask_v": 300}]}


PROPERTIES = ["quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume", "cum_amount",
              "cum_position", "last_amount", "last_volume", "trade_type", "receive_local_time"]
T = c_sdk.TickLikeDict2


def store(t, key, value):
    t[key] = value


# each a sequence of steps; every step's result and the document after the
# last one must be the same for the lazy record and for the eager one
USES = {
    "the three read ahead, then every property": [lambda t: (t.symbol, t.created_at, t.price)] +
                                                [lambda t, p=p: getattr(t, p) for p in PROPERTIES],
    "another property first, then the three": [lambda t: t.open, lambda t: (t.symbol, t.created_at, t.price)],
    "a key that is no property, and one not there": [lambda t: (t.note, t.bid, t["nope"])],
    "items": [lambda t: (t["price"], t["quotes"], t["symbol"])],
    "str and repr": [str, repr],
    "data, then the three": [lambda t: t.data, lambda t: (t.symbol, t.price)],
    "attribute write, then read": [lambda t: setattr(t, "price", 1.5), lambda t: (t.price, t["price"])],
    "item write of a read-ahead key": [lambda t: store(t, "symbol", "A"), lambda t: t.symbol],
    "property setter and getter called directly": [lambda t: T.symbol.fset(t, "B"), lambda t: T.price.fget(t),
                                                   lambda t: t.symbol],
    "a new key": [lambda t: setattr(t, "extra", 7), lambda t: (t.extra, t.price)],
    "data replaced": [lambda t: setattr(t, "data", {"price": 3}), lambda t: (t.price, t.symbol, t.data)],
    "the document changed through data": [lambda t: t.data.__setitem__("created_at", 5), lambda t: t.created_at],
    "quotes are the document's own list": [lambda t: t.quotes is t.data["quotes"] and t.quotes is t.quotes],
    "a copy shares the document": [lambda t: copy.copy(t).data is t.data, lambda t: copy.deepcopy(t).data],
    "a pickle gives the document": [lambda t: pickle.loads(pickle.dumps(t)).data],
    "a TickLikeDict2": [lambda t: isinstance(t, T)],
}


@pytest.mark.parametrize("steps", USES.values(), ids=USES.keys())
def test_a_tick_record_is_a_tick_like_dict2_over_its_whole_document(steps):
    lazy, eager = host.tick_record(PAYLOAD), T(document())
    assert type(lazy) is host.TickRecord
    for step in steps:
        got, want = step(lazy), step(eager)
        assert same(got, want), (got, want)
    assert same(lazy.data, eager.data)


def test_the_three_fields_read_ahead_decode_nothing_else(monkeypatch):
    decoded = []
    monkeypatch.setattr(host, "_loads", lambda payload: decoded.append(payload) or orjson.loads(payload))
    tick = host.tick_record(PAYLOAD)
    assert (tick.symbol, tick.created_at, tick.price) == ("SHSE.600000", 1767576600000, 46.32)
    assert decoded == []
    assert tick.high == 46.4 and decoded == [PAYLOAD]
    assert tick.low == -0.0 and tick.price == 46.32 and len(decoded) == 1  # decoded once


# payloads whose three fields are not read ahead: the record is an eager
# TickLikeDict2 over what the whole decoding gives, or the decoding's error
WHOLE = [
    (b"", {}),
    (b"[1, 2]", [1, 2]),
    (b'{"created_at": 123456789012345678901234}', {"created_at": 1.2345678901234569e+23}),  # a float, as orjson
    (b'{"created_at": 9223372036854775808}', {"created_at": 9223372036854775808}),
    (b'{"price": [1], "symbol": "A"}', {"price": [1], "symbol": "A"}),
    (b'{"symbol": {"a": 1}}', {"symbol": {"a": 1}}),
]


@pytest.mark.parametrize("payload, expected", WHOLE)
def test_a_payload_whose_three_fields_cannot_be_read_ahead_is_decoded_whole(payload, expected):
    tick = host.tick_record(payload)
    assert type(tick) is T and same(tick.data, expected)


def test_a_payload_that_is_no_json_fails_as_decoding_it_does():
    for payload in (b'{"symbol": "\\ud800"}', b'{"price": 1', b'{"price": NaN}'):
        with pytest.raises(orjson.JSONDecodeError):
            host.tick_record(payload)


# payloads read ahead: the three as written, with the type written
AHEAD = [
    (b'{"symbol": "A", "created_at": 1, "price": 46}', ("A", 1, 46)),
    (b'{"price": 0.1, "created_at": -9223372036854775808}', (None, -9223372036854775808, 0.1)),
    (b'{"pri\\u0063e": 5e-324, "symbol": "\\u6210\\u4ea4"}', ("成交", None, 5e-324)),
    (b'{"price": 1, "price": 2.5, "symbol": null, "created_at": true}', (None, True, 2.5)),
    (b' {"price" : 1.7976931348623157e308 , "x": [1, {"y": []}]} ', (None, None, 1.7976931348623157e308)),
]


@pytest.mark.parametrize("payload, expected", AHEAD)
def test_the_three_read_ahead_have_the_values_and_types_written(payload, expected):
    tick = host.tick_record(payload)
    assert type(tick) is host.TickRecord
    assert same([tick.symbol, tick.created_at, tick.price], list(expected))
    assert same(tick.data, orjson.loads(payload))


def test_every_simulator_tick_reads_ahead_as_it_decodes_whole():
    golden = ROOT / "sim" / "tests" / "golden" / "payloads.txt"
    ticks = [line.partition("\t")[2].encode() for line in golden.read_text(encoding="utf-8").splitlines()
             if line.partition("\t")[2].startswith('{"symbol"') and '"quotes"' in line]
    assert len(ticks) > 10
    for payload in ticks:
        tick, whole = host.tick_record(payload), orjson.loads(payload)
        assert type(tick) is host.TickRecord
        assert same([tick.symbol, tick.created_at, tick.price], [whole[k] for k in ("symbol", "created_at", "price")])


# --- the ledger's booking of ticks -----------------------------------------------

DAY = 86_400_000
OPEN = 1767576600000  # 2026-01-05 09:30 UTC+8


def exact_cents(price):
    """round(price * 100) as the ledger must give it, computed on the exact
    value of the float: halves to even."""
    product = decimal.Decimal(price) * 100 if price is not None else decimal.Decimal(0)
    float_product = float(product)  # price * 100 in floating point rounds the same way
    return int(decimal.Decimal(float_product).quantize(decimal.Decimal(1), rounding=decimal.ROUND_HALF_EVEN))


def test_ledger_books_the_last_and_first_prices_and_each_days_close():
    ledger = host.Ledger(1_000_000)
    ticks = [("A", OPEN, 10.125), ("B", OPEN, 20.005), ("A", OPEN + 3000, None), ("B", OPEN + 3000, 19.99),
             ("A", OPEN + DAY, 10.5), ("B", OPEN + DAY, 20.0)]
    ledger.book_tick(*ticks[0])
    ledger.book_tick(*ticks[1])
    ledger.fill(c_sdk.ObjectLikeDict2({"symbol": "A", "side": "buy", "volume": 100, "price": 10.125,
                                       "amount": 1012.5, "commission": 0.3, "created_at": OPEN + 1,
                                       "order_id": "o1"}))
    for tick in ticks[2:4]:
        ledger.book_tick(*tick)
    cash = 1_000_000 - round(1012.5 * 100) - 30
    assert ledger.cash == cash
    assert ledger.prices == {"A": 0, "B": exact_cents(19.99)}  # a price of None is 0
    ledger.prices["A"] = 1234  # a price set by hand stands until that symbol's next tick
    ledger.book_tick("B", OPEN + 6000, 19.98)
    assert ledger.prices == {"A": 1234, "B": 1998}
    ledger.book_tick(*ticks[4])  # the next day's first tick books the close of the first
    day = (OPEN + 8 * 3_600_000) // DAY
    assert ledger.daily == [(day, cash, cash + 100 * 1234)]
    assert ledger.daily_prices == [{"A": 1234, "B": 1998}]
    ledger.book_tick(*ticks[5])
    assert ledger.first_prices == {"A": exact_cents(10.125), "B": exact_cents(20.005)} == {"A": 1012, "B": 2000}
    assert ledger.nav() == cash + 100 * 1050
    ledger.close_day()
    assert ledger.daily[-1] == (day + 1, cash, cash + 100 * 1050)


def test_ledger_books_a_tick_from_its_decoded_payload_as_from_its_fields():
    a, b = host.Ledger(0), host.Ledger(0)
    for payload in (PAYLOAD, b'{"symbol": "X", "created_at": 1767663000000, "price": 1.005}'):
        a.tick(orjson.loads(payload))
        tick = host.tick_record(payload)
        b.book_tick(tick.symbol, tick.created_at, tick.price)
    assert a.prices == b.prices == {"SHSE.600000": 4632, "X": exact_cents(1.005)}
    assert a.daily == b.daily and len(a.daily) == 1
