/* The limit: hand-written CPython extension doing only the work the module's
 * behaviour requires for each benchmarked binding (count check, conversion,
 * the module-dict lookup of CSDK_OPERATE_SUCCESS at each call, the result),
 * a hand-written adapter (IS_PY2 read from the module dict at each call, str
 * arguments encoded to ASCII, the binding called through vectorcall), an
 * event callback and a pure C event loop, plus two measuring aids: queueing
 * simulator events from C and counting allocator calls. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <stddef.h>
#include <string.h>
#include <limits.h>

#include <kqsdk/kqsdk.h>
#include <kqsim.h>

static PyObject *g_dict;          /* the module namespace */
static PyObject *s_success, *s_is_py2, *s_f, *s_req, *s_encode, *s_ascii;

/* ---- failure: one traceback entry named after the function -------------- */

static PyObject *fail(PyObject **code, const char *qualname)
{
    if (!*code) {
        PyObject *exc = PyErr_GetRaisedException();
        char name[256];
        snprintf(name, sizeof name, "limit.%s", qualname);
        *code = (PyObject *)PyCode_NewEmpty("limit", name, 1);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    if (*code) {
        PyObject *exc = PyErr_GetRaisedException();
        PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject *)*code, g_dict, NULL);
        if (!frame) {
            PyErr_Clear();
            PyErr_SetRaisedException(exc);
            return NULL;
        }
        PyErr_SetRaisedException(exc);
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    return NULL;
}

static int count_error(const char *name, Py_ssize_t want, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, "exactly",
                 want, want == 1 ? "" : "s", given);
    return -1;
}

/* ---- conversions --------------------------------------------------------- */

static int to_text(PyObject *o, const char **out)
{
    if (PyBytes_CheckExact(o)) {
        *out = PyBytes_AS_STRING(o);
        return 0;
    }
    if (PyByteArray_Check(o)) {
        *out = PyByteArray_AS_STRING(o);
        return 0;
    }
    *out = PyBytes_AsString(o);
    return *out ? 0 : -1;
}

static int to_request(PyObject *o, const char **data, int *size)
{
    if (PyBytes_CheckExact(o) && PyBytes_GET_SIZE(o) <= INT_MAX) {
        *data = PyBytes_AS_STRING(o);
        *size = (int)PyBytes_GET_SIZE(o);
        return 0;
    }
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0)
        return -1;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "request too long");
        return -1;
    }
    *size = (int)n;
    return to_text(o, data);
}

static int to_flag(PyObject *o, bool *out)
{
    if (o == Py_True || o == Py_False || o == Py_None) {
        *out = o == Py_True;
        return 0;
    }
    int t = PyObject_IsTrue(o);
    *out = t > 0;
    return t < 0 ? -1 : 0;
}

/* ---- results --------------------------------------------------------------- */

/* status == CSDK_OPERATE_SUCCESS, the global looked up at each call. */
static int is_success(int status)
{
    PyObject *ok;
    int found = PyDict_GetItemRef(g_dict, s_success, &ok);
    if (found <= 0) {
        if (found == 0)
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", s_success);
        return -1;
    }
    int truth, overflow;
    long v;
    if (PyLong_CheckExact(ok) && ((v = PyLong_AsLongAndOverflow(ok, &overflow)), !overflow)) {
        truth = v == status;
    } else {
        PyObject *so = PyLong_FromLong(status);
        PyObject *eq = so ? PyObject_RichCompare(so, ok, Py_EQ) : NULL;
        Py_XDECREF(so);
        truth = eq ? PyObject_IsTrue(eq) : -1;
        Py_XDECREF(eq);
    }
    Py_DECREF(ok);
    return truth;
}

static PyObject *pair(int status, const char *res, int res_len)
{
    int ok = is_success(status);
    if (ok < 0)
        return NULL;
    PyObject *response = ok ? PyBytes_FromStringAndSize(res_len ? res : "", res_len) : Py_NewRef(Py_None);
    if (!response)
        return NULL;
    PyObject *t = PyTuple_New(2);
    PyObject *s = PyLong_FromLong(status);
    if (!t || !s) {
        Py_XDECREF(t);
        Py_XDECREF(s);
        Py_DECREF(response);
        return NULL;
    }
    PyTuple_SET_ITEM(t, 0, s);
    PyTuple_SET_ITEM(t, 1, response);
    return t;
}

