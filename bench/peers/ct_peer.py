"""The ctypes peer: the benchmarked bindings, the adapter and the event
callback, in Python over ctypes. The library is opened as a PyDLL, so that the
interpreter lock is held through each SDK call as the module does; this also
makes the module-level out-parameters safe to reuse."""

import ctypes
from ctypes import POINTER, byref, c_bool, c_char_p, c_int, c_void_p, string_at

from kq.constant import CSDK_OPERATE_SUCCESS  # noqa: F401  (a module global, read at each call)

IS_PY2 = False
_lib = None
_res = c_void_p()
_res_len = c_int()
_res_ref = byref(_res)
_len_ref = byref(_res_len)
_EVENT = ctypes.CFUNCTYPE(None, c_char_p, POINTER(ctypes.c_char), c_int)


def _exchange(fn):
    fn.argtypes = [c_char_p, c_int, POINTER(c_void_p), POINTER(c_int)]
    fn.restype = c_int

    def call(req):
        status = fn(req, len(req), _res_ref, _len_ref)
        if status == CSDK_OPERATE_SUCCESS:
            return (status, string_at(_res.value, _res_len.value) if _res_len.value else b"")
        return (status, None)

    return call


def adapt_to_python3(func):
    def wrapper(*args, **kwargs):
        if IS_PY2:
            return func(*args, **kwargs)
        args = [a.encode("ascii") if isinstance(a, str) else a for a in args]
        for k, v in kwargs.items():
            if isinstance(v, str):
                kwargs[k] = v.encode("ascii")
        return func(*args, **kwargs)

    return wrapper


def load(path):
    global _lib, py_kqi_get_symbol_infos, py_kqi_get_instruments, py_kqi_last_tick, py_kqi_current
    global py_kqi_subscribe, py_kqi_set_serv_addr_v5, py_kqi_get_ext_errormsg, py_kqi_cancel_all_orders
    global py_kqi_last_tick_raw, _callback_type
    lib = _lib = ctypes.PyDLL(path)
    py_kqi_get_symbol_infos = _exchange(lib.kqi_get_symbol_infos)
    py_kqi_get_instruments = _exchange(lib.kqi_get_instruments)
    py_kqi_last_tick_raw = _exchange(lib.kqi_last_tick_pb)
    py_kqi_last_tick = adapt_to_python3(py_kqi_last_tick_raw)

    cur = lib.kqi_current_pb
    cur.argtypes = [c_char_p, c_bool, c_char_p, POINTER(c_void_p), POINTER(c_int)]
    cur.restype = c_int

    def current(symbols, fields, include_call_auction):
        status = cur(symbols, include_call_auction, fields, _res_ref, _len_ref)
        if status == CSDK_OPERATE_SUCCESS:
            return (status, string_at(_res.value, _res_len.value) if _res_len.value else b"")
        return (status, None)

    py_kqi_current = adapt_to_python3(current)

    sub = lib.kqi_subscribe
    sub.argtypes = [c_char_p, c_char_p, c_bool]
    sub.restype = c_int
    py_kqi_subscribe = adapt_to_python3(sub)

    v5 = lib.kqi_set_serv_addr_v5
    v5.argtypes = [c_char_p, c_char_p, c_char_p]
    v5.restype = None
    py_kqi_set_serv_addr_v5 = v5

    err = lib.kqi_get_ext_errormsg
    err.argtypes = []
    err.restype = c_char_p
    py_kqi_get_ext_errormsg = err

    cancel = lib.kqi_cancel_all_orders_pb
    cancel.argtypes = [c_char_p, c_int]
    cancel.restype = c_int
    py_kqi_cancel_all_orders = adapt_to_python3(lambda req: cancel(req, len(req)))

    lib.kqi_set_event_callback_pb.argtypes = [_EVENT]
    lib.kqi_set_event_callback_pb.restype = c_int


def _callback(event, data, n):
    name = event if IS_PY2 else event.decode("utf-8")
    f(name, string_at(data, n))


_callback_c = _EVENT(_callback)


def py_kqi_set_data_callback(pythonf):
    global f
    f = pythonf
    _lib.kqi_set_event_callback_pb(_callback_c)
