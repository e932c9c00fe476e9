"""History beyond what the seeded market keeps in memory.

The seeded market keeps only the ticks of the current day and of the
history_days before it; what a query asks of earlier days is made again from
the seed. Over a backtest long enough for old days to be dropped, history
must answer exactly what the run loop delivered then.

Needs KQSIM_LIB=/path/to/libkqsdk.so (a build of sim/); skipped otherwise.
"""

import ctypes as C
import datetime as dt
import json
import os

import pytest
from test_market import CALLBACK, lib, sim  # noqa: F401  (the library with its prototypes, the fixtures)

LIB = os.environ.get("KQSIM_LIB")
pytestmark = pytest.mark.skipif(not LIB, reason="KQSIM_LIB not set")

TZ = dt.timezone(dt.timedelta(hours=8))


def call(lib, fn, request):
    req = json.dumps(request).encode()
    res, n = C.c_void_p(), C.c_int()
    assert getattr(lib, fn)(req, len(req), C.byref(res), C.byref(n)) == 0
    return json.loads(C.string_at(res.value, n.value))


def ms(text):
    return int(dt.datetime.fromisoformat(text).replace(tzinfo=TZ).timestamp() * 1000)


@pytest.mark.parametrize("history_days", [0, 3])
def test_history_of_days_no_longer_kept_is_what_the_run_delivered(sim, lib, history_days):
    # Seven trading days over a weekend: by the end the first days have been dropped.
    sim.market(seed=11, symbols=["AAA", "BBB:20"], history_days=history_days)
    assert lib.kqi_set_backtest_config(b"2026-01-05", b"2026-01-13", 1e6, 0.0, 0.0003, 0.0, 0.0, 0.0, 0.0,
                                       0, 0, 0) == 0
    delivered = {"tick": [], "60s": [], "1d": []}
    mondays = []  # (first 60s bar of a Monday, last tick of the Friday before), as the run saw them

    def on_event(name, data, length):
        payload = json.loads(C.string_at(data, length))
        if name == b"tick" and payload["symbol"] == "AAA":
            delivered["tick"].append(payload)
        elif name == b"bar" and payload["symbol"] == "AAA":
            delivered[payload["frequency"]].append(payload)
            day = dt.datetime.fromtimestamp(payload["bob"] / 1000, TZ)
            if payload["frequency"] == "60s" and day.weekday() == 0 and f"{day:%H:%M}" == "09:30" and \
                    len(delivered["tick"]) > 5000:
                friday = [t for t in delivered["tick"] if t["created_at"] < payload["bob"]][-1]
                mondays.append((payload, friday))
                # asked while the run is at Monday's first minute, Friday lies beyond history_days 0 and 1
                last = call(lib, "kqi_history_ticks_pb", {"symbol": "AAA", "end": payload["bob"] - 1, "count": 2})
                assert last["ticks"] == [t for t in delivered["tick"] if t["created_at"] < payload["bob"]][-2:]

    callback = CALLBACK(on_event)
    lib.kqi_set_event_callback_pb(callback)
    assert lib.kqi_subscribe(b"AAA,BBB", b"tick,60s,1d", False) == 0
    assert lib.kqi_run() == 0
    assert len(delivered["1d"]) == 7 and len(mondays) == 1

    # The whole history, old days and kept ones, is what was delivered, to the key.
    # (With history_days 3, history also holds the Friday before the start.)
    since = {"symbol": "AAA", "start": "2026-01-05"}
    assert call(lib, "kqi_history_ticks_pb", since)["ticks"] == delivered["tick"]
    for frequency in ("60s", "1d"):
        bars = call(lib, "kqi_history_bars_pb", {**since, "frequency": frequency})["bars"]
        assert bars == delivered[frequency], frequency
    # A range that starts on a dropped day and ends on a kept one, and one in a dropped day alone.
    for start, end in (("2026-01-08 14:59:00", "2026-01-13 09:31:00"), ("2026-01-06 10:00:00", "2026-01-06 10:01:00")):
        a, b = ms(start), ms(end)
        got = call(lib, "kqi_history_ticks_pb", {"symbol": "AAA", "start": a, "end": b})["ticks"]
        assert got == [t for t in delivered["tick"] if a <= t["created_at"] <= b] and got
    got = call(lib, "kqi_history_bars_pb", {"symbol": "AAA", "start": ms("2026-01-07 09:30:00"), "count": 3,
                                            "end": ms("2026-01-07 09:34:00")})["bars"]
    assert got == delivered["60s"][240 * 2:240 * 2 + 4][-3:]
    # Monday's first bar's pre_close is the Friday's last price, across the weekend.
    for bar, friday in mondays:
        assert bar["pre_close"] == friday["price"]
    assert call(lib, "kqi_last_tick_pb", {"symbols": "AAA"})["ticks"] == [delivered["tick"][-1]]