/* ---- bindings ------------------------------------------------------------- */

#define EXCHANGE(pyname, cfn)                                                                  \
    static PyObject *code_##pyname;                                                            \
    static PyObject *pyname(PyObject *m, PyObject *const *args, Py_ssize_t nargs)              \
    {                                                                                          \
        const char *req;                                                                       \
        int req_len;                                                                           \
        if (nargs != 1) {                                                                      \
            count_error(#pyname, 1, nargs);                                                    \
            return fail(&code_##pyname, #pyname);                                              \
        }                                                                                      \
        if (to_request(args[0], &req, &req_len) < 0)                                           \
            return fail(&code_##pyname, #pyname);                                              \
        char *res = NULL;                                                                      \
        int res_len = 0;                                                                       \
        int status = cfn(req, req_len, &res, &res_len);                                        \
        PyObject *r = pair(status, res, res_len);                                              \
        return r ? r : fail(&code_##pyname, #pyname);                                          \
    }

EXCHANGE(py_kqi_get_symbol_infos, kqi_get_symbol_infos)
EXCHANGE(py_kqi_last_tick, kqi_last_tick_pb)

/* The keyword-capable exchange: one parameter `req`, positional or keyword. */
static PyObject *code_get_instruments;
static PyObject *py_kqi_get_instruments(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *arg = NULL;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != 1) {
            count_error("py_kqi_get_instruments", 1, nargs);
            return fail(&code_get_instruments, "py_kqi_get_instruments");
        }
        arg = args[0];
    } else {
        if (nargs > 1) {
            count_error("py_kqi_get_instruments", 1, nargs);
            return fail(&code_get_instruments, "py_kqi_get_instruments");
        }
        for (Py_ssize_t i = 0; i < nkw; i++) {
            PyObject *k = PyTuple_GET_ITEM(kwnames, i);
            if (nargs == 0 && (k == s_req || PyUnicode_Compare(k, s_req) == 0) && !arg) {
                arg = args[nargs + i];
            } else if (k == s_req || PyUnicode_Compare(k, s_req) == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             "py_kqi_get_instruments", k);
                return fail(&code_get_instruments, "py_kqi_get_instruments");
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             "py_kqi_get_instruments", k);
                return fail(&code_get_instruments, "py_kqi_get_instruments");
            }
        }
        if (!arg) {
            count_error("py_kqi_get_instruments", 1, nargs);
            return fail(&code_get_instruments, "py_kqi_get_instruments");
        }
    }
    const char *req;
    int req_len;
    if (to_request(arg, &req, &req_len) < 0)
        return fail(&code_get_instruments, "py_kqi_get_instruments");
    char *res = NULL;
    int res_len = 0;
    int status = kqi_get_instruments(req, req_len, &res, &res_len);
    PyObject *r = pair(status, res, res_len);
    return r ? r : fail(&code_get_instruments, "py_kqi_get_instruments");
}

static PyObject *code_current;
static PyObject *py_kqi_current(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    const char *symbols, *fields;
    bool auction;
    if (nargs != 3) {
        count_error("py_kqi_current", 3, nargs);
        return fail(&code_current, "py_kqi_current");
    }
    /* C order: symbols, include_call_auction, fields */
    if (to_text(args[0], &symbols) < 0 || to_flag(args[2], &auction) < 0 || to_text(args[1], &fields) < 0)
        return fail(&code_current, "py_kqi_current");
    char *res = NULL;
    int res_len = 0;
    int status = kqi_current_pb(symbols, auction, fields, &res, &res_len);
    PyObject *r = pair(status, res, res_len);
    return r ? r : fail(&code_current, "py_kqi_current");
}

static PyObject *code_subscribe;
static PyObject *py_kqi_subscribe(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    const char *symbols, *frequency;
    bool unsub;
    if (nargs != 3) {
        count_error("py_kqi_subscribe", 3, nargs);
        return fail(&code_subscribe, "py_kqi_subscribe");
    }
    if (to_text(args[0], &symbols) < 0 || to_text(args[1], &frequency) < 0 || to_flag(args[2], &unsub) < 0)
        return fail(&code_subscribe, "py_kqi_subscribe");
    return PyLong_FromLong(kqi_subscribe(symbols, frequency, unsub));
}

