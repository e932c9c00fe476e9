// is_windows() and is_linux(): platform.uname()[0].lower() == "<system>".
#include "globals.hpp"
#include "tables.hpp"
#include "arguments.hpp"

namespace c_sdk {

namespace {

// Shared body of both probes. Each step yields a new reference, and the one before it is released
// as soon as the next call has used it, so an early return leaves nothing held. A system name of
// "Linux" becomes "linux" before the comparison.
PyObject *system_is(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject *system)
{
    Function *fn = as_function(self);
    PyObject *const *bound;
    if (!bind_arguments(fn, args, nargsf, kwnames, nullptr, bound))
        return fail(fn);
    PyObject *platform = lookup_global(names.platform);
    if (!platform)
        return fail(fn);
    PyObject *uname = PyObject_CallMethodNoArgs(platform, names.uname);
    Py_DECREF(platform);
    if (!uname)
        return fail(fn);
    // A failed int allocation leaves os_name null too, so one check below covers both failures.
    PyObject *zero = PyLong_FromLong(0);
    PyObject *os_name = zero ? PyObject_GetItem(uname, zero) : nullptr;
    Py_XDECREF(zero);
    Py_DECREF(uname);
    if (!os_name)
        return fail(fn);
    PyObject *lowered = PyObject_CallMethodNoArgs(os_name, names.lower);
    Py_DECREF(os_name);
    if (!lowered)
        return fail(fn);
    // The comparison's own result is returned, not converted to a bool.
    PyObject *result = PyObject_RichCompare(lowered, system, Py_EQ);
    Py_DECREF(lowered);
    return result ? result : fail(fn);
}

PyObject *is_windows(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return system_is(self, args, nargsf, kwnames, names.windows);
}

PyObject *is_linux(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return system_is(self, args, nargsf, kwnames, names.linux);
}

// Neither entry lists parameters, which is why system_is passes no slots to bind_arguments.
const FunctionDef probes[] = {
    {.name = "is_windows", .call = is_windows},
    {.name = "is_linux", .call = is_linux},
};

} // namespace

const Functions probe_functions{probes};

} // namespace c_sdk
