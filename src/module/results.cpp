#include "results.hpp"

#include "globals.hpp"

namespace c_sdk {

// The SDK's buffers stay valid only until its next call, and the status
// comparison can run Python code (the constant's __eq__ and __bool__) that
// calls the SDK again: so the answer is copied first and dropped if the
// status turns out to be a failure. An answer that cannot be read is left
// alone (nullptr, no exception) until a success status makes it an error.

namespace {

PyObject *copy_response(const char *res, int res_len)
{
    if (res_len < 0 || (!res && res_len > 0))
        return nullptr;
    return PyBytes_FromStringAndSize(res_len ? res : "", res_len);
}

} // namespace

PyObject *pair_result(Function *fn, const char *sdk_function, int status, const char *res, int res_len)
{
    PyObject *response = copy_response(res, res_len);
    if (!response && PyErr_Occurred())
        return fail(fn);
    int success = compare_with_success(status, Py_EQ);
    if (success < 0) {
        Py_XDECREF(response);
        return fail(fn);
    }
    if (!success) {
        Py_XSETREF(response, Py_NewRef(Py_None));
    } else if (!response) {
        PyErr_Format(PyExc_SystemError, "%s reported success with %s response of length %d",
                     sdk_function, res ? "a" : "a null", res_len);
        return fail(fn);
    }
    PyObject *pair = PyTuple_New(2);
    PyObject *status_object = PyLong_FromLong(status);
    if (!pair || !status_object) {
        Py_XDECREF(pair);
        Py_XDECREF(status_object);
        Py_DECREF(response);
        return fail(fn);
    }
    PyTuple_SET_ITEM(pair, 0, status_object);
    PyTuple_SET_ITEM(pair, 1, response);
    return pair;
}

PyObject *text_result(Function *fn, const char *sdk_function, const char *text)
{
    if (PyErr_Occurred())
        return fail(fn); // the copy failed
    if (!text) {
        PyErr_Format(PyExc_SystemError, "%s returned a null text", sdk_function);
        return fail(fn);
    }
    PyObject *result = PyBytes_FromString(text);
    return result ? result : fail(fn);
}

PyObject *out_text_result(Function *fn, const char *sdk_function, int status, const char *text)
{
    PyObject *copy = text ? PyBytes_FromString(text) : nullptr;
    if (!copy && PyErr_Occurred())
        return fail(fn);
    int differs = compare_with_success(status, Py_NE);
    if (differs < 0) {
        Py_XDECREF(copy);
        return fail(fn);
    }
    if (differs) {
        Py_XDECREF(copy);
        Py_RETURN_NONE;
    }
    return copy ? copy : text_result(fn, sdk_function, text);
}

} // namespace c_sdk
