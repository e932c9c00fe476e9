// Turning what an SDK function returned into the Python result of a binding.
// `sdk_function` is the SDK function's name, used only in the error raised
// for an answer that cannot be read safely.
#pragma once

#include "function.hpp"

namespace c_sdk {

// (status, bytes) when status == CSDK_OPERATE_SUCCESS, else (status, None).
PyObject *pair_result(Function *fn, const char *sdk_function, int status, const char *res, int res_len);

// bytes of the text when status == CSDK_OPERATE_SUCCESS, else None.
PyObject *out_text_result(Function *fn, const char *sdk_function, int status, const char *text);

// A copy of an SDK text; a null text raises SystemError.
PyObject *text_result(Function *fn, const char *sdk_function, const char *text);

inline PyObject *to_python(Function *, const char *, int value) { return PyLong_FromLong(value); }
inline PyObject *to_python(Function *, const char *, long long value) { return PyLong_FromLongLong(value); }
inline PyObject *to_python(Function *, const char *, double value) { return PyFloat_FromDouble(value); }
inline PyObject *to_python(Function *fn, const char *sdk_function, const char *text)
{
    PyObject *result = text ? PyBytes_FromString(text) : nullptr;
    return result ? result : text_result(fn, sdk_function, text);
}

} // namespace c_sdk
