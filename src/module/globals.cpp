/*
 * Holds the Python objects that the whole module shares, namely its interned names, its namespace
 * and a few builtins, together with small helpers for making strings, filling dicts and comparing
 * status values. The variables start out null and are filled during start-up, so code that uses
 * them must run after that. Helpers report failure as null or -1 and leave the Python exception
 * pending.
 */
#include "globals.hpp"

#include <cstring>

namespace c_sdk {

Names names;
PyObject *module_namespace;
PyObject *builtins;
PyObject *builtin_object;
PyObject *builtin_property;
PyObject *builtin_super;

// Can be called again after a failure: filled slots are skipped, so no reference is leaked and
// existing names keep their identity.
int intern_names()
{
    struct Entry {
        PyObject **slot;
        const char *text;
    };
    const Entry entries[] = {
        {&names.CSDK_OPERATE_SUCCESS, "CSDK_OPERATE_SUCCESS"},
        {&names.kqsdklogger, "kqsdklogger"},
        {&names.IS_PY2, "IS_PY2"},
        {&names.IS_PY3, "IS_PY3"},
        {&names.f, "f"},
        {&names.platform, "platform"},
        {&names.py_kqi_strerror, "py_kqi_strerror"},
        {&names.adapt_to_python3, "adapt_to_python3"},
        {&names.data, "data"},
        {&names.get, "get"},
        {&names.encode, "encode"},
        {&names.ascii, "ascii"},
        {&names.decode, "decode"},
        {&names.utf8, "utf8"},
        {&names.debug, "debug"},
        {&names.format, "format"},
        {&names.uname, "uname"},
        {&names.lower, "lower"},
        {&names.windows, "windows"},
        {&names.linux, "linux"},
        {&names.empty, ""},
        {&names.module_name, "c_sdk"},
        {&names.wrap, "wrap"},
        {&names.wrapper, "wrapper"},
        {&names.wrapper_qualname, "adapt_to_python3.<locals>.wrapper"},
    };
    for (const Entry &entry : entries) {
        if (*entry.slot)
            continue;
        *entry.slot = ascii_name(entry.text);
        if (!*entry.slot)
            return -1;
    }
    return 0;
}

PyObject *ascii_text(std::string_view first, std::string_view second, std::string_view third)
{
    // 127 as the highest character selects the compact one-byte layout, so the bytes can be copied
    // straight in. Callers must pass ASCII only, since nothing checks it. The lengths are added up
    // first because a str cannot grow in place.
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(first.size() + second.size() + third.size()), 127);
    if (!text)
        return nullptr;
    char *out = static_cast<char *>(PyUnicode_DATA(text));
    for (std::string_view part : {first, second, third}) {
        if (part.empty())
            continue; // an empty part may have no data pointer at all
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    }
    return text;
}

PyObject *ascii_name(const char *text)
{
    PyObject *name = ascii_text(text);
    // Interning may replace the new str with an equal existing one, hence the address of name is
    // passed and the updated pointer returned.
    if (name)
        PyUnicode_InternInPlace(&name);
    return name;
}

// Consumes the reference to value, also on failure, and accepts null as an error already raised. A
// call that creates an object can therefore be passed directly as the argument.
int store(PyObject *dict, PyObject *key, PyObject *value)
{
    if (!value)
        return -1;
    int status = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return status;
}

int store(PyObject *dict, const char *key, PyObject *value)
{
    if (!value)
        return -1;
    PyObject *name = ascii_text(key);
    int status = name ? PyDict_SetItem(dict, name, value) : -1;
    Py_XDECREF(name);
    Py_DECREF(value);
    return status;
}

PyObject *lookup_builtin(PyObject *name)
{
    PyObject *value = PyObject_GetAttr(builtins, name);
    // Only a missing attribute becomes NameError, as for an undefined name in Python code; other
    // exceptions pass through.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

// Returns 1 or 0 for the truth of "status op success", or -1 with an exception set. success may be
// any object, so its own comparison methods can run and raise.
int compare_slow(int status, int op, PyObject *success)
{
    PyObject *status_object = PyLong_FromLong(status);
    PyObject *compared = status_object ? PyObject_RichCompare(status_object, success, op) : nullptr;
    Py_XDECREF(status_object);
    int truth = compared ? PyObject_IsTrue(compared) : -1;
    Py_XDECREF(compared);
    return truth;
}

} // namespace c_sdk
