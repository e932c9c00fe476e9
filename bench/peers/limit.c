/* The limit: a hand-written CPython extension that does, for each benchmarked
 * binding, the work that c_sdk's required behaviour needs and nothing else,
 * fused into one C function per call path. bench/README.md lists that work
 * case by case. Two measuring aids live here as well (a C event loop and an
 * allocator-call counter); they take no part in the limit's own calls. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <string.h>

#include <kqsdk/kqsdk.h>

/* Forces inlining even where the compiler would decline. The call paths below depend on it: an
   implementation passed down as a function pointer becomes a direct, fused call, and a constant
   null test on it folds away. */
#define ALWAYS_INLINE static inline __attribute__((always_inline))

/* Borrowed, like g_dict, so the module has to stay alive while its functions and wrappers are in
   use. limit_exec fills both in. */
static PyObject *g_module;   /* the module itself: self of its built-in functions */
static PyObject *g_dict;     /* its namespace */
static PyObject *g_builtins; /* the builtins module's namespace */
/* Interned once by limit_exec and then held for the life of the process. The first three are names
   of globals that get looked up at call time. */
static PyObject *s_success, *s_is_py2, *s_f, *s_encode, *s_ascii, *s_empty, *s_callback_where;

/* ---- failure: one traceback entry named after the function ----------------- */

typedef struct {
    const char *qualname;
    /* Cached for the life of the process. If making it fails, it stays null and the next failure
       tries again. */
    PyObject *code; /* made on the first failure */
} Site;

/* Expects an exception to be set and returns NULL with that same exception set, so callers can
   write "return fail(...)". Each level that fails adds its own entry: an error in a fused binding
   gets the binding's entry first, then the wrapper's in front of it. */
static PyObject *fail(Site *site)
{
    /* Takes the exception out of the indicator, because the code and frame objects below have to
       be made with no error pending. */
    PyObject *exc = PyErr_GetRaisedException();
    if (!site->code) {
        char name[256];
        snprintf(name, sizeof name, "limit.%s", site->qualname);
        site->code = (PyObject *)PyCode_NewEmpty("limit", name, 1);
        PyErr_Clear();
    }
    if (site->code) {
        PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject *)site->code, g_dict, NULL);
        if (frame) {
            /* PyTraceBack_Here adds its entry to the current exception, so the original has to be
               back in place first. This call also gives up our reference to it. */
            PyErr_SetRaisedException(exc);
            PyTraceBack_Here(frame);
            Py_DECREF(frame);
            return NULL;
        }
        PyErr_Clear(); /* keep the original exception, not the frame's */
    }
    PyErr_SetRaisedException(exc);
    return NULL;
}

/* ---- module globals: the namespace, then the builtins, else NameError ------- */

static PyObject *lookup_global(PyObject *name)
{
    PyObject *value;
    /* Gives 1 when found, 0 when missing and -1 on error, with value set to NULL in the last two
       cases. On success the caller owns a new reference. */
    int found = PyDict_GetItemRef(g_dict, name, &value);
    if (found != 0)
        return value; /* found, or an error */
    found = PyDict_GetItemRef(g_builtins, name, &value);
    if (found == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

ALWAYS_INLINE int truth(PyObject *value)
{
    /* The three common constants are settled by identity. Anything else may run a Python __bool__,
       and a failure there comes back as -1 with the exception set. */
    return value == Py_True ? 1 : (value == Py_False || value == Py_None) ? 0 : PyObject_IsTrue(value);
}

static int global_truth(PyObject *name)
{
    PyObject *value = lookup_global(name);
    if (!value)
        return -1;
    int t = truth(value);
    Py_DECREF(value);
    return t;
}

/* status == CSDK_OPERATE_SUCCESS, the global looked up now. */
ALWAYS_INLINE int is_success(int status)
{
    PyObject *success = lookup_global(s_success);
    if (!success)
        return -1;
    int t;
    /* Small exact ints are compared as C integers without making an object. Subclasses, bool
       included, and large ints take the general comparison below, which honours a custom __eq__. */
    if (PyLong_CheckExact(success) && PyUnstable_Long_IsCompact((PyLongObject *)success)) {
        t = PyUnstable_Long_CompactValue((PyLongObject *)success) == status;
    } else {
        PyObject *status_object = PyLong_FromLong(status);
        PyObject *equal = status_object ? PyObject_RichCompare(status_object, success, Py_EQ) : NULL;
        Py_XDECREF(status_object);
        /* A rich comparison may return any object, not just a bool, so its result goes through
           truth() as well. */
        t = equal ? truth(equal) : -1;
        Py_XDECREF(equal);
    }
    Py_DECREF(success);
    return t;
}

/* ---- argument binding, with c_sdk's messages ---------------------------------- */

#define MAX_PARAMS 3

/* Describes one callable's parameters. The first `count` entries of params and keywords are in
   use, and the two arrays run in parallel. Keywords start out null and are interned by limit_exec,
   which lets bind() match keyword names by pointer. */
typedef struct {
    Site site;
    int count;
    const char *params[MAX_PARAMS];
    PyObject *keywords[MAX_PARAMS]; /* the parameter names, interned at start-up */
} Binding;

/* Sets the TypeError and returns NULL. For b_current with two values it reads "py_kqi_current()
   takes exactly 3 positional arguments (2 given)"; the plural "s" is dropped when count is 1. */
static PyObject *count_error(Binding *b, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", b->site.qualname,
                 "exactly", (Py_ssize_t)b->count, b->count == 1 ? "" : "s", given);
    return NULL;
}

/* Index of the keyword naming parameter i, -1 if none, -2 on error. */
static Py_ssize_t keyword_index(PyObject *kwnames, PyObject *parameter)
{
    /* Identity is tried over all the names first, since keyword names written in source code are
       normally interned. The slower equality pass runs after that has missed everywhere. */
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++)
        if (PyTuple_GET_ITEM(kwnames, k) == parameter)
            return k;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        /* A name that is not a string counts as no match here; keyword_error reports it later. */
        int equal = PyUnicode_Check(name) ? PyObject_RichCompareBool(name, parameter, Py_EQ) : 0;
        if (equal)
            return equal < 0 ? -2 : k;
    }
    return -1;
}

