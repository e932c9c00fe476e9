"""ctypes control of the simulated kqsdk library (libkqsdk.so).

    import c_sdk, kqsim
    sim = kqsim.Simulator()     # the libkqsdk.so that c_sdk already loaded
    sim.script("kqi_get_cash_pb", response=b"...")
"""

import ctypes
import json
import os
import struct
from typing import NamedTuple

__all__ = [
    "CALLBACK", "Call", "Simulator", "STOP_HORIZON", "STOP_STALLED", "DEFAULT_EPOCH_MS", "FAULTS",
    "MARKET_NO_DATA", "MARKET_BAD_REQUEST", "MARKET_UNKNOWN_SYMBOL", "BACKTEST_BAD_CONFIG",
]

STOP_HORIZON = 1001  # kqi_get_stop_error_code() after kqi_run hit the horizon
STOP_STALLED = 1006  # ... after a simulated day passed its bound of instants without an event
DEFAULT_EPOCH_MS = 1767576600000  # 2026-01-05 09:30:00 UTC+8
FAULTS = ("none", "null_res", "null_empty", "negative_len", "huge_len", "null_text")
# Statuses of SDK calls in market mode (docs/simulator.md).
MARKET_NO_DATA = 1002  # the market failed to start (bad address or CSV file)
MARKET_BAD_REQUEST = 1003  # malformed request, frequency or argument
MARKET_UNKNOWN_SYMBOL = 1004  # a symbol the market does not have
BACKTEST_BAD_CONFIG = 1005  # kqi_set_backtest_config refused its arguments


class Call(NamedTuple):
    fn: str
    args: tuple


_c = ctypes
_PROTOS = {
    "kqsim_reset": (None, []),
    "kqsim_function_count": (_c.c_int, []),
    "kqsim_function_name": (_c.c_char_p, [_c.c_int]),
    "kqsim_journal_count": (_c.c_int, []),
    "kqsim_clear_journal": (None, []),
    "kqsim_set_journal": (None, [_c.c_int]),
    "kqsim_journal_dump": (_c.c_int, [_c.c_int, _c.POINTER(_c.c_void_p), _c.POINTER(_c.c_longlong)]),
    "kqsim_free": (None, [_c.c_void_p]),
    "kqsim_script_status": (_c.c_int, [_c.c_char_p, _c.c_int]),
    "kqsim_script_response": (_c.c_int, [_c.c_char_p, _c.c_char_p, _c.c_int]),
    "kqsim_script_text": (_c.c_int, [_c.c_char_p, _c.c_char_p]),
    "kqsim_script_fault": (_c.c_int, [_c.c_char_p, _c.c_char_p]),
    "kqsim_script_now": (None, [_c.c_longlong]),
    "kqsim_script_now_plus": (None, [_c.c_double]),
    "kqsim_set_epoch": (None, [_c.c_longlong]),
    "kqsim_clock": (_c.c_longlong, []),
    "kqsim_set_horizon": (None, [_c.c_longlong]),
    "kqsim_queue_event_ex": (_c.c_int, [_c.c_char_p, _c.c_int, _c.c_char_p, _c.c_int, _c.c_int, _c.c_int]),
    "kqsim_pending_events": (_c.c_int, []),
    "kqsim_set_fast": (None, [_c.c_int]),
    "kqsim_set_fast_response_size": (_c.c_int, [_c.c_int]),
    "kqsim_set_fast_events": (None, [_c.c_char_p, _c.c_char_p, _c.c_int, _c.c_longlong]),
    "kqsim_market": (_c.c_int, [_c.c_char_p]),
    "kqsim_market_off": (None, []),
    "kqsim_market_state": (_c.c_int, []),
    "kqsim_market_error": (_c.c_char_p, []),
    "kqsim_backtest_error": (_c.c_char_p, []),
}

