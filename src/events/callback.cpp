// The event bridge: py_kqi_set_data_callback registers the Python event
// callable as the module global `f`, and callback_wrapper, the C callback the
// SDK holds, hands it every event as (name, payload).
#include "../module/arguments.hpp"
#include "../module/globals.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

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

// True on the process's main thread (or when that cannot be told).
bool on_main_thread()
{
    PyObject *thread_module = PyImport_ImportModule("_thread");
    PyObject *main = thread_module ? PyObject_CallMethod(thread_module, "_get_main_thread_ident", nullptr) : nullptr;
    Py_XDECREF(thread_module);
    bool is_main = !main || PyLong_AsUnsignedLong(main) == PyThread_get_thread_ident();
    Py_XDECREF(main);
    PyErr_Clear();
    return is_main;
}

// python -i: the standard printing reports a SystemExit instead of exiting.
bool inspect_flag()
{
    PyObject *flags = PySys_GetObject("flags"); // borrowed from sys, only read here
    PyObject *inspect = flags ? PyObject_GetAttrString(flags, "inspect") : nullptr;
    int truth = inspect ? PyObject_IsTrue(inspect) : 0;
    Py_XDECREF(inspect);
    PyErr_Clear();
    return truth > 0;
}

void flush(const char *stream)
{
    PyObject *file = PySys_GetObject(stream); // borrowed from sys; flush() gets its own reference
    if (file && file != Py_None) {
        Py_INCREF(file);
        PyObject *done = PyObject_CallMethod(file, "flush", nullptr);
        Py_XDECREF(done);
        Py_DECREF(file);
    }
    PyErr_Clear();
}

// A SystemExit on a thread other than the main one. The standard printing
// would finalise the interpreter from this thread while the main thread
// still runs Python code, and crash; so this does what it does up to the
// exit (the code, or a message and 1) and ends the process from here, once
// standard output and error are flushed. Python's atexit handlers do not
// run: they belong to the main thread's exit.
[[noreturn]] void exit_from_this_thread(PyObject *exc)
{
    PyObject *code = PyObject_GetAttrString(exc, "code");
    if (!code) {
        PyErr_Clear();
        code = Py_NewRef(exc);
    }
    int exit_code = 0;
    if (PyLong_Check(code)) {
        exit_code = static_cast<int>(PyLong_AsLong(code));
    } else if (code != Py_None) {
        PyObject *err = PySys_GetObject("stderr"); // borrowed from sys; held across the write
        Py_XINCREF(err);
        if (!err || err == Py_None || PyFile_WriteObject(code, err, Py_PRINT_RAW) < 0 ||
            PyFile_WriteString("\n", err) < 0) {
            PyErr_Clear();
            PyObject_Print(code, stderr, Py_PRINT_RAW);
            std::fputc('\n', stderr);
        }
        Py_XDECREF(err);
        exit_code = 1;
    }
    PyErr_Clear();
    Py_DECREF(code);
    flush("stdout");
    flush("stderr");
    std::fflush(nullptr);
    _exit(exit_code);
}

// Prints the exception as the interpreter would, then hands the same
// exception to sys.unraisablehook; it never reaches the SDK.
void report_event_error()
{
    if (!callback_code)
        callback_code = traceback_code("c_sdk.callback_wrapper", 1);
    add_traceback_entry(callback_code);
    PyObject *exc = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit) && !inspect_flag() && !on_main_thread()) {
        std::fflush(stdout);
        exit_from_this_thread(exc);
    }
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
    if (PyErr_Occurred()) // set during the SDK call
        return fail(fn);
    Py_RETURN_NONE;
}

const FunctionDef callback[] = {
    {.name = "py_kqi_set_data_callback", .call = set_data_callback, .params = {"pythonf"}},
};

} // namespace

const Functions callback_bindings{callback};

} // namespace c_sdk
