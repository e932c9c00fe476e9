"""The text of the market's payloads and responses, byte for byte.

A two-day CSV replay with fixed orders runs as a backtest; every event
payload (ticks, bars, order statuses, execution reports, the end of the
backtest) and the responses of the history, quote and account queries made
along the way are compared with sim/tests/golden/payloads.txt. The writer of
those payloads may change how it works, never what it writes.

Regenerate the golden text (only when a payload gains a key on purpose):

    KQSIM_LIB=.../libkqsdk.so python sim/tests/test_payloads.py --write

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import ctypes as C
import datetime as dt
import json
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "sim" / "python"))
import kqsim  # noqa: E402

LIB = os.environ.get("KQSIM_LIB")
pytestmark = pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set")
GOLDEN = Path(__file__).resolve().parent / "golden" / "payloads.txt"

CALLBACK = C.CFUNCTYPE(None, C.c_char_p, C.POINTER(C.c_char), C.c_int)
BUFFER = (C.c_int, [C.c_char_p, C.c_int, C.POINTER(C.c_void_p), C.POINTER(C.c_int)])
BUFFER_FUNCTIONS = ("kqi_last_tick_pb", "kqi_current_price_pb", "kqi_history_ticks_pb", "kqi_history_bars_pb",
                    "kqi_place_order_pb", "kqi_get_orders_pb", "kqi_get_unfinished_orders_pb",
                    "kqi_get_execution_reports_pb", "kqi_get_cash_pb", "kqi_get_positions_pb",
                    "kqi_get_account_status_pb")
PROTOS = {
    "kqi_set_event_callback_pb": (C.c_int, [CALLBACK]),
    "kqi_run": (C.c_int, []),
    "kqi_set_serv_addr": (None, [C.c_char_p]),
    "kqi_subscribe": (C.c_int, [C.c_char_p, C.c_char_p, C.c_bool]),
    "kqi_current_pb": (C.c_int, [C.c_char_p, C.c_bool, C.c_char_p, C.POINTER(C.c_void_p), C.POINTER(C.c_int)]),
    "kqi_cancel_orders_pb": (C.c_int, [C.c_char_p, C.c_int]),
    "kqi_set_backtest_config": (C.c_int, [C.c_char_p, C.c_char_p, *[C.c_double] * 7, *[C.c_int] * 3]),
    "kqi_set_backtest_intraday": (None, [C.c_int]),
    **{fn: BUFFER for fn in BUFFER_FUNCTIONS},
}
TZ = dt.timezone(dt.timedelta(hours=8))
DAYS = ("2026-01-05", "2026-01-06")  # Monday and Tuesday
# Seconds of the day (UTC+8) with ticks: both opens, before and after the
# lunch break, and the last ones before the close. 15:00:00 itself is outside.
SECONDS = [9 * 3600 + 30 * 60 + 20 * i for i in range(19)] + \
          [11 * 3600 + 29 * 60 + 20 * i for i in range(3)] + \
          [13 * 3600 + 20 * i for i in range(7)] + \
          [14 * 3600 + 59 * 60 + 20 * i for i in range(3)]


def fixture_csv():
    """The replayed file: two symbols over two days, a 2:1 split of AAA on the
    second day, prices whose cents exercise every money form (12, 12.5,
    12.05), columns in an unusual order, both time forms, a comment, a blank
    line, a CRLF line and rows out of time order."""
    rows = []
    for d, day in enumerate(DAYS):
        midnight = dt.datetime.fromisoformat(day).replace(tzinfo=TZ)
        for i, sec in enumerate(SECONDS):
            at = midnight + dt.timedelta(seconds=sec)
            for s, symbol in enumerate(("AAA", "BBB.X")):
                cents = (1200 + 7 * i - 13 * (i % 4) + 45 * d) if s == 0 else (98765 + 110 * (i % 5) - 3 * i)
                factor = 1.0
                if s == 0 and d == 1:
                    cents, factor = cents // 2, 2.0
                price = f"{cents // 100}.{cents % 100:02d}".rstrip("0").rstrip(".") if i % 3 else \
                    f"{cents / 100:.2f}"
                volume = 100 * (1 + (7 * i + 3 * s + d) % 23) * (1000 if s else 1)
                when = str(int(at.timestamp() * 1000)) if (i + s) % 5 == 0 else f"{at:%Y-%m-%d %H:%M:%S}"
                rows.append(f"{symbol},{when},{volume},{price},{factor:g}")
    rows[3], rows[4] = rows[4], rows[3]  # out of order: the replay sorts by time
    rows[40], rows[45] = rows[45], rows[40]
    rows[10] += "\r"
    return "# payload fixture\nsymbol,time,volume,price,adj_factor\n" + "\n".join(rows[:20]) + "\n\n" + \
        "\n".join(rows[20:]) + "\n"


def ms(text):
    return int(dt.datetime.fromisoformat(text).replace(tzinfo=TZ).timestamp() * 1000)


class Session:
    """Runs the fixed scenario and collects every payload and response as
    (label, bytes), in the order they happened."""

    def __init__(self, lib):
        self.lib, self.out, self.ticks = lib, [], 0
        self.callback = CALLBACK(self.on_event)

    def buffer(self, fn, request):
        req = request if isinstance(request, bytes) else json.dumps(request).encode()
        res, n = C.c_void_p(), C.c_int()
        status = getattr(self.lib, fn)(req, len(req), C.byref(res), C.byref(n))
        self.out.append((f"{fn} {status} {req.decode()}", C.string_at(res.value, n.value) if res.value else b""))

    def current(self, symbols, fields):
        res, n = C.c_void_p(), C.c_int()
        status = self.lib.kqi_current_pb(symbols, False, fields, C.byref(res), C.byref(n))
        self.out.append((f"kqi_current_pb {status} {symbols.decode()} {fields.decode()}", C.string_at(res.value, n.value)))

    def order(self, **request):
        self.buffer("kqi_place_order_pb", request)

    def queries(self, day):
        start = ms(f"{day} 09:30:00")
        for request in ({"symbol": "AAA", "count": 4}, {"symbol": "AAA", "start": ms("2026-01-05 11:29:00")},
                        {"symbol": "BBB.X", "start": f"{day} 09:30:00", "end": start + 40_000}):
            self.buffer("kqi_history_ticks_pb", request)
        for request in ({"symbol": "AAA"}, {"symbol": "AAA", "frequency": "1d"},
                        {"symbol": "BBB.X", "frequency": "30s", "count": 3, "start": start}):
            self.buffer("kqi_history_bars_pb", request)
        self.buffer("kqi_last_tick_pb", {"symbols": "AAA,BBB.X"})
        self.buffer("kqi_current_price_pb", {})
        self.current(b"", b"")
        self.current(b"BBB.X", b"symbol,price,quotes,cum_amount")
        for fn in ("kqi_get_cash_pb", "kqi_get_positions_pb", "kqi_get_orders_pb", "kqi_get_unfinished_orders_pb",
                   "kqi_get_execution_reports_pb", "kqi_get_account_status_pb"):
            self.buffer(fn, {})
        self.buffer("kqi_get_execution_reports_pb", {"symbol": "AAA"})

    def on_event(self, name, data, length):
        name = name.decode()
        payload = C.string_at(data, length)
        self.out.append((name, payload))
        if name != "tick":
            return
        tick = json.loads(payload)
        if tick["symbol"] != "AAA":
            return
        self.ticks += 1
        at = dt.datetime.fromtimestamp(tick["created_at"] / 1000, TZ)
        moment = f"{at:%d %H:%M:%S}"
        if moment == "05 09:30:00":
            self.order(symbol="AAA", side="buy", volume=1000)
            self.order(symbol="BBB.X", side="buy", volume=500, price=900.5, cl_ord_id="resting")
            self.order(symbol="BBB.X", side="sell", volume=100)  # no position: rejected
            self.order(symbol="BBB.X", side="buy", volume=200, cl_ord_id='q"\\\n\t\x01\x1f/é')
        elif moment == "05 09:33:00":
            self.order(symbol="AAA", side="buy", volume=300, price=13.5, cl_ord_id="limit")
        elif moment == "05 09:35:00":
            self.queries("2026-01-05")
        elif moment == "06 09:31:00":
            self.order(symbol="AAA", side="sell", volume=700, order_type="market")
            self.order(symbol="BBB.X", side="buy", volume=100, price=1.0, cl_ord_id="to cancel")
            req = b'{"order_id": "o7"}'
            self.out.append((f"kqi_cancel_orders_pb {self.lib.kqi_cancel_orders_pb(req, len(req))}", b""))
        elif moment == "06 13:01:00":
            self.queries("2026-01-06")


def scenario(lib, sim, path, adjust, match_mode):
    sim.reset()
    lib.kqi_set_serv_addr(b"csv://" + str(path).encode())
    assert sim.market_state() == "on", sim.market_error()
    assert lib.kqi_set_backtest_config(b"2026-01-05", b"2026-01-06", 1_000_000.0, 0.0, 0.0003, 5.0, 0.001, 0.0,
                                       0.0, adjust, match_mode, 0) == 0, sim.backtest_error()
    lib.kqi_set_backtest_intraday(1)
    session = Session(lib)
    lib.kqi_set_event_callback_pb(session.callback)
    for frequency in (b"tick", b"60s", b"1d"):
        assert lib.kqi_subscribe(b"AAA,BBB.X", frequency, False) == 0
    assert lib.kqi_run() == 0
    lib.kqi_set_event_callback_pb(CALLBACK())
    session.queries("2026-01-06")
    return session.out


def collect(lib_path, folder):
    lib = C.CDLL(lib_path)
    for name, (restype, argtypes) in PROTOS.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    sim = kqsim.Simulator(lib_path)
    path = Path(folder) / "payloads.csv"
    path.write_text(fixture_csv(), newline="")
    lines = []
    try:
        for adjust, match_mode in ((1, 0), (2, 1)):
            lines.append(f"== adjust {adjust}, match_mode {match_mode}")
            for label, payload in scenario(lib, sim, path, adjust, match_mode):
                assert b"\n" not in payload  # the writer escapes newlines: one payload per line
                lines.append(f"{label}\t{payload.decode()}")
    finally:
        sim.reset()
    return lines


def test_payloads_are_byte_for_byte_the_golden_text(tmp_path):
    lines = collect(LIB, tmp_path)
    names = {line.split("\t")[0].split(" ")[0] for line in lines}
    assert {"tick", "bar", "order_status", "execution_report", "backtest_finished"} <= names
    expected = GOLDEN.read_text(encoding="utf-8").splitlines()
    for k, (got, want) in enumerate(zip(lines, expected)):
        assert got == want, f"line {k + 1} of {GOLDEN.name} differs"
    assert len(lines) == len(expected)


if __name__ == "__main__":
    import tempfile

    if sys.argv[1:] != ["--write"] or not LIB:
        raise SystemExit("usage: KQSIM_LIB=.../libkqsdk.so python sim/tests/test_payloads.py --write")
    with tempfile.TemporaryDirectory() as folder:
        GOLDEN.parent.mkdir(exist_ok=True)
        GOLDEN.write_text("\n".join(collect(LIB, folder)) + "\n", encoding="utf-8")
    print(f"wrote {GOLDEN}")