/* Index of the parameter called `name`, -1 if none, -2 on error. */
static int parameter_index(Binding *b, PyObject *name)
{
    /* The same two passes as keyword_index, in the other direction: from the caller's name to a
       position in the parameter list. */
    for (int i = 0; i < b->count; i++)
        if (b->keywords[i] == name)
            return i;
    for (int i = 0; i < b->count; i++) {
        int equal = PyObject_RichCompareBool(b->keywords[i], name, Py_EQ);
        if (equal)
            return equal < 0 ? -2 : i;
    }
    return -1;
}

/* The keyword that no parameter took: its message. */
static PyObject *const *keyword_error(Binding *b, PyObject *kwnames, Py_ssize_t nargs)
{
    /* Goes through the keywords in the caller's order, so the first offending one decides the
       message. */
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", b->site.qualname);
            return NULL;
        }
        int i = parameter_index(b, name);
        if (i == -2)
            return NULL;
        /* An index below nargs means the parameter was already filled by position. For
           py_kqi_last_tick(x, req=y), nargs is 1 and "req" has index 0, which gives the "multiple
           values" message. */
        if (i < 0 || i < nargs) {
            PyErr_Format(PyExc_TypeError,
                         i < 0 ? "%s() got an unexpected keyword argument '%U'"
                               : "%s() got multiple values for keyword argument '%U'",
                         b->site.qualname, name);
            return NULL;
        }
    }
    /* Reached when each keyword names a parameter that was not given by position. It makes sure
       that NULL is not returned without an exception. */
    PyErr_Format(PyExc_SystemError, "%s(): keyword arguments could not be bound", b->site.qualname);
    return NULL;
}

/* Any call that is not "exactly the parameters, by position, or the last ones
 * by keyword in order": the general rules, checked in c_sdk's order so that
 * every message is its message. Fills `slots`. */
static PyObject *const *bind_slow(Binding *b, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                  PyObject **slots)
{
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    /* Handles the no-parameter case before slots is touched, which is why ext_errormsg may pass
       NULL for it. Keywords are reported ahead of surplus positional values. */
    if (b->count == 0) {
        if (nkw > 0)
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", b->site.qualname);
        else
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", b->site.qualname, nargs);
        return NULL;
    }
    /* Too many positional values is an error whatever the keywords are. Too few is settled here
       when there are no keywords; otherwise the loop below finds which parameter is missing. */
    if (nargs > b->count || (nkw == 0 && nargs != b->count))
        return count_error(b, nargs), NULL;
    for (Py_ssize_t i = 0; i < nargs; i++)
        slots[i] = args[i];
    Py_ssize_t used = 0;
    /* Fills the remaining parameters from the keywords in parameter order. The references in slots
       are borrowed from the caller's array, so nothing has to be released. */
    for (Py_ssize_t i = nargs; i < b->count; i++) {
        Py_ssize_t k = nkw > 0 ? keyword_index(kwnames, b->keywords[i]) : -1;
        if (k == -2)
            return NULL;
        /* The count reported is the number of parameters filled before the gap. For
           py_kqi_subscribe(symbols=a, unsubscribe_previous=c), index 1 is missing, so the message
           says 1 given although two values were passed. */
        if (k < 0)
            return count_error(b, i), NULL;
        /* Vectorcall puts keyword values straight after the positional ones, in the order of
           kwnames. */
        slots[i] = args[nargs + k];
        used++;
    }
    /* Every parameter has a value by now, so a keyword left over is either unknown or a repeat of
       a positional one. */
    if (used < nkw)
        return keyword_error(b, kwnames, nargs);
    return slots;
}

/* The caller's own array when it holds one value per parameter in order. */
ALWAYS_INLINE PyObject *const *bind(Binding *b, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                    PyObject **slots)
{
    /* Returns args, slots or NULL with an exception set. When it returns slots, the values live in
       the caller's local array, which must outlast their use. */
    if (!kwnames) {
        if (nargs == b->count)
            return args;
    } else if (nargs + PyTuple_GET_SIZE(kwnames) == b->count) {
        Py_ssize_t k = 0;
        /* Keyword k has to be parameter nargs + k. For py_kqi_current(s, fields=f,
           include_call_auction=c), nargs is 1 and the two names are compared with keywords[1] and
           keywords[2]. The total was checked above, so the index stays below count. Names that are
           equal but not the same object fall through to bind_slow. */
        while (k < PyTuple_GET_SIZE(kwnames) && PyTuple_GET_ITEM(kwnames, k) == b->keywords[nargs + k])
            k++;
        if (k == PyTuple_GET_SIZE(kwnames))
            return args;
    }
    return bind_slow(b, args, nargs, kwnames, slots);
}

/* ---- conversions ------------------------------------------------------------ */

/* A text followed by a conversion that can run Python code (__bool__): a
 * bytearray is held exported until release(), so that this code cannot
 * resize it under the SDK. */
typedef struct {
    const char *data;
    /* held.obj is null unless a bytearray is being held; release() relies on that. */
    Py_buffer held;
} Text;

/* Takes bytearrays, bytes subclasses and wrong types; the last get a TypeError from
   PyBytes_AsString. On failure nothing is held, so the caller has no release() to make for this
   text. */
static int text_slow(PyObject *o, Text *t)
{
    if (PyByteArray_Check(o)) {
        /* While the buffer is exported, an attempt to resize the bytearray raises BufferError, so
           data stays valid until release(). */
        if (PyObject_GetBuffer(o, &t->held, PyBUF_SIMPLE) < 0)
            return -1;
        t->data = t->held.buf;
        return 0;
    }
    t->data = PyBytes_AsString(o);
    return t->data ? 0 : -1;
}

