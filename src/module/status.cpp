// Status helpers for the host package, and the SDK's error text for a status.
#include "arguments.hpp"
#include "globals.hpp"
#include "shapes.hpp"
#include "tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// Returns whatever `status == CSDK_OPERATE_SUCCESS` gives, without forcing it to a bool. The
// status is the left operand and may be any Python object, unlike the C int that
// compare_with_success takes.
PyObject *c_status_ok(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    PyObject *slots[1];
    PyObject *const *bound;
    if (!bind_arguments(fn, args, nargsf, kwnames, slots, bound))
        return fail(fn);
    PyObject *success = lookup_global(names.CSDK_OPERATE_SUCCESS);
    if (!success)
        return fail(fn);
    PyObject *result = PyObject_RichCompare(bound[0], success, Py_EQ);
    Py_DECREF(success);
    return result ? result : fail(fn);
}

// Builds the log message as a new reference, or null with an exception set. With cfunname "f",
// status 5 and error_info "x" the named form reads "invoke c fun=f error code=5, error info=x".
PyObject *format_failure(bool named, PyObject *status, PyObject *cfunname, PyObject *error_info)
{
    // Made on first use and kept for later calls. A failed creation leaves the pointer null, so
    // the next call tries again.
    static PyObject *with_name, *without_name;
    if (!with_name && !(with_name = PyUnicode_InternFromString("invoke c fun={} error code={}, error info={}")))
        return nullptr;
    if (!without_name && !(without_name = PyUnicode_InternFromString("invoke c fun error code={}, error info={}")))
        return nullptr;
    if (named)
        return PyObject_CallMethodObjArgs(with_name, names.format, cfunname, status, error_info, nullptr);
    return PyObject_CallMethodObjArgs(without_name, names.format, status, error_info, nullptr);
}

// Logs the error text of a failed status through kqsdklogger.debug.
bool log_failure(PyObject *status, PyObject *cfunname)
{
    // Looked up as a module global, so a Python rebinding of py_kqi_strerror is used here as well.
    PyObject *strerror = lookup_global(names.py_kqi_strerror);
    if (!strerror)
        return false;
    PyObject *text = PyObject_CallOneArg(strerror, status);
    Py_DECREF(strerror);
    if (!text)
        return false;
    // The binding returns bytes, so the text is decoded before it goes into a str message.
    PyObject *error_info = PyObject_CallMethodOneArg(text, names.decode, names.utf8);
    Py_DECREF(text);
    if (!error_info)
        return false;
    // From here a failure leaves each later pointer null, and the releases below run on every
    // path. A truth test that raises gives -1, which skips the logger lookup and so never reaches
    // format_failure.
    int named = PyObject_IsTrue(cfunname);
    PyObject *logger = named >= 0 ? lookup_global(names.kqsdklogger) : nullptr;
    PyObject *debug = logger ? PyObject_GetAttr(logger, names.debug) : nullptr;
    Py_XDECREF(logger);
    PyObject *message = debug ? format_failure(named, status, cfunname, error_info) : nullptr;
    Py_DECREF(error_info);
    PyObject *logged = message ? PyObject_CallOneArg(debug, message) : nullptr;
    Py_XDECREF(debug);
    Py_XDECREF(message);
    Py_XDECREF(logged);
    // The reference is already gone; the pointer is only tested for null.
    return logged != nullptr;
}

// Returns the result of `!=` itself. A failure is logged first, and an exception raised while
// logging replaces that result.
PyObject *c_status_fail(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    PyObject *slots[2];
    PyObject *const *bound;
    if (!bind_arguments(fn, args, nargsf, kwnames, slots, bound))
        return fail(fn);
    // Held by the caller's arguments or by this function's defaults while
    // the comparison and the logging run Python code.
    PyObject *status = bound[0], *cfunname = bound[1];
    PyObject *success = lookup_global(names.CSDK_OPERATE_SUCCESS);
    if (!success)
        return fail(fn);
    PyObject *is_fail = PyObject_RichCompare(status, success, Py_NE);
    Py_DECREF(success);
    if (!is_fail)
        return fail(fn);
    // The comparison may return any object, so its truth is taken separately and the object is
    // kept for the return.
    int truth = PyObject_IsTrue(is_fail);
    if (truth < 0 || (truth && !log_failure(status, cfunname))) {
        Py_DECREF(is_fail);
        return fail(fn);
    }
    return is_fail;
}

const FunctionDef helpers[] = {
    {.name = "c_status_ok", .call = c_status_ok, .params = {"status"},
     .doc = "\n    c api 调用返回值status是否ok\n    "},
    {.name = "c_status_fail", .call = c_status_fail, .params = {"status", "cfunname"},
     .doc = "\n    c api 调用返回值status是否fail\n    ", .required = 1},
};

// The text shape takes its one parameter from the C signature and returns bytes.
const FunctionDef error_text[] = {
    text<kqi_strerror>("py_kqi_strerror", {"errorno"}),
};

} // namespace

const Functions status_functions{helpers};
const Functions error_text_bindings{error_text};

// Gives cfunname, the one optional parameter, its default. It needs names.empty to be set already;
// returns -1 if the tuple cannot be made.
int set_status_defaults(PyObject *c_status_fail)
{
    Function *fn = as_function(c_status_fail);
    fn->defaults = PyTuple_Pack(1, names.empty);
    return fn->defaults ? 0 : -1;
}

} // namespace c_sdk
