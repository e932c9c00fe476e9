// The event bridge: py_kqi_set_data_callback registers the Python event
// callable as the module global `f`, and callback_wrapper, the C callback the
// SDK holds, hands it every event as (name, payload).
#include "../module/arguments.hpp"
#include "../module/globals.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

#include <cstring>

namespace c_sdk {

namespace {

PyObject *callback_code;

PyObject *event_name(const char *event, bool as_bytes)
{
    if (!event) {
        PyErr_SetString(PyExc_SystemError, "the SDK delivered an event without a name");
        return nullptr;
    }
    if (as_bytes)
        return PyBytes_FromString(event);
    size_t size = std::strlen(event);
    return size == 0 ? Py_NewRef(names.empty) : PyUnicode_DecodeUTF8(event, static_cast<Py_ssize_t>(size), "strict");
}

PyObject *event_payload(const char *data, int len)
{
    if (!data && len > 0) {
        PyErr_Format(PyExc_SystemError, "the SDK delivered a null payload of %d bytes", len);
        return nullptr;
    }
    return PyBytes_FromStringAndSize(len == 0 ? "" : data, len);
}

bool deliver(const char *event, const char *data, int len)
{
    int is_py2 = global_truth(names.IS_PY2);
    if (is_py2 < 0)
        return false;
    PyObject *name = event_name(event, is_py2);
    if (!name)
        return false;
    PyObject *callable = lookup_global(names.f);
    PyObject *payload = callable ? event_payload(data, len) : nullptr;
    PyObject *result = nullptr;
    if (payload) {
        PyObject *call_args[] = {nullptr, name, payload};
        result = PyObject_Vectorcall(callable, call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Py_DECREF(name);
    Py_XDECREF(callable);
    Py_XDECREF(payload);
    Py_XDECREF(result);
    return result != nullptr;
}

// Prints the exception as the interpreter would, then hands the same
// exception to sys.unraisablehook; it never reaches the SDK.
void report_event_error()
{
    if (!callback_code)
        callback_code = traceback_code("c_sdk.callback_wrapper", 1);
    add_traceback_entry(callback_code);
    PyObject *exc = PyErr_GetRaisedException();
    PyErr_SetRaisedException(Py_NewRef(exc));
    PyErr_PrintEx(0);
    PyErr_SetRaisedException(exc);
    static PyObject *where;
    if (!where)
        where = PyUnicode_InternFromString("c_sdk.callback_wrapper");
    PyErr_WriteUnraisable(where);
    PyErr_Clear();
}

extern "C" void callback_wrapper(const char *event, const char *data, int len)
{
    if (!deliver(event, data, len))
        report_event_error();
}

PyObject *set_data_callback(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    PyObject *slots[1];
    PyObject *const *bound;
    if (!bind_arguments(fn, args, nargsf, kwnames, slots, bound) ||
        PyDict_SetItem(module_namespace, names.f, bound[0]) < 0)
        return fail(fn);
    kqi_set_event_callback_pb(callback_wrapper);
    Py_RETURN_NONE;
}

const FunctionDef callback[] = {
    {.name = "py_kqi_set_data_callback", .call = set_data_callback, .params = {"pythonf"}},
};

} // namespace

const Functions callback_bindings{callback};

} // namespace c_sdk