ALWAYS_INLINE int to_text(PyObject *o, Text *t)
{
    /* Set before any path can return, because held is otherwise uninitialised and release() would
       read it. */
    t->held.obj = NULL;
    if (PyBytes_CheckExact(o)) {
        t->data = PyBytes_AS_STRING(o);
        return 0;
    }
    return text_slow(o, t);
}

ALWAYS_INLINE void release(Text *t)
{
    if (t->held.obj)
        PyBuffer_Release(&t->held);
}

/* A text that no later conversion can resize (no Python code runs before the
 * SDK call): a bytearray is read in place. */
ALWAYS_INLINE int plain_text(PyObject *o, const char **out)
{
    /* The pointer borrows the object's own storage, so it is good for as long as the caller keeps
       the argument alive. */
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

/* A borrowed pointer and a length already known to fit the SDK's int parameter. */
typedef struct {
    const char *data;
    int size;
} Request;

/* len(req) first, then the bytes as a text; never longer than the buffer. */
static int request_slow(PyObject *o, Request *r)
{
    /* Calls len() first, so an object without a length fails with that error, while a str passes
       this step and is then refused by plain_text. */
    Py_ssize_t size = PyObject_Length(o);
    if (size < 0 || plain_text(o, &r->data) < 0)
        return -1;
    /* Read after len(), which may run a Python __len__ that changes a bytearray. Once plain_text
       has succeeded, an object that is not a bytearray must be bytes or a subclass. */
    Py_ssize_t real = PyByteArray_Check(o) ? PyByteArray_GET_SIZE(o) : PyBytes_GET_SIZE(o);
    /* A __len__ that claims more than is stored is refused: 10 claimed for 4 bytes raises
       ValueError. A smaller claim is accepted, so 2 claimed for 4 bytes sends the first 2. */
    if (size > INT_MAX || size > real) {
        PyErr_SetString(size > INT_MAX ? PyExc_OverflowError : PyExc_ValueError, "request length");
        return -1;
    }
    r->size = (int)size;
    return 0;
}

ALWAYS_INLINE int to_request(PyObject *o, Request *r)
{
    /* Exact bytes cannot override __len__, so the stored size is the answer and no Python code
       runs. Oversized ones go to request_slow for their OverflowError. */
    if (PyBytes_CheckExact(o) && PyBytes_GET_SIZE(o) <= INT_MAX) {
        r->data = PyBytes_AS_STRING(o);
        r->size = (int)PyBytes_GET_SIZE(o);
        return 0;
    }
    return request_slow(o, r);
}

ALWAYS_INLINE int to_flag(PyObject *o, bool *out)
{
    /* On error the flag is false and -1 is returned, so the result has to be checked before the
       flag is used. */
    int t = truth(o);
    *out = t > 0;
    return t < 0 ? -1 : 0;
}

/* ---- results: each after checking for an exception the SDK call left ------- */

ALWAYS_INLINE PyObject *pair(Binding *b, int status, const char *res, int res_len)
{
    /* Builds (status, response). The response is None unless the status equals
       CSDK_OPERATE_SUCCESS; a success with length 0 gives empty bytes, even when res is null. */
    if (PyErr_Occurred())
        return fail(&b->site);
    int ok = is_success(status);
    if (ok < 0)
        return fail(&b->site);
    PyObject *response;
    if (!ok) {
        /* No reference is taken: None is immortal in the Python versions that have
           PyDict_GetItemRef, so the later decref and the tuple's ownership leave it unharmed. */
        response = Py_None;
    } else if (res_len < 0 || (!res && res_len > 0)) {
        /* A negative length, or a null pointer with a positive length, cannot be copied. It
           becomes an exception here, before PyBytes_FromStringAndSize would use it. */
        PyErr_SetString(PyExc_SystemError, "the SDK reported success with an unreadable response");
        return fail(&b->site);
    } else if (!(response = PyBytes_FromStringAndSize(res_len ? res : "", res_len))) {
        return fail(&b->site);
    }
    PyObject *t = PyTuple_New(2);
    PyObject *status_object = PyLong_FromLong(status);
    /* Both objects are made before either is checked, so one cleanup path covers a failure of
       either. */
    if (!t || !status_object) {
        Py_XDECREF(t);
        Py_XDECREF(status_object);
        Py_DECREF(response);
        return fail(&b->site);
    }
    /* SET_ITEM takes over both references, so there is nothing left to release on success. */
    PyTuple_SET_ITEM(t, 0, status_object);
    PyTuple_SET_ITEM(t, 1, response);
    return t;
}

ALWAYS_INLINE PyObject *status_result(Binding *b, int status)
{
    /* The status is returned as it is, without a comparison to the success constant; judging it is
       left to the caller. */
    if (PyErr_Occurred())
        return fail(&b->site);
    PyObject *r = PyLong_FromLong(status);
    return r ? r : fail(&b->site);
}

ALWAYS_INLINE PyObject *text_result(Binding *b, const char *text)
{
    if (PyErr_Occurred())
        return fail(&b->site);
    if (!text) {
        PyErr_SetString(PyExc_SystemError, "the SDK returned a null text");
        return fail(&b->site);
    }
    /* Copies up to the first null byte, so the result does not depend on how long the SDK keeps
       its text. */
    PyObject *r = PyBytes_FromString(text);
    return r ? r : fail(&b->site);
}

ALWAYS_INLINE PyObject *none_result(Binding *b)
{
    if (PyErr_Occurred())
        return fail(&b->site);
    Py_RETURN_NONE;
}

/* ---- the bindings: bind, convert in C order, one SDK call, the result -------- */

#define BINDING(var, name, n, ...) static Binding var = {{name, NULL}, n, {__VA_ARGS__}, {NULL}}

/* Each row gives the Python name, the parameter count and the parameter names in positional order.
   That order can differ from the SDK's C order, as it does for py_kqi_current. */
BINDING(b_symbol_infos, "py_kqi_get_symbol_infos", 1, "req");
BINDING(b_instruments, "py_kqi_get_instruments", 1, "req");
BINDING(b_last_tick, "py_kqi_last_tick", 1, "req");
BINDING(b_current, "py_kqi_current", 3, "symbols", "fields", "include_call_auction");
BINDING(b_subscribe, "py_kqi_subscribe", 3, "symbols", "frequency", "unsubscribe_previous");
BINDING(b_serv_addr_v5, "py_kqi_set_serv_addr_v5", 3, "addr", "orgcode", "site_id");
BINDING(b_ext_errormsg, "py_kqi_get_ext_errormsg", 0, NULL);
BINDING(b_cancel_all, "py_kqi_cancel_all_orders", 1, "req");
/* limit_exec walks this table to intern the keyword names. A binding left out of it would keep
   null keywords, and calls by keyword could not be matched. */
static Binding *const bindings[] = {&b_symbol_infos, &b_instruments,  &b_last_tick,    &b_current,
                                    &b_subscribe,    &b_serv_addr_v5, &b_ext_errormsg, &b_cancel_all};

/* Request bytes and size in; response pointer and length out through the last two parameters. */
typedef int (*ExchangeFn)(const char *, int, char **, int *);

ALWAYS_INLINE PyObject *exchange(Binding *b, ExchangeFn fn, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames)
{
    /* The shared body of the three request/response bindings. There is just one argument to
       convert, so no later conversion can disturb the request pointer. */
    PyObject *slots[1];
    PyObject *const *a = bind(b, args, nargs, kwnames, slots);
    Request req;
    if (!a || to_request(a[0], &req) < 0)
        return fail(&b->site);
    /* Both outputs start at definite values, so a call that reports success without writing them
       produces empty bytes. */
    char *res = NULL;
    int res_len = 0;
    int status = fn(req.data, req.size, &res, &res_len);
    return pair(b, status, res, res_len);
}

ALWAYS_INLINE PyObject *symbol_infos(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return exchange(&b_symbol_infos, kqi_get_symbol_infos, args, nargs, kwnames);
}

ALWAYS_INLINE PyObject *instruments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return exchange(&b_instruments, kqi_get_instruments, args, nargs, kwnames);
}

