// Binding call arguments to parameters, and converting Python objects to the
// C values that SDK functions take. Every function of the module goes
// through these; each rule lives here once.
#pragma once

#include "function.hpp"

namespace c_sdk {

// Binds the arguments of a vectorcall to fn's parameters. On success `bound`
// points at one object per parameter: the caller's own array when the call
// gives exactly the positional arguments, else `slots`. Borrowed references.
bool bind_arguments_slow(Function *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                         PyObject **slots);

// True when the keywords name exactly the parameters after the positional
// arguments, in their order (the usual keyword call): the caller's array then
// already holds one value per parameter.
inline bool keywords_follow_parameters(Function *fn, Py_ssize_t nargs, PyObject *kwnames)
{
    if (!kwnames || !fn->keywords)
        return false;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw != fn->def->params.count)
        return false;
    for (Py_ssize_t k = 0; k < nkw; k++)
        if (PyTuple_GET_ITEM(kwnames, k) != PyTuple_GET_ITEM(fn->keywords, nargs + k))
            return false;
    return true;
}

inline bool bind_arguments(Function *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                           PyObject **slots, PyObject *const *&bound)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == fn->def->params.count) {
        bound = args;
        return true;
    }
    bound = slots;
    return bind_arguments_slow(fn, args, nargs, kwnames, slots);
}

// A request: the bytes of a bytes-like argument and its length.
struct Request {
    const char *data;
    int size;
};

bool to_text_slow(PyObject *obj, const char *&out);
bool to_request_slow(PyObject *obj, Request &out);
bool to_int_slow(PyObject *obj, int &out);
bool to_double_slow(PyObject *obj, double &out);

// Text: bytes or bytearray (and subclasses), borrowed for the call.
inline bool to_c(PyObject *obj, const char *&out)
{
    if (PyBytes_CheckExact(obj)) {
        out = PyBytes_AS_STRING(obj);
        return true;
    }
    return to_text_slow(obj, out);
}

// Request: len(req) first, then the bytes, as a text is converted.
inline bool to_c(PyObject *obj, Request &out)
{
    if (PyBytes_CheckExact(obj) && PyBytes_GET_SIZE(obj) <= INT_MAX) {
        out = {PyBytes_AS_STRING(obj), static_cast<int>(PyBytes_GET_SIZE(obj))};
        return true;
    }
    return to_request_slow(obj, out);
}

inline bool to_c(PyObject *obj, int &out)
{
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
        Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj));
        if (value >= INT_MIN && value <= INT_MAX) {
            out = static_cast<int>(value);
            return true;
        }
    }
    return to_int_slow(obj, out);
}

inline bool to_c(PyObject *obj, double &out)
{
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    return to_double_slow(obj, out);
}

inline bool to_c(PyObject *obj, bool &out)
{
    if (obj == Py_True || obj == Py_False || obj == Py_None) {
        out = obj == Py_True;
        return true;
    }
    int truth = PyObject_IsTrue(obj);
    out = truth > 0;
    return truth >= 0;
}

} // namespace c_sdk
