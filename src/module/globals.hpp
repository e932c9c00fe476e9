// The module namespace and the names that functions look up in it at each
// call. Rebinding one of them from Python changes every later call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace c_sdk {

struct Names {
    PyObject *CSDK_OPERATE_SUCCESS;
    PyObject *kqsdklogger;
    PyObject *IS_PY2;
    PyObject *IS_PY3;
    PyObject *f;
    PyObject *platform;
    PyObject *py_kqi_strerror;
    PyObject *adapt_to_python3;
    PyObject *data;
    PyObject *get;
    PyObject *encode;
    PyObject *ascii;
    PyObject *decode;
    PyObject *utf8;
    PyObject *debug;
    PyObject *format;
    PyObject *uname;
    PyObject *lower;
    PyObject *windows;
    PyObject *linux;
    PyObject *empty;
    PyObject *module_name; // "c_sdk"
    // Shared by every function of their kind.
    PyObject *wrap;             // the entry points' __name__
    PyObject *wrapper;          // the adapter's wrappers' __name__
    PyObject *wrapper_qualname; // and their __qualname__
};

extern Names names;
extern PyObject *module_namespace; // the module's __dict__ (a strong reference)
extern PyObject *builtins;         // the builtins module
extern PyObject *builtin_object;
extern PyObject *builtin_property;
extern PyObject *builtin_super;

int intern_names();

// Start-up makes a few hundred names, all ASCII: made by copying, without
// the UTF-8 decoder or a format string. `ascii_text` joins its parts into a
// new str; `ascii_name` returns the interned str of `text`.
PyObject *ascii_text(std::string_view first, std::string_view second = {}, std::string_view third = {});
PyObject *ascii_name(const char *text);

// dict[key] = value, taking over the new reference `value`; a null value is
// a failure that has already raised. Returns 0 or -1. A key given as text is
// made as a new str, not interned: nothing compares namespace keys by
// identity, and the interpreter's lookups of an equal str find them.
int store(PyObject *dict, PyObject *key, PyObject *value);
int store(PyObject *dict, const char *key, PyObject *value);

// Called on every call of many functions: inline, with their rare paths out
// of line.

// A builtin named `name`, else NameError. Returns a new reference.
PyObject *lookup_builtin(PyObject *name);

// A module global: the namespace first, then the builtins, else NameError.
// Returns a new reference.
inline PyObject *lookup_global(PyObject *name)
{
    PyObject *value;
    int found = PyDict_GetItemRef(module_namespace, name, &value);
    if (found != 0)
        return value; // found, or an error with value null
    return lookup_builtin(name);
}

// The truth value of a module global: 1, 0, or -1 with an exception set.
inline int global_truth(PyObject *name)
{
    PyObject *value = lookup_global(name);
    if (!value)
        return -1;
    int truth = value == Py_True ? 1 : (value == Py_False || value == Py_None) ? 0 : PyObject_IsTrue(value);
    Py_DECREF(value);
    return truth;
}

// `status <op> success` for a constant other than a small exact int.
int compare_slow(int status, int op, PyObject *success);

// The truth value of `status <op> CSDK_OPERATE_SUCCESS` (Py_EQ or Py_NE),
// with the constant looked up now: 1, 0, or -1 with an exception set.
inline int compare_with_success(int status, int op)
{
    PyObject *success = lookup_global(names.CSDK_OPERATE_SUCCESS);
    if (!success)
        return -1;
    int truth;
    PyLongObject *number = reinterpret_cast<PyLongObject *>(success);
    if (PyLong_CheckExact(success) && PyUnstable_Long_IsCompact(number)) {
        // An int constant compares exactly as int.__eq__ would.
        Py_ssize_t value = PyUnstable_Long_CompactValue(number);
        truth = op == Py_EQ ? value == status : value != status;
    } else {
        truth = compare_slow(status, op, success);
    }
    Py_DECREF(success);
    return truth;
}

} // namespace c_sdk