ALWAYS_INLINE PyObject *last_tick(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return exchange(&b_last_tick, kqi_last_tick_pb, args, nargs, kwnames);
}

/* C order: symbols, include_call_auction, fields. */
ALWAYS_INLINE PyObject *current(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Binding *b = &b_current;
    PyObject *slots[3];
    PyObject *const *a = bind(b, args, nargs, kwnames, slots);
    if (!a)
        return fail(&b->site);
    /* The symbols are held as a Text because the flag's conversion comes after them and may run
       Python code that reaches the same bytearray. */
    Text symbols, fields;
    bool auction;
    if (to_text(a[0], &symbols) < 0)
        return fail(&b->site);
    /* The flag is converted before the fields, so when both are bad the caller sees the flag's
       error. Whichever of the two fails, fields holds nothing, and symbols is the one text to
       release. */
    if (to_flag(a[2], &auction) < 0 || to_text(a[1], &fields) < 0) {
        release(&symbols);
        return fail(&b->site);
    }
    char *res = NULL;
    int res_len = 0;
    /* The arguments are in C order here: a[0], a[2], a[1]. */
    int status = kqi_current_pb(symbols.data, auction, fields.data, &res, &res_len);
    /* The texts are let go before the result is built, since pair() does not need them and has
       several ways out. */
    release(&symbols);
    release(&fields);
    return pair(b, status, res, res_len);
}

ALWAYS_INLINE PyObject *subscribe(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Binding *b = &b_subscribe;
    PyObject *slots[3];
    PyObject *const *a = bind(b, args, nargs, kwnames, slots);
    if (!a)
        return fail(&b->site);
    /* Both texts are converted before the flag, so both must stay held while a __bool__ may run.
       The error paths below release exactly what has been taken so far. */
    Text symbols, frequency;
    bool unsubscribe;
    if (to_text(a[0], &symbols) < 0)
        return fail(&b->site);
    if (to_text(a[1], &frequency) < 0) {
        release(&symbols);
        return fail(&b->site);
    }
    if (to_flag(a[2], &unsubscribe) < 0) {
        release(&symbols);
        release(&frequency);
        return fail(&b->site);
    }
    int status = kqi_subscribe(symbols.data, frequency.data, unsubscribe);
    release(&symbols);
    release(&frequency);
    return status_result(b, status);
}

ALWAYS_INLINE PyObject *serv_addr_v5(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Binding *b = &b_serv_addr_v5;
    PyObject *slots[3];
    PyObject *const *a = bind(b, args, nargs, kwnames, slots);
    const char *addr, *orgcode, *site_id;
    /* The || chain stops at the first bad argument, so the error belongs to the leftmost one. None
       of these conversions runs Python code, which is why plain_text is enough without holding the
       buffers. */
    if (!a || plain_text(a[0], &addr) < 0 || plain_text(a[1], &orgcode) < 0 || plain_text(a[2], &site_id) < 0)
        return fail(&b->site);
    kqi_set_serv_addr_v5(addr, orgcode, site_id);
    return none_result(b);
}

ALWAYS_INLINE PyObject *ext_errormsg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Binding *b = &b_ext_errormsg;
    /* An empty kwnames tuple counts as no keywords. With no parameters there is nothing to bind,
       so bind_slow is called just for its error message. */
    if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        bind_slow(b, args, nargs, kwnames, NULL); /* raises the message */
        return fail(&b->site);
    }
    return text_result(b, kqi_get_ext_errormsg());
}

ALWAYS_INLINE PyObject *cancel_all(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Binding *b = &b_cancel_all;
    PyObject *slots[1];
    PyObject *const *a = bind(b, args, nargs, kwnames, slots);
    Request req;
    if (!a || to_request(a[0], &req) < 0)
        return fail(&b->site);
    /* The SDK returns no response body here, so the bare status is the result, not a pair. */
    int status = kqi_cancel_all_orders_pb(req.data, req.size);
    return status_result(b, status);
}