# The SDK's event callback, and the SDK functions that tests call directly through sdk().
CALLBACK = _c.CFUNCTYPE(None, _c.c_char_p, _c.POINTER(_c.c_char), _c.c_int)
_BUFFER = (_c.c_int, [_c.c_char_p, _c.c_int, _c.POINTER(_c.c_void_p), _c.POINTER(_c.c_int)])
_SDK_PROTOS = {
    "kqi_set_event_callback_pb": (_c.c_int, [CALLBACK]),
    "kqi_run": (_c.c_int, []),
    "kqi_get_stop_error_code": (_c.c_int, []),
    "kqi_set_serv_addr": (None, [_c.c_char_p]),
    "kqi_subscribe": (_c.c_int, [_c.c_char_p, _c.c_char_p, _c.c_bool]),
    "kqi_set_backtest_config": (_c.c_int, [_c.c_char_p, _c.c_char_p, *[_c.c_double] * 7, *[_c.c_int] * 3]),
    "kqi_set_backtest_intraday": (None, [_c.c_int]),
    "kqi_get_ext_errormsg": (_c.c_char_p, []),
    "kqi_schedule": (_c.c_int, [_c.c_char_p, _c.c_char_p]),
    "kqi_user_timer": (_c.c_int, [_c.c_int, _c.c_int]),
    **{fn: _BUFFER for fn in ("kqi_place_order_pb", "kqi_get_cash_pb", "kqi_get_positions_pb",
                              "kqi_get_orders_pb", "kqi_get_account_status_pb", "kqi_history_ticks_pb")},
}


def _load(path):
    if path is not None:
        return ctypes.CDLL(os.fspath(path))
    try:
        # Matches an already loaded library by its SONAME, else searches as dlopen does.
        return ctypes.CDLL("libkqsdk.so")
    except OSError:
        env = os.environ.get("KQSIM_LIB")
        if not env:
            raise
        return ctypes.CDLL(env)


def _bytes(value, what):
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes, str or None, not {type(value).__name__}")


def _decode(buf, count):
    calls, off = [], 0
    for _ in range(count):
        (n,) = struct.unpack_from("=I", buf, off)
        fn = buf[off + 4 : off + 4 + n].decode()
        off += 4 + n
        (argc,) = struct.unpack_from("=I", buf, off)
        off += 4
        args = []
        for _ in range(argc):
            tag = buf[off]
            off += 1
            if tag == 0:
                args.append(None)
            elif tag == 1:
                (n,) = struct.unpack_from("=I", buf, off)
                args.append(buf[off + 4 : off + 4 + n])
                off += 4 + n
            elif tag == 2:
                args.append(struct.unpack_from("=q", buf, off)[0])
                off += 8
            elif tag == 3:
                args.append(struct.unpack_from("=d", buf, off)[0])
                off += 8
            else:
                args.append(bool(buf[off]))
                off += 1
        calls.append(Call(fn, tuple(args)))
    return calls