def test_a_fresh_market_with_the_same_seed_answers_the_same_old_history(sim, lib):
    # Dropped days are made again from the seed: a second market, stopped early,
    # has kept them, and answers the same.
    def history_after(end):
        sim.reset()
        sim.market(seed=3, symbols=["AAA"], history_days=0)
        assert lib.kqi_set_backtest_config(b"2026-01-05", end, 1e6, 0.0, 0.0003, 0.0, 0.0, 0.0, 0.0, 0, 0, 0) == 0
        assert lib.kqi_subscribe(b"AAA", b"tick", False) == 0
        assert lib.kqi_run() == 0
        return call(lib, "kqi_history_ticks_pb", {"symbol": "AAA", "start": "2026-01-05 13:00:00",
                                                  "end": "2026-01-06 09:45:00"})["ticks"]

    early, late = history_after(b"2026-01-06"), history_after(b"2026-01-20")
    assert early and early == late


# --- CSV replay at scale ----------------------------------------------------------

def replay_file(path, symbols, instants, shuffle=False, bad_line=None):
    """Ticks of `symbols` symbols at `instants` 3-second instants of the
    Friday 2 January 2026 (before the clock's default start, so that history
    answers all of them at once); price and volume from the row's place."""
    start = ms("2026-01-02 09:30:00")
    rows = [f"{start + 3000 * k},S{i:04d},{1 + (7 * k + i) % 500 / 100:.2f},{100 * (1 + (k + i) % 9)}"
            for k in range(instants) for i in range(symbols)]
    if shuffle:  # after the first instant (which names the symbols in their order), latest first
        rows = rows[:symbols] + rows[symbols:][::-1]
    if bad_line is not None:
        rows[bad_line - 2] = rows[bad_line - 2].rsplit(",", 2)[0] + ",-1,100"
    path.write_text("time,symbol,price,volume\n" + "\n".join(rows) + "\n")
    return start


def test_a_replay_past_a_million_ticks_and_a_thousand_symbols_is_whole(sim, lib, tmp_path):
    symbols, instants = 1001, 1000  # 1,001,000 ticks, a 32 MB file
    start = replay_file(tmp_path / "big.csv", symbols, instants)
    lib_path = str(tmp_path / "big.csv").encode()
    from_file = {}
    for name in ("S0000", "S0577", "S1000"):
        i = int(name[1:])
        from_file[name] = [(start + 3000 * k, round(1 + (7 * k + i) % 500 / 100, 2), 100 * (1 + (k + i) % 9))
                           for k in range(instants)]
    C.CDLL(LIB).kqi_set_serv_addr(b"csv://" + lib_path)
    assert sim.market_state() == "on", sim.market_error()
    for name, expected in from_file.items():
        ticks = call(lib, "kqi_history_ticks_pb", {"symbol": name})["ticks"]
        assert [(t["created_at"], t["price"], t["last_volume"]) for t in ticks] == expected
        assert ticks[-1]["cum_volume"] == sum(v for _, _, v in expected)  # the day so far, made on request
    last = call(lib, "kqi_last_tick_pb", {})["ticks"]
    assert len(last) == symbols and {t["created_at"] for t in last} == {start + 3000 * (instants - 1)}


def test_a_replay_out_of_order_delivers_what_the_sorted_file_does(sim, lib, tmp_path):
    def run_replay(shuffle):
        sim.reset()
        path = tmp_path / f"r{int(shuffle)}.csv"
        replay_file(path, 40, 30, shuffle=shuffle)
        C.CDLL(LIB).kqi_set_serv_addr(b"csv://" + str(path).encode())
        assert sim.market_state() == "on", sim.market_error()
        assert lib.kqi_set_backtest_config(b"2026-01-02", b"2026-01-02", 1e6, 0.0, 0.0003, 0.0, 0.0, 0.0, 0.0,
                                           0, 0, 0) == 0
        seen = []
        callback = CALLBACK(lambda name, data, length: seen.append((name, C.string_at(data, length))))
        lib.kqi_set_event_callback_pb(callback)
        assert lib.kqi_subscribe(b"*", b"tick,60s", False) == 0
        assert lib.kqi_run() == 0
        lib.kqi_set_event_callback_pb(CALLBACK())
        return seen

    in_order = run_replay(False)
    assert len([n for n, _ in in_order if n == b"tick"]) == 40 * 30
    assert run_replay(True) == in_order


def test_a_bad_row_far_into_a_large_file_names_its_line(sim, lib, tmp_path):
    # Line 200,000 lies several read pieces into the file.
    replay_file(tmp_path / "bad.csv", 100, 2500, bad_line=200_000)
    C.CDLL(LIB).kqi_set_serv_addr(b"csv://" + str(tmp_path / "bad.csv").encode())
    assert sim.market_state() == "failed"
    assert "line 200000: " in sim.market_error() and "price" in sim.market_error()
