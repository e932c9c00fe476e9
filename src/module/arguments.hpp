// Binding call arguments to parameters, and converting Python objects to the
// C values that SDK functions take. Every function of the module goes
// through these; each rule lives here once.
#pragma once

#include "function.hpp"

#include <climits>
#include <type_traits>

namespace c_sdk {

// Binds the arguments of a vectorcall to fn's parameters. On success `bound`
// points at one object per parameter: the caller's own array when the call
// gives exactly the positional arguments, else `slots`. Borrowed references.
// A null fn (its function object could not be made) fails at once.
bool bind_arguments_slow(Function *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                         PyObject **slots);

// True when the keywords name exactly the parameters after the positional
// arguments, in their order (the usual keyword call): the caller's array then
// already holds one value per parameter.
inline bool keywords_follow_parameters(Function *fn, Py_ssize_t nargs, PyObject *kwnames)
{
    if (!kwnames || !fn || !fn->keywords)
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

// Keeps a bytearray's buffer exported from the conversion of a text until the
// SDK call has returned (the holder's end of life): while it is exported, the
// interpreter refuses to resize the bytearray (BufferError), so Python code run
// by a later conversion (__index__, __float__, __bool__, ...) can neither move
// nor free the bytes that the SDK is handed.
class BufferExport {
public:
    BufferExport() { view.obj = nullptr; }
    BufferExport(const BufferExport &) = delete;
    BufferExport &operator=(const BufferExport &) = delete;
    ~BufferExport()
    {
        if (view.obj)
            release();
    }
    // The bytes of `array`, a bytearray or subclass, exported until the end
    // of this holder; nullptr with an exception set on failure.
    const char *hold(PyObject *array, Py_ssize_t &size);

private:
    void release();
    Py_buffer view;
};

// A request: the bytes of a bytes-like argument and its length.
struct Request {
    const char *data = nullptr;
    int size = 0;
};

// What a conversion leaves to release after the SDK call: a text's or a
// request's BufferExport, nothing for the other types. The converted values
// themselves are plain C values (a text is its const char *), kept apart from
// these holders so that the compiler can keep them in registers.
struct NoHold {};

// The converted value of a C parameter type, and what it leaves to release.
template <typename C>
using Input = std::remove_cv_t<C>;
template <typename T>
struct HoldOf {
    using type = NoHold;
};
template <>
struct HoldOf<const char *> {
    using type = BufferExport;
};
template <>
struct HoldOf<Request> {
    using type = BufferExport;
};

// Whether `obj` converts to a T leaving nothing to hold: anything but a
// text or a request that is not exact bytes. Runs no Python code.
template <typename T>
inline bool is_plain(PyObject *)
{
    return true;
}
template <>
inline bool is_plain<const char *>(PyObject *obj)
{
    return PyBytes_CheckExact(obj);
}
template <>
inline bool is_plain<Request>(PyObject *obj)
{
    return PyBytes_CheckExact(obj) && PyBytes_GET_SIZE(obj) <= INT_MAX;
}

// A text or request that is_plain: exact bytes, nothing to hold.
inline bool to_c(PyObject *obj, const char *&out, NoHold)
{
    out = PyBytes_AS_STRING(obj);
    return true;
}
inline bool to_c(PyObject *obj, Request &out, NoHold)
{
    out = {PyBytes_AS_STRING(obj), static_cast<int>(PyBytes_GET_SIZE(obj))};
    return true;
}

// The slow conversions: null (a text, a request's data) or -1 (an int)
// with an exception set on failure.
const char *to_text_slow(PyObject *obj, BufferExport &exported);
Request to_request_slow(PyObject *obj, BufferExport &exported);
int to_int_slow(PyObject *obj);

// Text: bytes or bytearray (and subclasses), borrowed for the call.
inline bool to_c(PyObject *obj, const char *&out, BufferExport &exported)
{
    if (is_plain<const char *>(obj))
        return to_c(obj, out, NoHold{});
    out = to_text_slow(obj, exported);
    return out != nullptr;
}

// Request: len(req) first, then the bytes, as a text is converted.
inline bool to_c(PyObject *obj, Request &out, BufferExport &exported)
{
    if (is_plain<Request>(obj))
        return to_c(obj, out, NoHold{});
    out = to_request_slow(obj, exported);
    return out.data != nullptr;
}

inline bool to_c(PyObject *obj, int &out, NoHold)
{
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
        Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj));
        if (value >= INT_MIN && value <= INT_MAX) {
            out = static_cast<int>(value);
            return true;
        }
    }
    out = to_int_slow(obj);
    return out != -1 || !PyErr_Occurred();
}

inline bool to_c(PyObject *obj, double &out, NoHold)
{
    out = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    return out != -1.0 || !PyErr_Occurred();
}

inline bool to_c(PyObject *obj, bool &out, NoHold)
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