static PyObject *code_v5;
static PyObject *py_kqi_set_serv_addr_v5(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    const char *a, *o, *s;
    if (nargs != 3) {
        count_error("py_kqi_set_serv_addr_v5", 3, nargs);
        return fail(&code_v5, "py_kqi_set_serv_addr_v5");
    }
    if (to_text(args[0], &a) < 0 || to_text(args[1], &o) < 0 || to_text(args[2], &s) < 0)
        return fail(&code_v5, "py_kqi_set_serv_addr_v5");
    kqi_set_serv_addr_v5(a, o, s);
    Py_RETURN_NONE;
}

static PyObject *code_errmsg;
static PyObject *py_kqi_get_ext_errormsg(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", "py_kqi_get_ext_errormsg", nargs);
        return fail(&code_errmsg, "py_kqi_get_ext_errormsg");
    }
    PyObject *r = PyBytes_FromString(kqi_get_ext_errormsg());
    return r ? r : fail(&code_errmsg, "py_kqi_get_ext_errormsg");
}

static PyObject *code_cancel;
static PyObject *py_kqi_cancel_all_orders(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    const char *req;
    int req_len;
    if (nargs != 1) {
        count_error("py_kqi_cancel_all_orders", 1, nargs);
        return fail(&code_cancel, "py_kqi_cancel_all_orders");
    }
    if (to_request(args[0], &req, &req_len) < 0)
        return fail(&code_cancel, "py_kqi_cancel_all_orders");
    return PyLong_FromLong(kqi_cancel_all_orders_pb(req, req_len));
}

/* ---- the adapter ------------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;
} Adapter;

static PyObject *code_wrapper;

static int global_truth(PyObject *name)
{
    PyObject *v;
    int found = PyDict_GetItemRef(g_dict, name, &v);
    if (found <= 0) {
        if (found == 0)
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return -1;
    }
    int t = v == Py_True ? 1 : (v == Py_False || v == Py_None) ? 0 : PyObject_IsTrue(v);
    Py_DECREF(v);
    return t;
}

static PyObject *adapter_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    PyObject *func = ((Adapter *)self)->func;
    int py2 = global_truth(s_is_py2);
    if (py2 < 0)
        return fail(&code_wrapper, "adapt_to_python3.wrapper");
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    Py_ssize_t first = total;
    if (!py2)
        for (Py_ssize_t i = 0; i < total; i++)
            if (PyUnicode_Check(args[i])) {
                first = i;
                break;
            }
    PyObject *result;
    if (first == total) {
        result = PyObject_Vectorcall(func, args, nargsf, kwnames);
    } else {
        PyObject *slots[17];
        if (total > 16) {
            PyErr_SetString(PyExc_TypeError, "too many arguments");
            return fail(&code_wrapper, "adapt_to_python3.wrapper");
        }
        PyObject **conv = slots + 1;
        Py_ssize_t done = 0;
        result = NULL;
        for (; done < total; done++) {
            PyObject *a = args[done];
            if (done >= first && PyUnicode_Check(a))
                conv[done] = PyUnicode_CheckExact(a) ? PyUnicode_AsASCIIString(a)
                                                     : PyObject_CallMethodOneArg(a, s_encode, s_ascii);
            else
                conv[done] = Py_NewRef(a);
            if (!conv[done])
                break;
        }
        if (done == total)
            result = PyObject_Vectorcall(func, conv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        for (Py_ssize_t i = 0; i < done; i++)
            Py_DECREF(conv[i]);
    }
    return result ? result : fail(&code_wrapper, "adapt_to_python3.wrapper");
}

static void adapter_dealloc(PyObject *self)
{
    Py_XDECREF(((Adapter *)self)->func);
    PyObject_Free(self);
}

static PyTypeObject AdapterType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "limit.wrapper",
    .tp_basicsize = sizeof(Adapter),
    .tp_dealloc = adapter_dealloc,
    .tp_vectorcall_offset = offsetof(Adapter, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
};

static PyObject *adapt_to_python3(PyObject *m, PyObject *func)
{
    Adapter *a = PyObject_New(Adapter, &AdapterType);
    if (!a)
        return NULL;
    a->vectorcall = adapter_call;
    a->func = Py_NewRef(func);
    return (PyObject *)a;
}

/* ---- events ----------------------------------------------------------------- */

/* One event as the module delivers it: IS_PY2 and f looked up in the
 * namespace, name decoded, payload copied, f called by vectorcall. */