/* Each binding's built-in function entry (METH_FASTCALL | METH_KEYWORDS, as
 * c_sdk exposes its bindings). */
#define ENTRY(impl)                                                                                    \
    static PyObject *entry_##impl(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) \
    {                                                                                                  \
        return impl(args, nargs, kw);                                                                  \
    }
/* These take the same implementations that the fused wrappers use below, so a change to one of
   those functions reaches both the raw and the adapted call. */
ENTRY(symbol_infos)
ENTRY(instruments)
ENTRY(last_tick)
ENTRY(current)
ENTRY(subscribe)
ENTRY(serv_addr_v5)
ENTRY(ext_errormsg)
ENTRY(cancel_all)

/* ---- the adapter ---------------------------------------------------------------- */

/* A function object of its own type, as c_sdk's wrapper: names, the closure
 * over `func`, vectorcall, the recursion guard on every call, collected by the
 * garbage collector (it holds `func`). */
typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    /* A strong reference, taken in adapt_to_python3 and dropped in wrapper_clear. */
    PyObject *func;
} Wrapper;

static Site wrapper_site = {"adapt_to_python3.wrapper", NULL};
static PyObject *s_wrapper_name, *s_wrapper_qualname, *s_module_name;

/* The signature shared by the eight binding bodies, so that one adapter can take any of them as a
   parameter. */
typedef PyObject *(*Impl)(PyObject *const *, Py_ssize_t, PyObject *);

/* IS_PY2 looked up at each call; top-level str arguments (keyword values
 * included) replaced by their ASCII bytes; then `impl`, the wrapped binding's
 * own code, or with impl null the generic call of `func`. */
