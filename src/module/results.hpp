// Turning what an SDK function returned into the Python result of a binding.
// `sdk_function` is the SDK function's address, used only to name it in the
// error raised for an answer that cannot be read safely.
#pragma once

#include "function.hpp"

namespace c_sdk {

// (status, bytes) when status == CSDK_OPERATE_SUCCESS, else (status, None).
PyObject *pair_result(Function *fn, const void *sdk_function, int status, const char *res, int res_len);

// bytes of the text when status == CSDK_OPERATE_SUCCESS, else None.
PyObject *out_text_result(Function *fn, const void *sdk_function, int status, const char *text);

// A copy of an SDK text; a null text raises SystemError.
PyObject *text_result(Function *fn, const void *sdk_function, const char *text);

inline PyObject *to_python(Function *, const void *, int value) { return PyLong_FromLong(value); }
inline PyObject *to_python(Function *, const void *, long long value) { return PyLong_FromLongLong(value); }
inline PyObject *to_python(Function *, const void *, double value) { return PyFloat_FromDouble(value); }
inline PyObject *to_python(Function *fn, const void *sdk_function, const char *text)
{
    PyObject *result = text ? PyBytes_FromString(text) : nullptr;
    return result ? result : text_result(fn, sdk_function, text);
}

// The SDK's exported name of a function, for messages.
const char *sdk_name(const void *sdk_function);

} // namespace c_sdk