static int deliver(const char *event, const char *data, int len)
{
    int py2 = global_truth(s_is_py2);
    if (py2 < 0)
        return -1;
    size_t n = strlen(event);
    PyObject *name = py2 ? PyBytes_FromStringAndSize(event, (Py_ssize_t)n)
                         : PyUnicode_DecodeUTF8(event, (Py_ssize_t)n, "strict");
    if (!name)
        return -1;
    PyObject *f;
    int found = PyDict_GetItemRef(g_dict, s_f, &f);
    if (found <= 0) {
        if (found == 0)
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", s_f);
        Py_DECREF(name);
        return -1;
    }
    PyObject *payload = PyBytes_FromStringAndSize(data, len);
    PyObject *r = NULL;
    if (payload) {
        PyObject *cargs[3] = {NULL, name, payload};
        r = PyObject_Vectorcall(f, cargs + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    }
    Py_DECREF(name);
    Py_DECREF(f);
    Py_XDECREF(payload);
    Py_XDECREF(r);
    return r ? 0 : -1;
}

static void callback_wrapper(const char *event, const char *data, int len)
{
    if (deliver(event, data, len) < 0)
        PyErr_WriteUnraisable(NULL);
}

static void null_callback(const char *event, const char *data, int len) {}

static PyObject *set_data_callback(PyObject *m, PyObject *f)
{
    if (PyDict_SetItem(g_dict, s_f, f) < 0)
        return NULL;
    kqi_set_event_callback_pb(callback_wrapper);
    Py_RETURN_NONE;
}

static PyObject *set_null_callback(PyObject *m, PyObject *unused)
{
    kqi_set_event_callback_pb(null_callback);
    Py_RETURN_NONE;
}

/* queue_events(n, name, payload): n simulator events, queued from C. */
static PyObject *queue_events(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3)
        return PyErr_Format(PyExc_TypeError, "queue_events(n, name, payload)");
    long n = PyLong_AsLong(args[0]);
    const char *name = PyBytes_AsString(args[1]);
    const char *data = PyBytes_AsString(args[2]);
    if ((n == -1 && PyErr_Occurred()) || !name || !data)
        return NULL;
    int len = (int)PyBytes_GET_SIZE(args[2]);
    for (long i = 0; i < n; i++)
        kqsim_queue_event(name, data, len);
    Py_RETURN_NONE;
}

/* dispatch_loop(n, name, payload): the C loop that hands one event to f n
 * times, exactly as deliver() does, without an SDK in between. */
static PyObject *dispatch_loop(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3)
        return PyErr_Format(PyExc_TypeError, "dispatch_loop(n, name, payload)");
    long n = PyLong_AsLong(args[0]);
    const char *name = PyBytes_AsString(args[1]);
    const char *data = PyBytes_AsString(args[2]);
    if ((n == -1 && PyErr_Occurred()) || !name || !data)
        return NULL;
    int len = (int)PyBytes_GET_SIZE(args[2]);
    for (long i = 0; i < n; i++)
        if (deliver(name, data, len) < 0)
            PyErr_WriteUnraisable(NULL);
    return PyLong_FromLong(n);
}

/* ---- allocation counting: a hook in front of the interpreter's allocators ---- */

static PyMemAllocatorEx old_alloc[3];
static Py_ssize_t alloc_calls;
static int counting;

static void *c_malloc(void *ctx, size_t n)
{
    alloc_calls++;
    PyMemAllocatorEx *a = ctx;
    return a->malloc(a->ctx, n);
}
static void *c_calloc(void *ctx, size_t k, size_t n)
{
    alloc_calls++;
    PyMemAllocatorEx *a = ctx;
    return a->calloc(a->ctx, k, n);
}
static void *c_realloc(void *ctx, void *p, size_t n)
{
    alloc_calls++;
    PyMemAllocatorEx *a = ctx;
    return a->realloc(a->ctx, p, n);
}
static void c_free(void *ctx, void *p)
{
    PyMemAllocatorEx *a = ctx;
    a->free(a->ctx, p);
}

static PyObject *count_allocations_start(PyObject *m, PyObject *unused)
{
    if (counting)
        Py_RETURN_NONE;
    PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; i++) {
        PyMem_GetAllocator(domains[i], &old_alloc[i]);
        PyMemAllocatorEx hook = {&old_alloc[i], c_malloc, c_calloc, c_realloc, c_free};
        PyMem_SetAllocator(domains[i], &hook);
    }
    counting = 1;
    alloc_calls = 0;
    Py_RETURN_NONE;
}

