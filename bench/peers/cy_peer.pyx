# cython: language_level=3, binding=False, boundscheck=False, wraparound=False
# The Cython peer: the benchmarked bindings, the adapter and the event
# callback, written as plainly as Cython allows.
from libc.string cimport strlen
from cpython.bytes cimport PyBytes_FromStringAndSize
from kq.constant import CSDK_OPERATE_SUCCESS

cdef extern from "kqsdk/kqsdk.h":
    ctypedef void (*kqi_event_callback)(const char *event, const char *data, int len)
    int kqi_set_event_callback_pb(kqi_event_callback callback)
    int kqi_get_symbol_infos(const char *req, int req_len, char **res, int *res_len)
    int kqi_get_instruments(const char *req, int req_len, char **res, int *res_len)
    int kqi_last_tick_pb(const char *req, int req_len, char **res, int *res_len)
    int kqi_current_pb(const char *symbols, bint include_call_auction, const char *fields, char **res, int *res_len)
    int kqi_subscribe(const char *symbols, const char *frequency, bint unsubscribe_previous)
    void kqi_set_serv_addr_v5(const char *addr, const char *orgcode, const char *site_id)
    const char *kqi_get_ext_errormsg()
    int kqi_cancel_all_orders_pb(const char *req, int req_len)

IS_PY2 = False


cdef inline object _pair(int status, char *res, int res_len):
    if status == CSDK_OPERATE_SUCCESS:
        return (status, PyBytes_FromStringAndSize(res, res_len))
    return (status, None)


def py_kqi_get_symbol_infos(req):
    cdef int n = len(req)
    cdef const char *p = req
    cdef char *res = NULL
    cdef int res_len = 0
    cdef int status = kqi_get_symbol_infos(p, n, &res, &res_len)
    return _pair(status, res, res_len)


def py_kqi_get_instruments(req):
    cdef int n = len(req)
    cdef const char *p = req
    cdef char *res = NULL
    cdef int res_len = 0
    cdef int status = kqi_get_instruments(p, n, &res, &res_len)
    return _pair(status, res, res_len)


def py_kqi_last_tick_raw(req):
    cdef int n = len(req)
    cdef const char *p = req
    cdef char *res = NULL
    cdef int res_len = 0
    cdef int status = kqi_last_tick_pb(p, n, &res, &res_len)
    return _pair(status, res, res_len)


def py_kqi_current_raw(symbols, fields, include_call_auction):
    cdef const char *s = symbols
    cdef bint a = include_call_auction
    cdef const char *f = fields
    cdef char *res = NULL
    cdef int res_len = 0
    cdef int status = kqi_current_pb(s, a, f, &res, &res_len)
    return _pair(status, res, res_len)


def py_kqi_subscribe_raw(symbols, frequency, unsubscribe_previous):
    cdef const char *s = symbols
    cdef const char *f = frequency
    cdef bint u = unsubscribe_previous
    return kqi_subscribe(s, f, u)


def py_kqi_set_serv_addr_v5(addr, orgcode, site_id):
    cdef const char *a = addr
    cdef const char *o = orgcode
    cdef const char *s = site_id
    kqi_set_serv_addr_v5(a, o, s)


def py_kqi_get_ext_errormsg():
    return <bytes>kqi_get_ext_errormsg()


def py_kqi_cancel_all_orders_raw(req):
    cdef int n = len(req)
    cdef const char *p = req
    return kqi_cancel_all_orders_pb(p, n)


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


py_kqi_last_tick = adapt_to_python3(py_kqi_last_tick_raw)
py_kqi_current = adapt_to_python3(py_kqi_current_raw)
py_kqi_subscribe = adapt_to_python3(py_kqi_subscribe_raw)
py_kqi_cancel_all_orders = adapt_to_python3(py_kqi_cancel_all_orders_raw)


cdef void callback_wrapper(const char *event, const char *data, int n) noexcept:
    try:
        if IS_PY2:
            name = event[:strlen(event)]
        else:
            name = event[:strlen(event)].decode("utf-8")
        f(name, data[:n])
    except BaseException:
        import traceback
        traceback.print_exc()


def py_kqi_set_data_callback(pythonf):
    global f
    f = pythonf
    kqi_set_event_callback_pb(callback_wrapper)