class Simulator:
    """Controls the process-wide simulator state; instances share it."""

    def __init__(self, path=None):
        lib = _load(path)
        try:
            for name, (restype, argtypes) in _PROTOS.items():
                f = getattr(lib, name)
                f.restype, f.argtypes = restype, argtypes
        except AttributeError as e:
            raise OSError(f"{lib._name} is not the simulated kqsdk: {e}") from None
        self._lib = lib
        self._functions = frozenset(
            lib.kqsim_function_name(i).decode() for i in range(lib.kqsim_function_count())
        )

    def sdk(self):
        """The library with the prototypes of the SDK functions that tests call through ctypes."""
        for name, (restype, argtypes) in _SDK_PROTOS.items():
            f = getattr(self._lib, name)
            f.restype, f.argtypes = restype, argtypes
        return self._lib

    def _fn(self, fn):
        if fn not in self._functions:
            raise ValueError(f"not a kqsdk function: {fn!r}")
        return fn.encode()

    def reset(self):
        self._lib.kqsim_reset()

    def journal(self):
        buf, size = ctypes.c_void_p(), ctypes.c_longlong()
        count = self._lib.kqsim_journal_dump(0, ctypes.byref(buf), ctypes.byref(size))
        if count < 0:
            raise MemoryError("journal dump failed")
        try:
            data = ctypes.string_at(buf, size.value) if size.value else b""
        finally:
            self._lib.kqsim_free(buf)
        return _decode(data, count)

    def clear_journal(self):
        self._lib.kqsim_clear_journal()

    def calls(self, fn):
        self._fn(fn)
        return [c for c in self.journal() if c.fn == fn]

    def script(self, fn, status=None, response=None, text=None, fault=None):
        name = self._fn(fn)
        if fault is not None and fault not in FAULTS:
            raise ValueError(f"unknown fault {fault!r}; expected one of {FAULTS}")
        lib = self._lib
        if status is not None:
            lib.kqsim_script_status(name, int(status))
        if response is not None:
            data = _bytes(response, "response")
            lib.kqsim_script_response(name, data, len(data))
        if text is not None:
            lib.kqsim_script_text(name, _bytes(text, "text"))
        if fault is not None:
            lib.kqsim_script_fault(name, fault.encode())

    def set_clock(self, ms=None, seconds=None):
        if ms is not None:
            self._lib.kqsim_script_now(int(ms))
        if seconds is not None:
            self._lib.kqsim_script_now_plus(float(seconds))

    def queue_event(self, name, payload, length=None):
        name = _bytes(name, "name")
        payload = _bytes(payload, "payload")
        size = 0 if payload is None else len(payload)
        length = size if length is None else int(length)
        self._lib.kqsim_queue_event_ex(name, name is None, payload, size, payload is None, length)

    def pending_events(self):
        return self._lib.kqsim_pending_events()

    def set_fast(self, on, response_size=16):
        if self._lib.kqsim_set_fast_response_size(int(response_size)) != 0:
            raise ValueError("response_size must be >= 0")
        self._lib.kqsim_set_fast(bool(on))

    def set_fast_events(self, name, payload, count):
        """In fast mode, kqi_poll delivers (name, payload) `count` times."""
        self._lib.kqsim_set_fast_events(name, payload, len(payload), int(count))

    def set_horizon(self, ms):
        self._lib.kqsim_set_horizon(int(ms))

    # --- market mode ---------------------------------------------------------

    def market(self, seed=7, symbols=("SHSE.600000", "SZSE.000001"), *, tick_ms=3000,
               cash=1_000_000.0, commission=0.0003, spread=0.01, volatility=0.02,
               history_days=5, drift=0.0, correlation=0.0, gap=None, profile=1.0, spread_ratio=0.0,
               reference=None, prices=None, csv=None):
        """Turns the market mode on at the current clock, with a fresh account.

        symbols: names, optionally "NAME:price"; prices: {name: starting price};
        gap: None for a close-to-open move like a tick's;
        reference: the seeded market's reference day, "YYYY-MM-DD" (None: 2026-01-05);
        csv: an absolute path whose ticks are replayed instead (its symbols are
        used). Raises ValueError with the simulator's reason on a bad setting.
        """
        config = {"seed": int(seed), "tick_ms": int(tick_ms), "cash": float(cash),
                  "commission": float(commission), "spread": float(spread),
                  "volatility": float(volatility), "history_days": int(history_days), "drift": float(drift),
                  "correlation": float(correlation), "profile": float(profile), "spread_ratio": float(spread_ratio)}
        if gap is not None:
            config["gap"] = float(gap)
        if reference is not None:
            config["reference"] = str(reference)
        if isinstance(symbols, str):
            symbols = [symbols]
        config["symbols"] = [str(s) for s in symbols]
        if prices:
            config["prices"] = {str(k): float(v) for k, v in prices.items()}
        if csv is not None:
            config["csv"] = os.fspath(csv)
        if self._lib.kqsim_market(json.dumps(config).encode()) != 0:
            raise ValueError(self.market_error())

    def market_off(self):
        self._lib.kqsim_market_off()

    def market_state(self):
        """"off", "on", or "failed" (started from a bad address; see market_error)."""
        return {0: "off", 1: "on", -1: "failed"}[self._lib.kqsim_market_state()]

    def market_error(self):
        return self._lib.kqsim_market_error().decode(errors="replace")

    def backtest_error(self):
        """Why the last kqi_set_backtest_config was refused; "" if it was not."""
        return self._lib.kqsim_backtest_error().decode(errors="replace")