static PyObject *count_allocations_stop(PyObject *m, PyObject *unused)
{
    Py_ssize_t n = alloc_calls;
    if (counting) {
        PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
        for (int i = 0; i < 3; i++)
            PyMem_SetAllocator(domains[i], &old_alloc[i]);
        counting = 0;
    }
    return PyLong_FromSsize_t(n);
}

/* ---- module ------------------------------------------------------------------ */

static PyMethodDef methods[] = {
    {"py_kqi_get_symbol_infos", (PyCFunction)(void (*)(void))py_kqi_get_symbol_infos, METH_FASTCALL, NULL},
    {"py_kqi_last_tick", (PyCFunction)(void (*)(void))py_kqi_last_tick, METH_FASTCALL, NULL},
    {"py_kqi_get_instruments", (PyCFunction)(void (*)(void))py_kqi_get_instruments, METH_FASTCALL | METH_KEYWORDS,
     NULL},
    {"py_kqi_current", (PyCFunction)(void (*)(void))py_kqi_current, METH_FASTCALL, NULL},
    {"py_kqi_subscribe", (PyCFunction)(void (*)(void))py_kqi_subscribe, METH_FASTCALL, NULL},
    {"py_kqi_set_serv_addr_v5", (PyCFunction)(void (*)(void))py_kqi_set_serv_addr_v5, METH_FASTCALL, NULL},
    {"py_kqi_get_ext_errormsg", (PyCFunction)(void (*)(void))py_kqi_get_ext_errormsg, METH_FASTCALL, NULL},
    {"py_kqi_cancel_all_orders", (PyCFunction)(void (*)(void))py_kqi_cancel_all_orders, METH_FASTCALL, NULL},
    {"adapt_to_python3", adapt_to_python3, METH_O, NULL},
    {"py_kqi_set_data_callback", set_data_callback, METH_O, NULL},
    {"set_null_callback", set_null_callback, METH_NOARGS, NULL},
    {"queue_events", (PyCFunction)(void (*)(void))queue_events, METH_FASTCALL, NULL},
    {"dispatch_loop", (PyCFunction)(void (*)(void))dispatch_loop, METH_FASTCALL, NULL},
    {"count_allocations_start", count_allocations_start, METH_NOARGS, NULL},
    {"count_allocations_stop", count_allocations_stop, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "limit", NULL, -1, methods};

PyMODINIT_FUNC PyInit_limit(void)
{
    if (PyType_Ready(&AdapterType) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&moduledef);
    if (!m)
        return NULL;
    g_dict = PyModule_GetDict(m);
    s_success = PyUnicode_InternFromString("CSDK_OPERATE_SUCCESS");
    s_is_py2 = PyUnicode_InternFromString("IS_PY2");
    s_f = PyUnicode_InternFromString("f");
    s_req = PyUnicode_InternFromString("req");
    s_encode = PyUnicode_InternFromString("encode");
    s_ascii = PyUnicode_InternFromString("ascii");
    PyObject *constant = PyImport_ImportModule("kq.constant");
    PyObject *ok = constant ? PyObject_GetAttrString(constant, "CSDK_OPERATE_SUCCESS") : NULL;
    Py_XDECREF(constant);
    if (!ok || PyDict_SetItem(g_dict, s_success, ok) < 0 || PyDict_SetItem(g_dict, s_is_py2, Py_False) < 0) {
        Py_XDECREF(ok);
        Py_DECREF(m);
        return NULL;
    }
    Py_DECREF(ok);
    /* The adapted bindings, as the module stores them. */
    const char *adapted[] = {"py_kqi_last_tick", "py_kqi_current", "py_kqi_subscribe", "py_kqi_cancel_all_orders"};
    for (int i = 0; i < 4; i++) {
        PyObject *raw = PyDict_GetItemString(g_dict, adapted[i]);
        char rawname[64];
        snprintf(rawname, sizeof rawname, "%s_raw", adapted[i]);
        PyObject *w = raw ? adapt_to_python3(m, raw) : NULL;
        if (!w || PyDict_SetItemString(g_dict, rawname, raw) < 0 || PyDict_SetItemString(g_dict, adapted[i], w) < 0) {
            Py_XDECREF(w);
            Py_DECREF(m);
            return NULL;
        }
        Py_DECREF(w);
    }
    return m;
}