ALWAYS_INLINE PyObject *adapt(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames, Impl impl)
{
    /* Used on the generic path only; with impl given, the binding's code runs directly and func is
       not called. */
    PyObject *func = ((Wrapper *)self)->func;
    int is_py2 = global_truth(s_is_py2);
    if (is_py2 < 0)
        return fail(&wrapper_site);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    /* Counts the keyword values too, as they follow the positional ones in args. */
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    /* first == total means that nothing needs converting. That holds for an empty call, for a call
       without str arguments, and whenever IS_PY2 is true, since the scan is then skipped. */
    Py_ssize_t first = total;
    if (!is_py2) {
        for (Py_ssize_t i = 0; i < total; i++)
            if (PyUnicode_Check(args[i])) {
                first = i;
                break;
            }
    }
    PyObject *result;
    if (first == total) {
        /* The caller's array is passed on untouched, together with nargsf and any offset flag in
           it, so this path copies nothing. */
        result = impl ? impl(args, nargs, kwnames) : PyObject_Vectorcall(func, args, nargsf, kwnames);
    } else {
        /* Sixteen values plus one spare cell in front. A call with 16 values uses cells 1 to 16;
           one with 17 allocates 18 cells. */
        PyObject *inline_slots[17];
        PyObject **slots = total <= 16 ? inline_slots : PyMem_New(PyObject *, total + 1);
        if (!slots) {
            PyErr_NoMemory();
            return fail(&wrapper_site);
        }
        /* The spare cell before the values is what PY_VECTORCALL_ARGUMENTS_OFFSET promises the
           callee, which may overwrite it for the duration of the call. */
        PyObject **converted = slots + 1;
        Py_ssize_t done = 0;
        result = NULL;
        /* For (b"a", "1d", True), first is 1: value 0 is shared with a new reference, value 1
           becomes b"1d" and value 2 is shared. A str subclass goes through its own encode method,
           and text outside ASCII raises and ends the loop. */
        for (; done < total; done++) {
            PyObject *a = args[done];
            if (done >= first && PyUnicode_Check(a))
                converted[done] = PyUnicode_CheckExact(a) ? PyUnicode_AsASCIIString(a)
                                                          : PyObject_CallMethodOneArg(a, s_encode, s_ascii);
            else
                converted[done] = Py_NewRef(a);
            /* done is not advanced for the failed value, so it is exactly the number of references
               the cleanup below has to drop. */
            if (!converted[done])
                break;
        }
        if (done == total)
            result = impl ? impl(converted, nargs, kwnames)
                          : PyObject_Vectorcall(func, converted, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        /* Runs after the call, because the callee only borrows these values. */
        for (Py_ssize_t i = 0; i < done; i++)
            Py_DECREF(converted[i]);
        if (slots != inline_slots)
            PyMem_Free(slots);
    }
    /* The binding or func has already set the exception, and this adds the wrapper's entry to it. */
    return result ? result : fail(&wrapper_site);
}

ALWAYS_INLINE PyObject *guarded(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames, Impl impl)
{
    /* If entering fails, the depth was not raised, so there must be no matching leave on that
       path. Wrappers can wrap wrappers, and this check bounds such nesting. */
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return fail(&wrapper_site);
    PyObject *result = adapt(self, args, nargsf, kwnames, impl);
    Py_LeaveRecursiveCall();
    return result;
}

/* Serves any func that is not one of this module's own bindings. The null impl makes adapt() call
   func through vectorcall. */
static PyObject *wrapper_generic(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return guarded(self, args, nargsf, kwnames, NULL);
}

/* One wrapper call per binding, with the binding's code fused in. */
#define FUSED(impl)                                                                                        \
    static PyObject *fused_##impl(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) \
    {                                                                                                      \
        return guarded(self, args, nargsf, kwnames, impl);                                                 \
    }
/* Each of these has the vectorcall signature and is stored in a wrapper by adapt_to_python3, which
   finds it through fused[]. */
FUSED(symbol_infos)
FUSED(instruments)
FUSED(last_tick)
FUSED(current)
FUSED(subscribe)
FUSED(serv_addr_v5)
FUSED(ext_errormsg)
FUSED(cancel_all)

static int wrapper_traverse(PyObject *self, visitproc visit, void *arg)
{
    /* func can lead back to the wrapper, for example through an object that stores it, and the
       collector needs this edge to find such a cycle. */
    Py_VISIT(((Wrapper *)self)->func);
    return 0;
}

static int wrapper_clear(PyObject *self)
{
    /* Py_CLEAR nulls the field before dropping the reference, so code run by that drop does not
       meet a dangling pointer. */
    Py_CLEAR(((Wrapper *)self)->func);
    return 0;
}

static void wrapper_dealloc(PyObject *self)
{
    /* Untracked first, so that a collection started during the teardown does not visit a
       half-dismantled object. */
    PyObject_GC_UnTrack(self);
    /* Dropping func may free another wrapper, which frees the next. The trashcan bounds the C
       stack depth for a long chain, and its begin and end have to stay paired in this function. */
    Py_TRASHCAN_BEGIN(self, wrapper_dealloc)
    wrapper_clear(self);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

/* The three names are constants: a wrapper reports "wrapper" and so on, whatever func it holds. */
static PyObject *get_name(PyObject *self, void *c) { return Py_NewRef(s_wrapper_name); }
static PyObject *get_qualname(PyObject *self, void *c) { return Py_NewRef(s_wrapper_qualname); }
static PyObject *get_module(PyObject *self, void *c) { return Py_NewRef(s_module_name); }

static PyObject *get_closure(PyObject *self, void *c)
{
    /* A new cell is made at each access, so assigning to its cell_contents does not change what
       the wrapper calls. */
    PyObject *cell = PyCell_New(((Wrapper *)self)->func);
    PyObject *t = cell ? PyTuple_Pack(1, cell) : NULL;
    Py_XDECREF(cell);
    return t;
}

/* No setters are given, so these attributes are read-only. */
static PyGetSetDef wrapper_getset[] = {
    {"__name__", get_name, NULL, NULL, NULL},
    {"__qualname__", get_qualname, NULL, NULL, NULL},
    {"__module__", get_module, NULL, NULL, NULL},
    {"__closure__", get_closure, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* There is no tp_new, so instances come from adapt_to_python3. The vectorcall offset makes the
   interpreter read the call target from each object, which is how wrappers of one type run
   different code. */
static PyTypeObject WrapperType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "limit.function",
    .tp_basicsize = sizeof(Wrapper),
    .tp_dealloc = wrapper_dealloc,
    .tp_vectorcall_offset = offsetof(Wrapper, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = wrapper_traverse,
    .tp_clear = wrapper_clear,
    .tp_getset = wrapper_getset,
};

/* ---- the module's table ------------------------------------------------------------ */

#define FASTCALL(f) (PyCFunction)(void (*)(void))(f)
#define KW (METH_FASTCALL | METH_KEYWORDS)

/* Declared ahead because the table needs their addresses, while adapt_to_python3 in turn needs the
   table. */
static PyObject *adapt_to_python3(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
static PyObject *set_data_callback(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
static PyObject *set_null_callback(PyObject *m, PyObject *unused);
static PyObject *dispatch_loop(PyObject *m, PyObject *const *args, Py_ssize_t nargs);
static PyObject *count_allocations_start(PyObject *m, PyObject *unused);
static PyObject *count_allocations_stop(PyObject *m, PyObject *unused);

/* The first eight rows must stay in the same order as fused[], because adapt_to_python3 pairs the
   two by index. A row inserted among them would make a wrapper run another binding's code. */
static PyMethodDef methods[] = {
    {"py_kqi_get_symbol_infos", FASTCALL(entry_symbol_infos), KW, NULL},
    {"py_kqi_get_instruments", FASTCALL(entry_instruments), KW, NULL},
    {"py_kqi_last_tick", FASTCALL(entry_last_tick), KW, NULL},
    {"py_kqi_current", FASTCALL(entry_current), KW, NULL},
    {"py_kqi_subscribe", FASTCALL(entry_subscribe), KW, NULL},
    {"py_kqi_set_serv_addr_v5", FASTCALL(entry_serv_addr_v5), KW, NULL},
    {"py_kqi_get_ext_errormsg", FASTCALL(entry_ext_errormsg), KW, NULL},
    {"py_kqi_cancel_all_orders", FASTCALL(entry_cancel_all), KW, NULL},
    {"adapt_to_python3", FASTCALL(adapt_to_python3), KW, NULL},
    {"py_kqi_set_data_callback", FASTCALL(set_data_callback), KW, NULL},
    /* measuring aids */
    {"set_null_callback", set_null_callback, METH_NOARGS, NULL},
    {"dispatch_loop", FASTCALL(dispatch_loop), METH_FASTCALL, NULL},
    {"count_allocations_start", count_allocations_start, METH_NOARGS, NULL},
    {"count_allocations_stop", count_allocations_stop, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* methods[i]'s fused wrapper call, for the bindings (the first entries). */
static const vectorcallfunc fused[] = {fused_symbol_infos, fused_instruments,  fused_last_tick,    fused_current,
                                       fused_subscribe,    fused_serv_addr_v5, fused_ext_errormsg, fused_cancel_all};

/* Not in bindings[]; limit_exec adds it, and b_set_callback, to its list by hand. */
static Binding b_adapt = {{"adapt_to_python3", NULL}, 1, {"func"}, {NULL}};

/* Decided once, here: a wrapper of one of this module's own bindings runs the
 * binding's code itself; any other func is called through vectorcall. */
static PyObject *adapt_to_python3(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    PyObject *slots[1];
    PyObject *const *a = bind(&b_adapt, args, nargs, kw, slots);
    if (!a)
        return fail(&b_adapt.site);
    PyObject *func = a[0];
    vectorcallfunc call = wrapper_generic;
    /* A built-in function keeps a pointer to its method table row, so comparing addresses
       identifies the binding even if it was stored under another name. Other functions of this
       module, such as set_null_callback, match none of the rows and keep the generic call. */
    if (PyCFunction_CheckExact(func) && PyCFunction_GET_SELF(func) == g_module)
        for (size_t i = 0; i < sizeof fused / sizeof fused[0]; i++)
            if (((PyCFunctionObject *)func)->m_ml == &methods[i])
                call = fused[i];
    Wrapper *w = PyObject_GC_New(Wrapper, &WrapperType);
    if (!w)
        return fail(&b_adapt.site);
    w->vectorcall = call;
    w->func = Py_NewRef(func);
    /* Tracking comes last, because PyObject_GC_New leaves the fields unset and the collector may
       call wrapper_traverse as soon as the object is tracked. */
    PyObject_GC_Track(w);
    return (PyObject *)w;
}

/* ---- events --------------------------------------------------------------------- */

static Site callback_site = {"callback_wrapper", NULL};
static Binding b_set_callback = {{"py_kqi_set_data_callback", NULL}, 1, {"pythonf"}, {NULL}};

/* One event: IS_PY2 and f looked up, the name decoded (or bytes), the payload
 * copied, f called with both. */
static int deliver(const char *event, const char *data, int len)
{
    /* Returns 0, or -1 with an exception set. No thread state is acquired here, so the caller must
       already hold the GIL. */
    int is_py2 = global_truth(s_is_py2);
    if (is_py2 < 0)
        return -1;
    /* A null payload with length 0 is accepted and becomes empty bytes; a null payload with a
       positive length is not. */
    if (!event || (!data && len > 0)) {
        PyErr_SetString(PyExc_SystemError, "the SDK delivered an unreadable event");
        return -1;
    }
    PyObject *name;
    if (is_py2) {
        name = PyBytes_FromString(event);
    } else {
        size_t n = strlen(event);
        /* Strict decoding, so a name that is not valid UTF-8 fails the event with
           UnicodeDecodeError and f is not called. */
        name = n == 0 ? Py_NewRef(s_empty) : PyUnicode_DecodeUTF8(event, (Py_ssize_t)n, "strict");
    }
    if (!name)
        return -1;
    /* Looked up for each event, so rebinding f in the module takes effect at the next one. The
       reference taken here keeps the function alive if it replaces f during its own call. With no
       f set, the result is a NameError. */
    PyObject *f = lookup_global(s_f);
    PyObject *payload = f ? PyBytes_FromStringAndSize(len == 0 ? "" : data, len) : NULL;
    PyObject *r = NULL;
    if (payload) {
        /* The empty first cell backs the offset flag passed below, as in adapt(). */
        PyObject *call_args[3] = {NULL, name, payload};
        r = PyObject_Vectorcall(f, call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    }
    Py_DECREF(name);
    Py_XDECREF(f);
    Py_XDECREF(payload);
    Py_XDECREF(r);
    return r ? 0 : -1;
}

/* Printed as the interpreter prints, then handed to sys.unraisablehook. */
static void report_event_error(void)
{
    fail(&callback_site);
    PyObject *exc = PyErr_GetRaisedException();
    /* Setting an exception gives up a reference and printing then clears it, so an extra one is
       taken to keep exc for the second report. */
    PyErr_SetRaisedException(Py_NewRef(exc));
    /* The 0 leaves sys.last_exc and its relatives unset. A SystemExit raised by f ends the process
       here, as PyErr_PrintEx does for it. */
    PyErr_PrintEx(0);
    PyErr_SetRaisedException(exc);
    PyErr_WriteUnraisable(s_callback_where);
    /* Nothing may stay pending: if an event arrives during a binding's SDK call, that binding's
       PyErr_Occurred check would take a leftover for its own failure. */
    PyErr_Clear();
}

static void callback_wrapper(const char *event, const char *data, int len)
{
    /* The C callback has no way to return an error, so a failure is reported here and the SDK
       carries on. */
    if (deliver(event, data, len) < 0)
        report_event_error();
}

static PyObject *set_data_callback(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    PyObject *slots[1];
    PyObject *const *a = bind(&b_set_callback, args, nargs, kw, slots);
    /* f is stored before the callback is registered, so the first event already finds it. The
       value is not checked for being callable; calling a wrong one fails at each event. */
    if (!a || PyDict_SetItem(g_dict, s_f, a[0]) < 0)
        return fail(&b_set_callback.site);
    kqi_set_event_callback_pb(callback_wrapper);
    Py_RETURN_NONE;
}

/* ---- measuring aids -------------------------------------------------------------- */

static void null_callback(const char *event, const char *data, int len) {}

/* Gives the cost of the SDK's own dispatch, with no Python work in it. It replaces the registered
   callback but leaves f alone; py_kqi_set_data_callback puts the real one back. */
static PyObject *set_null_callback(PyObject *m, PyObject *unused)
{
    kqi_set_event_callback_pb(null_callback);
    Py_RETURN_NONE;
}

/* dispatch_loop(n, name, payload): hands one event to f n times exactly as
 * callback_wrapper does, from a plain C loop without an SDK in between. */
static PyObject *dispatch_loop(PyObject *m, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3)
        return PyErr_Format(PyExc_TypeError, "dispatch_loop(n, name, payload)");
    /* With n zero or negative the loop does not run, and n is returned as given. */
    long n = PyLong_AsLong(args[0]);
    const char *name = PyBytes_AsString(args[1]);
    const char *data = PyBytes_AsString(args[2]);
    if ((n == -1 && PyErr_Occurred()) || !name || !data)
        return NULL;
    int len = (int)PyBytes_GET_SIZE(args[2]);
    /* Errors from f are reported inside callback_wrapper and do not stop the loop, so the result
       is n even if each event failed. */
    for (long i = 0; i < n; i++)
        callback_wrapper(name, data, len);
    return PyLong_FromLong(n);
}

/* Allocator calls counted by a hook in front of the interpreter's allocators. */
static PyMemAllocatorEx old_alloc[3];
/* Counts malloc, calloc and realloc calls over all three domains, but not frees. Under pymalloc, a
   request above 512 bytes is passed on to the raw domain and so counts twice. */
static Py_ssize_t alloc_calls;
static int counting;

static void *c_malloc(void *ctx, size_t n)
{
    alloc_calls++;
    /* ctx is the saved allocator for this domain. The hook forwards to it and returns its block
       unchanged, so memory obtained before counting can be freed during it, and the other way
       round. */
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

static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

static PyObject *count_allocations_start(PyObject *m, PyObject *unused)
{
    /* Installing twice would save the hook itself as the old allocator, and it would then call
       itself without end. A repeated start therefore just resets the counter. */
    if (!counting) {
        for (int i = 0; i < 3; i++) {
            PyMem_GetAllocator(domains[i], &old_alloc[i]);
            PyMemAllocatorEx hook = {&old_alloc[i], c_malloc, c_calloc, c_realloc, c_free};
            /* The hook structure is copied, so a local is enough, but its ctx points into
               old_alloc, which is why that array is static. */
            PyMem_SetAllocator(domains[i], &hook);
        }
        counting = 1;
    }
    alloc_calls = 0;
    Py_RETURN_NONE;
}

static PyObject *count_allocations_stop(PyObject *m, PyObject *unused)
{
    /* Read before the result object is made, so that object's own allocation is not in the count.
       Without a start beforehand, this returns the counter as it last stood. */
    Py_ssize_t n = alloc_calls;
    if (counting) {
        for (int i = 0; i < 3; i++)
            PyMem_SetAllocator(domains[i], &old_alloc[i]);
        counting = 0;
    }
    return PyLong_FromSsize_t(n);
}

/* ---- start-up --------------------------------------------------------------------- */

static PyObject *intern(const char *text, PyObject **slot)
{
    /* Keeps a string that is already there, so running limit_exec again does not leak references.
       Returns NULL with an exception set on failure. */
    if (!*slot)
        *slot = PyUnicode_InternFromString(text);
    return *slot;
}

static int limit_exec(PyObject *m)
{
    /* The type has to be ready before the first wrapper is made at the end of this function. */
    if (PyType_Ready(&WrapperType) < 0)
        return -1;
    g_module = m;
    g_dict = PyModule_GetDict(m);
    PyObject *builtins = PyImport_ImportModule("builtins");
    if (!builtins)
        return -1;
    g_builtins = PyModule_GetDict(builtins); /* lives as long as the interpreter */
    Py_DECREF(builtins);
    if (!intern("CSDK_OPERATE_SUCCESS", &s_success) || !intern("IS_PY2", &s_is_py2) || !intern("f", &s_f) ||
        !intern("encode", &s_encode) || !intern("ascii", &s_ascii) || !intern("", &s_empty) ||
        !intern("limit.callback_wrapper", &s_callback_where) || !intern("wrapper", &s_wrapper_name) ||
        !intern("adapt_to_python3.<locals>.wrapper", &s_wrapper_qualname) || !intern("limit", &s_module_name))
        return -1;
    /* The eight bindings plus two more, ten in all. The array size follows bindings[], so a new
       binding there is picked up without a change here. */
    Binding *all[sizeof bindings / sizeof bindings[0] + 2];
    memcpy(all, bindings, sizeof bindings);
    all[sizeof bindings / sizeof bindings[0]] = &b_adapt;
    all[sizeof bindings / sizeof bindings[0] + 1] = &b_set_callback;
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
        for (int p = 0; p < all[i]->count; p++)
            if (!intern(all[i]->params[p], &all[i]->keywords[p]))
                return -1;

    /* The value is copied into this module's namespace once, at import. is_success reads that
       copy, so a later change has to be made on this module, not on kq.constant. */
    PyObject *constant = PyImport_ImportModule("kq.constant");
    PyObject *ok = constant ? PyObject_GetAttrString(constant, "CSDK_OPERATE_SUCCESS") : NULL;
    Py_XDECREF(constant);
    /* IS_PY2 starts as False, so str arguments are converted to bytes and event names are decoded
       until someone changes it. */
    if (!ok || PyDict_SetItem(g_dict, s_success, ok) < 0 || PyDict_SetItem(g_dict, s_is_py2, Py_False) < 0) {
        Py_XDECREF(ok);
        return -1;
    }
    Py_DECREF(ok);
    /* The adapted bindings, stored as the module stores them; the binding
     * itself also under <name>_raw, to time it without the adapter. */
    const char *adapted[] = {"py_kqi_last_tick", "py_kqi_current", "py_kqi_subscribe", "py_kqi_cancel_all_orders"};
    /* The import machinery adds the method table to the namespace before it runs this function, so
       these lookups find the built-in functions. */
    PyObject *adapt_fn = PyDict_GetItemString(g_dict, "adapt_to_python3"); /* kept alive by the namespace */
    for (int i = 0; i < 4; i++) {
        PyObject *raw = PyDict_GetItemString(g_dict, adapted[i]); /* kept alive by the namespace */
        char rawname[64];
        snprintf(rawname, sizeof rawname, "%s_raw", adapted[i]);
        /* Stored under the raw name before the original name is rebound below. The longest,
           py_kqi_cancel_all_orders_raw, is 28 characters, well inside the buffer. */
        if (!raw || PyDict_SetItemString(g_dict, rawname, raw) < 0)
            return -1;
        /* raw is a row of methods[] with this module as its self, so the wrapper made here gets
           the fused call, not the generic one. */
        PyObject *w = PyObject_CallOneArg(adapt_fn, raw);
        if (!w || PyDict_SetItemString(g_dict, adapted[i], w) < 0) {
            Py_XDECREF(w);
            return -1;
        }
        /* The namespace holds its own reference by now. */
        Py_DECREF(w);
    }
    return 0;
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, limit_exec},
    {0, NULL},
};

/* No per-module state is asked for: everything is kept in this file's static variables. */
static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, .m_name = "limit", .m_size = 0, .m_methods = methods,
                                       .m_slots = slots};

/* Returns the definition, not a module. The import machinery creates the module from it and then
   runs limit_exec. */
PyMODINIT_FUNC PyInit_limit(void) { return PyModuleDef_Init(&moduledef); }
