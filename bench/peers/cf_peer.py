"""The cffi peer (API mode): the benchmarked bindings, the adapter and the
event callback, in Python over the compiled cffi module `cf_peer_ffi`.
cffi releases the interpreter lock around each call, so out-parameters are
allocated per call."""

from cf_peer_ffi import ffi, lib
from kq.constant import CSDK_OPERATE_SUCCESS  # noqa: F401  (a module global, read at each call)

IS_PY2 = False
_new = ffi.new
_unpack = ffi.unpack


def _exchange(fn):
    def call(req):
        res = _new("char **")
        res_len = _new("int *")
        status = fn(req, len(req), res, res_len)
        if status == CSDK_OPERATE_SUCCESS:
            return (status, _unpack(res[0], res_len[0]))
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


py_kqi_get_symbol_infos = _exchange(lib.kqi_get_symbol_infos)
py_kqi_get_instruments = _exchange(lib.kqi_get_instruments)
py_kqi_last_tick_raw = _exchange(lib.kqi_last_tick_pb)
py_kqi_last_tick = adapt_to_python3(py_kqi_last_tick_raw)


def _current(symbols, fields, include_call_auction):
    res = _new("char **")
    res_len = _new("int *")
    status = lib.kqi_current_pb(symbols, include_call_auction, fields, res, res_len)
    if status == CSDK_OPERATE_SUCCESS:
        return (status, _unpack(res[0], res_len[0]))
    return (status, None)


py_kqi_current = adapt_to_python3(_current)
py_kqi_subscribe = adapt_to_python3(lib.kqi_subscribe)
py_kqi_set_serv_addr_v5 = lib.kqi_set_serv_addr_v5


def py_kqi_get_ext_errormsg():
    return ffi.string(lib.kqi_get_ext_errormsg())


_cancel = lib.kqi_cancel_all_orders_pb
py_kqi_cancel_all_orders = adapt_to_python3(lambda req: _cancel(req, len(req)))


@ffi.def_extern()
def cf_callback_wrapper(event, data, n):
    name = ffi.string(event)
    f(name if IS_PY2 else name.decode("utf-8"), _unpack(data, n))


def py_kqi_set_data_callback(pythonf):
    global f
    f = pythonf
    lib.kqi_set_event_callback_pb(lib.cf_callback_wrapper)
