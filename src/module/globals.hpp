// The module namespace and the names that functions look up in it at each
// call. Rebinding one of them from Python changes every later call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
};

extern Names names;
extern PyObject *module_namespace; // the module's __dict__ (a strong reference)
extern PyObject *builtins;         // the builtins module
extern PyObject *builtin_object;
extern PyObject *builtin_property;
extern PyObject *builtin_super;

int intern_names();

// dict[key] = value, taking over the new reference `value`; a null value is
// a failure that has already raised. Returns 0 or -1.
int store(PyObject *dict, PyObject *key, PyObject *value);
int store(PyObject *dict, const char *key, PyObject *value);

// A module global: the namespace first, then the builtins, else NameError.
// Returns a new reference.
PyObject *lookup_global(PyObject *name);

// The truth value of a module global: 1, 0, or -1 with an exception set.
int global_truth(PyObject *name);

// The truth value of `status <op> CSDK_OPERATE_SUCCESS` (Py_EQ or Py_NE),
// with the constant looked up now: 1, 0, or -1 with an exception set.
int compare_with_success(int status, int op);

} // namespace c_sdk
