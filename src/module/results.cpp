#include "results.hpp"

#include "globals.hpp"

#include <dlfcn.h>

namespace c_sdk {

const char *sdk_name(const void *sdk_function)
{
    Dl_info info;
    if (dladdr(sdk_function, &info) && info.dli_sname)
        return info.dli_sname;
    return "an SDK function";
}

PyObject *pair_result(Function *fn, const void *sdk_function, int status, const char *res, int res_len)
{
    int success = compare_with_success(status, Py_EQ);
    if (success < 0)
        return fail(fn);
    PyObject *response;
    if (!success) {
        response = Py_NewRef(Py_None);
    } else if (res_len < 0 || (!res && res_len > 0)) {
        PyErr_Format(PyExc_SystemError, "%s reported success with %s response of length %d",
                     sdk_name(sdk_function), res ? "a" : "a null", res_len);
        return fail(fn);
    } else if (!(response = PyBytes_FromStringAndSize(res_len ? res : "", res_len))) {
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

PyObject *text_result(Function *fn, const void *sdk_function, const char *text)
{
    if (PyErr_Occurred())
        return fail(fn); // the copy failed
    if (!text) {
        PyErr_Format(PyExc_SystemError, "%s returned a null text", sdk_name(sdk_function));
        return fail(fn);
    }
    PyObject *result = PyBytes_FromString(text);
    return result ? result : fail(fn);
}

PyObject *out_text_result(Function *fn, const void *sdk_function, int status, const char *text)
{
    int differs = compare_with_success(status, Py_NE);
    if (differs < 0)
        return fail(fn);
    if (differs)
        Py_RETURN_NONE;
    return text_result(fn, sdk_function, text);
}

} // namespace c_sdk
